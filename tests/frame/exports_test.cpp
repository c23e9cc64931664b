// The library as a host sees it: loaded with dlopen, reached only through its exports.
#include "child_process.h"
#include "host_library.h"
#include "failing_allocator.h"
#include "temp_dir.h"

#include <cfbdm/cfbdm.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

using cfbdm::test::HostLibrary;
using cfbdm::test::in_child;

namespace {

const std::set<std::string> expected_exports = {
    "get_dll_version", "version", "init_interface", "close_interface", "open_debug_file",
    "close_debug_file", "check_critical_error", "buss_error_value", "data_from_cpu_value",
    "get_cable_version", "special_features", "query_number_of_parallel_ports",
    "query_number_of_brevon_ports", "get_enumerated_number_of_ports", "get_port_descriptor",
    "get_port_descriptor_short", "reenumerate_all_port_types", "open_port", "init_port",
    "init_brevon_port", "init_port_address", "close_port", "reset_hardware_interface",
    "set_local_machine_ip_number", "show_communication_dialog", "setup_connection_debuggerdriven",
    "save_connection_information_to_ini", "load_connection_information_from_ini",
    "set_bdm_shift_speed", "set_bdm_brevon_speed", "set_io_delay_cnt_value",
    "check_io_delay_cnt_value", "set_reset_delay_in_ms", "read_data_long", "read_data_word",
    "read_data_byte", "write_data_long", "write_data_word", "write_data_byte", "get_data_block",
    "put_data_block", "get_data_byte_block", "get_data_byte_block_with_errors",
    "put_data_byte_block", "do_dsack", "put_data_reg", "get_data_reg", "put_add_reg", "get_add_reg",
    "put_pc_value", "get_pc_value", "put_ccr_value", "get_ccr_value", "put_vbr_value",
    "get_vbr_value", "get_control", "put_control", "get_register", "set_register",
    "get_register_block", "read_debug_module", "write_debug_module", "go_to_background",
    "force_background_mode", "resume", "single_step", "before_step", "after_step",
    "test_for_freeze", "get_target_state", "data_xchng", "force_ta", "inp", "outp", "send8",
    "send_cmd", "recv16", "hs_good", "jtag_data_xchng16", "send_jtagc_inst",
    "jtag_receive_32_data", "load_bin_file", "load_srec_file",
    "set_vorlanpromax_power_options_during_reset", "vorlanpromax_turn_power_off",
    "vorlanpromax_turn_power_on", "drive_bgnd_low", "drive_bgnd_tristate",
    "do_sync_return_frequency"};

// Every symbol the library defines in its dynamic symbol table.
std::set<std::string> defined_dynamic_symbols() {
    // The --defined-only flag leaves out symbols the library only imports, so the set holds just
    // what it provides to a host.
    std::string command = "nm -D --defined-only '" + cfbdm::test::built_library_path() + "'";
    // The pipe is closed by pclose when the unique_ptr goes out of scope. If popen fails, the loop
    // below never runs and an empty set is returned, which then fails the comparison in the test.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    std::set<std::string> names;
    std::array<char, 512> line{};
    while (pipe && fgets(line.data(), line.size(), pipe.get())) {
        std::string text(line.data());
        // nm prints an address, a type letter and the name, separated by spaces, so the name is
        // whatever follows the last space. For example "0000000000012340 T version\n" gives
        // "version\n", and the next line strips the newline.
        auto last_space = text.find_last_of(' ');
        auto name = text.substr(last_space + 1);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.insert(name);
    }
    return names;
}

}  // namespace

// Looking up each expected name proves it is reachable. The set comparison after that proves that
// nothing beyond the list is exported.
TEST(Exports, AllEightyNineResolveAndNothingElseIsExported) {
    // Checks the list itself. A duplicate entry, which the set would silently merge, or a dropped
    // name shows up as a count other than 89.
    ASSERT_EQ(expected_exports.size(), 89u);
    HostLibrary lib;
    for (const auto &name : expected_exports) EXPECT_NE(lib.symbol(name.c_str()), nullptr) << name;
    EXPECT_EQ(defined_dynamic_symbols(), expected_exports);
}

