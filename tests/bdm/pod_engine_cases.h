// The engine's main paths as the packets that reach the pod firmware, on every device link (USB
// kit, FTDI, open-source pod), each test connecting its own pod first; and a link fault's course.
#pragma once
#include "engine_path_cases.h"
#include "library_host.h"

#include <functional>

namespace cfbdm::test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int v : list) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// What the firmware executed while `body` ran.
inline std::vector<Bytes> packets_of(sim::PodFirmware &firmware, const std::function<void()> &body) {
    const auto before = firmware.packets();
    body();
    const auto &recent = firmware.recent_packets();
    // The log keeps the latest 256 packets; the bodies here send far fewer.
    const auto n = static_cast<std::ptrdiff_t>(firmware.packets() - before);
    return {recent.end() - n, recent.end()};
}

// The engine's main paths (engine_path_cases) as the firmware executed them. `speed_command`: the
// pod gets the shift speed (the open-source pod keeps its own).
inline void expect_engine_packets(Library &lib, sim::PodFirmware &firmware, bool speed_command = true) {
    for (const EnginePathCase &c : engine_path_cases(lib)) {
        SCOPED_TRACE(c.what);
        const bool dropped = !speed_command && c.packet[1] == 0x0A;
        EXPECT_EQ(packets_of(firmware, c.call), dropped ? std::vector<Bytes>{} : std::vector<Bytes>{c.packet});
    }
    lib.recv16();
    EXPECT_EQ(lib.data_from_cpu_value(), 0x0100u) << "the host's freeze test: halted";
    EXPECT_TRUE(lib.hs_good());
    EXPECT_EQ(lib.check_critical_error(), 0);
}

// A long read of 0x80000020 (which holds 0x12345678) through a pod with a fault in place: the
// export's default, the trace line the fault leaves, the interface counted as lost; then, once
// `clear_fault` has run, RESET_CABLE brings the pod back.
inline void expect_fault_then_recovery(Library &lib, const std::string &line, const std::function<void()> &clear_fault) {
    uint32_t value = 1;
    const auto lines = traced(lib, [&] { value = lib.read_data_long(0x80000020); });
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(contains(lines, line));
    EXPECT_FALSE(lib.hs_good());
    EXPECT_EQ(lib.check_critical_error() & 8, 8);
    clear_fault();
    lib.reset_hardware_interface();
    EXPECT_EQ(lib.read_data_long(0x80000020), 0x12345678u) << "back after RESET_CABLE";
    EXPECT_EQ(lib.check_critical_error(), 0);
}

}  // namespace cfbdm::test
