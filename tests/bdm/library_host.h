// The built libcfbdm.so as a host drives it, against the simulated world: the simulator's stand-in
// port driver is found through CFBDM_DRIVER_PATH, and the test reaches the very world the library
// sees through libcfbdm-sim.so (to look at targets and to break them).
#pragma once
#include "child_process.h"
#include "host_library.h"
#include "temp_dir.h"
#include "trace_reader.h"

#include "cfbdm_sim/world.h"

#include <cfbdm/cfbdm.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cfbdm::test {

// The library's exports, by the header's names.
struct Library {
#define CFBDM_BIND(name) decltype(&::name) name = lib.get(#name, static_cast<decltype(&::name)>(nullptr))
    HostLibrary lib;
    Library() = default;
    explicit Library(const std::string &path) : lib(path) {}
    CFBDM_BIND(init_port);
    CFBDM_BIND(init_brevon_port);
    CFBDM_BIND(open_debug_file);
    CFBDM_BIND(close_debug_file);
    CFBDM_BIND(check_critical_error);
    CFBDM_BIND(buss_error_value);
    CFBDM_BIND(data_from_cpu_value);
    CFBDM_BIND(set_reset_delay_in_ms);
    CFBDM_BIND(special_features);
    CFBDM_BIND(read_data_long);
    CFBDM_BIND(read_data_word);
    CFBDM_BIND(read_data_byte);
    CFBDM_BIND(write_data_long);
    CFBDM_BIND(write_data_word);
    CFBDM_BIND(write_data_byte);
    CFBDM_BIND(get_data_block);
    CFBDM_BIND(put_data_block);
    CFBDM_BIND(get_data_byte_block_with_errors);
    CFBDM_BIND(put_data_byte_block);
    CFBDM_BIND(put_data_reg);
    CFBDM_BIND(get_data_reg);
    CFBDM_BIND(put_add_reg);
    CFBDM_BIND(get_add_reg);
    CFBDM_BIND(put_pc_value);
    CFBDM_BIND(get_pc_value);
    CFBDM_BIND(put_ccr_value);
    CFBDM_BIND(get_ccr_value);
    CFBDM_BIND(put_vbr_value);
    CFBDM_BIND(get_vbr_value);
    CFBDM_BIND(get_control);
    CFBDM_BIND(put_control);
    CFBDM_BIND(get_register);
    CFBDM_BIND(set_register);
    CFBDM_BIND(get_register_block);
    CFBDM_BIND(read_debug_module);
    CFBDM_BIND(write_debug_module);
    CFBDM_BIND(go_to_background);
    CFBDM_BIND(force_background_mode);
    CFBDM_BIND(resume);
    CFBDM_BIND(single_step);
    CFBDM_BIND(test_for_freeze);
    CFBDM_BIND(get_target_state);
    CFBDM_BIND(data_xchng);
    CFBDM_BIND(force_ta);
    CFBDM_BIND(inp);
    CFBDM_BIND(outp);
    CFBDM_BIND(do_dsack);
    CFBDM_BIND(load_bin_file);
    CFBDM_BIND(load_srec_file);
    CFBDM_BIND(get_cable_version);
    CFBDM_BIND(init_interface);
    CFBDM_BIND(reset_hardware_interface);
    CFBDM_BIND(get_enumerated_number_of_ports);
    CFBDM_BIND(get_port_descriptor);
    CFBDM_BIND(get_port_descriptor_short);
    CFBDM_BIND(open_port);
    CFBDM_BIND(close_port);
    CFBDM_BIND(send8);
    CFBDM_BIND(send_cmd);
    CFBDM_BIND(recv16);
    CFBDM_BIND(hs_good);
    CFBDM_BIND(set_bdm_shift_speed);
    CFBDM_BIND(get_dll_version);
    CFBDM_BIND(version);
    CFBDM_BIND(set_io_delay_cnt_value);
    CFBDM_BIND(check_io_delay_cnt_value);
    CFBDM_BIND(jtag_data_xchng16);
    CFBDM_BIND(drive_bgnd_low);
#undef CFBDM_BIND
};

// Ports of the default world: the USB pods are listed FTDI pods first, then the USB kit's, then
// the open-source pods.
inline constexpr int32_t lpt1 = 1, lpt2 = 2, pci_card1 = 11, ftdi1 = 21, usb1 = 22, osbdm1 = 23;

// The USB pod port (21-39) whose pod has this name (its short descriptor: the serial of an FTDI or
// USB kit pod, "SER01" ... of an open-source pod); 0 when none has.
inline int32_t usb_pod_port(Library &lib, const std::string &name) {
    const int32_t count = lib.get_enumerated_number_of_ports(3);
    for (int32_t i = 1; i <= count; ++i)
        if (name == lib.get_port_descriptor_short(3, static_cast<uint8_t>(i))) return 20 + i;
    return 0;
}

// Runs `body` in a fresh process with a freshly loaded library, the simulator's drivers first on
// the driver path (or `driver_path` when given) and the world as `world_json` describes it (the
// default world when empty).
inline void with_library(const std::function<void(Library &)> &body, const std::string &world_json = {},
                         const std::string &driver_path = {}) {
    in_child([&] {
        const char *drivers = std::getenv("CFBDM_TEST_SIM_DRIVERS");
        ASSERT_NE(drivers, nullptr);
        setenv("CFBDM_DRIVER_PATH", driver_path.empty() ? drivers : driver_path.c_str(), 1);
        {
            std::lock_guard lock(sim::world_mutex());
            if (world_json.empty())
                sim::reset_world();
            else
                sim::load_world(world_json);
            // Tests run their USB links without the round-trip latency.
            for (auto &device : sim::world().usb_devices()) device->set_latency_us(0);
            for (auto &pod : sim::world().ftdi_pods()) pod->set_latency_us(0);
            for (auto &pod : sim::world().osbdm_pods()) pod->set_latency_us(0);
        }
        Library library;
        body(library);
    });
}

// What a lookup in the world found; a test that names something the world lacks stops here.
template <class T>
T &found(T *thing, const std::string &what) {
    if (!thing) throw std::runtime_error("no " + what);
    return *thing;
}

// The target behind a port of the world, by its name ("lpt1", "lpt2", "pci1").
inline sim::Target &target(const char *name = "lpt1") {
    return found(sim::world().target(name), std::string("target ") + name);
}

inline std::vector<uint8_t> peek(sim::Target &t, uint32_t address, std::size_t n) {
    std::vector<uint8_t> bytes(n);
    EXPECT_TRUE(t.peek(address, bytes));
    return bytes;
}

// Collects the trace lines of what `body` does.
inline std::vector<std::string> traced(Library &lib, const std::function<void()> &body) {
    TempDir dir;
    const auto path = dir.file("t.trc");
    lib.open_debug_file(path.c_str());
    body();
    lib.close_debug_file();
    auto lines = read_trace_file(path);
    for (auto &l : lines) l.erase(0, std::min(l.find_first_not_of(' '), l.size()));
    return lines;
}

inline int count(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

inline bool contains(const std::vector<std::string> &lines, const std::string &line) { return count(lines, line) > 0; }

}  // namespace cfbdm::test
