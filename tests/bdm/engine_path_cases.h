// The engine's main paths as pod command packets: each export call and the one packet it must
// send. Every carrier of pod command packets (USB pods, programmers on each medium) is checked
// against this one table.
#pragma once
#include "library_host.h"

#include <functional>
#include <vector>

namespace cfbdm::test {

struct EnginePathCase {
    const char *what;
    std::function<void()> call;
    std::vector<uint8_t> packet;  // as the host queued it: 7, command code, parameters
};

inline std::vector<EnginePathCase> engine_path_cases(Library &lib) {
    auto b = [](std::initializer_list<int> list) {
        std::vector<uint8_t> out;
        for (int v : list) out.push_back(static_cast<uint8_t>(v));
        return out;
    };
    return {
        {"long read", [&lib] { lib.read_data_long(0x80000004); }, b({7, 0x11, 0x19, 0x80, 0x80, 0, 0, 4})},
        {"byte write", [&lib] { lib.write_data_byte(0x80000010, 0x5A); },
         b({7, 0x15, 0x18, 0x00, 0x80, 0, 0, 0x10, 0, 0x5A})},
        {"freeze test", [&lib] { lib.test_for_freeze(); }, b({7, 0x12})},
        {"data register", [&lib] { lib.put_data_reg(2, 0xCAFEF00D); }, b({7, 0x16, 0x20, 0x82, 0xCA, 0xFE, 0xF0, 0x0D})},
        {"checked exchange", [&lib] { lib.data_xchng(0x2D80, 1); }, b({7, 0x10, 0xFF, 0x2D, 0x80})},
        {"shift speed", [&lib] { lib.set_bdm_shift_speed(0x21); }, b({7, 0x0A, 0x21})},
        {"host's own packet", [&lib] { lib.send8(7), lib.send_cmd(0x12); }, b({7, 0x12})},
    };
}

}  // namespace cfbdm::test