// The two version exports are the first calls into the library in this run, so they must work
// before anything else has initialised it.
TEST(Exports, VersionFirstReturns573AndTheVersionText) {
    in_child([] {
        HostLibrary lib;
        EXPECT_EQ(CFBDM_EXPORT(lib, get_dll_version)(), 573);
        EXPECT_STREQ(CFBDM_EXPORT(lib, version)(),
                     "ColdFire Interface Libraries Version 5.73.00.00 (https://cfbdm.org)");
    });
}

// These exports have no effect the test can observe. The only checks are that they return and that
// do_sync_return_frequency yields zero.
TEST(Exports, EmptyExportsDoNothing) {
    HostLibrary lib;
    CFBDM_EXPORT(lib, vorlanpromax_turn_power_on)();
    CFBDM_EXPORT(lib, drive_bgnd_low)();
    EXPECT_EQ(CFBDM_EXPORT(lib, do_sync_return_frequency)(), 0u);
}

// The value goes in and comes back unchanged with no hardware involved: 1234 set gives 1234 read.
TEST(Exports, DelayCountIsAPlainField) {
    HostLibrary lib;
    CFBDM_EXPORT(lib, set_io_delay_cnt_value)(1234);
    EXPECT_EQ(CFBDM_EXPORT(lib, check_io_delay_cnt_value)(), 1234);
}

namespace {
// Appended to by the registered message callback, one string per message, so the test can compare
// the exact sequence of messages.
std::vector<std::string> host_messages;
uint8_t record_host_message(const char *text) {
    host_messages.emplace_back(text);
    return 0;
}
}  // namespace

TEST(Exports, AnExceptionInGetRegisterIsReportedAndReleasesTheLock) {
    in_child([] {
        cfbdm::test::TempDir dir;
        HostLibrary lib;
        cfbdm_host_callbacks host{};
        host.message_output = record_host_message;
        // The callbacks are registered before tracing starts, so the barrier's report reaches
        // record_host_message.
        CFBDM_EXPORT(lib, init_interface)(&host);
        // With tracing on, get_register's lines grow the trace buffer, which allocates now and
        // then; the call that meets the failing allocation must go through the barrier.
        CFBDM_EXPORT(lib, open_debug_file)(dir.file("t.log").c_str());
        auto get_register_ = CFBDM_EXPORT(lib, get_register);
        // Each pass arms the failing allocator for one allocation. Passes that allocate nothing
        // leave it unused until it is cleared. The loop stops at the first host message, or after
        // 10000 passes.
        for (int i = 0; i < 10000 && host_messages.empty(); ++i) {
            uint32_t cell = 0;
            // The allocator is armed just before the call and cleared just after it, so only an
            // allocation inside get_register can be the one that fails.
            cfbdm::test::fail_next_allocation = true;
            bool result = get_register_(0x7777, &cell);
            cfbdm::test::fail_next_allocation = false;
            EXPECT_FALSE(result);
        }
        // Exactly two messages are expected: the barrier's heading, then the exception's text. The
        // library gives each one a leading U and a trailing newline.
        EXPECT_EQ(host_messages, (std::vector<std::string>{
                                     "UWarning - Exception Occured. (Tavix.12)\n",
                                     "UException Message : std::bad_alloc\n"}));
        // The lock is free again: another thread gets through a locked export.
        auto check = CFBDM_EXPORT(lib, check_critical_error);
        // check_critical_error takes the library lock. If the barrier had left the lock held, this
        // thread would block and the five-second wait would report a timeout instead of ready.
        auto done = std::async(std::launch::async, [&] { return check(); });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        CFBDM_EXPORT(lib, close_debug_file)();
    });
}
