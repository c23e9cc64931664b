// Several host threads calling the built library at once on the simulated cable, with every kind
// of export: locked ones (memory, registers, run control, loaders, traced and reporting exports,
// port queries) and the unlocked ones that read or write single fields while a transfer runs.
// Every round trip must hold. The README's test command also runs this in a ThreadSanitizer
// build, where an unlocked field read without atomics shows as a data race.
#include "library_host.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// The first race ends the run, so that it cannot pass unseen.
extern "C" const char *__tsan_default_options() { return "halt_on_error=1"; }
#endif

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

constexpr int workers = 4;
constexpr int rounds = 40;
constexpr uint32_t sram = 0x80000000;
constexpr uint32_t bus_error_address = 0x80003F00;

// The default target on LPT1, with a range of its SRAM that answers every access with a bus error.
const char *world = R"({"lpt": [{"number": 1, "base": "0x378", "target": {"profile": "mcf5208",
    "faults": {"bus_error": [{"base": "0x80003F00", "size": 256}]}}},
    {"number": 2, "base": "0x278"}]})";

struct Failures {
    std::atomic<int> count{0};
    std::atomic<bool> reported{false};
    std::string first;  // written once, by the thread that set `reported`

    void check(bool ok, const char *what, int thread) {
        if (ok) return;
        ++count;
        if (!reported.exchange(true)) first = std::string(what) + " in thread " + std::to_string(thread);
    }
};

// One worker: its own memory, its own data register, its own S-record file.
void work(Library &lib, int t, const std::string &srec, Failures &f) {
    const uint32_t region = sram + 0x400 * static_cast<uint32_t>(t + 1);
    const auto reg = static_cast<uint8_t>(t + 1);  // D1-D4
    for (int i = 0; i < rounds; ++i) {
        const uint32_t value = 0x10000000u * static_cast<uint32_t>(t + 1) + static_cast<uint32_t>(i);
        // Standard frame: memory and registers.
        lib.write_data_long(region, value);
        f.check(lib.read_data_long(region) == value, "long round trip", t);
        lib.put_data_reg(reg, ~value);  // traced
        f.check(lib.get_data_reg(reg) == ~value, "data register round trip", t);
        uint8_t out[16], back[16] = {};
        for (int k = 0; k < 16; ++k) out[k] = static_cast<uint8_t>(value + static_cast<uint32_t>(k * 7));
        f.check(lib.put_data_block(region + 16, 16, 2, out), "block write", t);
        f.check(lib.get_data_block(region + 16, 16, 2, back, nullptr), "block read", t);
        f.check(std::memcmp(out, back, 16) == 0, "block round trip", t);
        // Reporting frame.
        uint32_t got = 0;
        f.check(lib.get_register(reg, &got) && got == ~value, "get_register", t);
        int32_t state = 0;
        f.check(lib.get_target_state(&state), "get_target_state", t);
        uint32_t device = 0;
        f.check(lib.special_features(0x40000012, 0, &device) && device != 29, "identified device", t);
        // A failing access, and the error poll (traced) from every thread.
        (void)lib.read_data_word(bus_error_address + static_cast<uint32_t>(2 * t));
        (void)lib.check_critical_error();
        // Lock without initialisation, pod barrier and empty exports: harmless on the cable.
        lib.jtag_data_xchng16(0, 0, 1);
        lib.send8(7);
        (void)lib.hs_good();
        lib.drive_bgnd_low();
        // Port queries.
        f.check(lib.get_enumerated_number_of_ports(1) == 2, "two parallel ports", t);
        f.check(lib.get_port_descriptor(1, 1) != nullptr, "port descriptor", t);
        // The S-record loader, into this worker's region.
        if (i % 10 == 0) {
            f.check(lib.load_srec_file(srec.c_str(), region), "load_srec_file", t);
            f.check(lib.read_data_long(region + 0x100) == 0xC0FFEE00u + static_cast<uint32_t>(t), "loaded image", t);
        }
    }
}

// The unlocked exports, polled for as long as the workers run.
void poll_unlocked(Library &lib, const std::atomic<bool> &done, Failures &f) {
    while (!done) {
        (void)lib.buss_error_value();
        (void)lib.data_from_cpu_value();
        lib.set_io_delay_cnt_value(0);
        f.check(lib.check_io_delay_cnt_value() == 0, "io delay", -1);
        lib.set_reset_delay_in_ms(0);
        f.check(lib.get_cable_version() == 0, "cable version", -1);
        f.check(lib.get_dll_version() == 573, "version number", -1);
        f.check(lib.version() != nullptr, "version text", -1);
        std::this_thread::yield();
    }
}

}  // namespace

TEST(Concurrency, HostThreadsCallingAtOnceKeepEveryRoundTrip) {
    const char *drivers = std::getenv("CFBDM_TEST_SIM_DRIVERS");
    ASSERT_NE(drivers, nullptr);
    setenv("CFBDM_DRIVER_PATH", drivers, 1);
    {
        std::lock_guard lock(sim::world_mutex());
        sim::load_world(world);
    }
    TempDir dir;
    Library lib;
    lib.open_debug_file(dir.file("threads.trc").c_str());
    lib.init_port(lpt1);
    ASSERT_TRUE(lib.force_background_mode());

    std::vector<std::string> srec_files;
    for (int t = 0; t < workers; ++t) {
        // One S3 record: the long 0xC0FFEE00 + t at offset 0x100 (the loader adds the region).
        const uint8_t bytes[] = {0x09, 0, 0, 0x01, 0x00, 0xC0, 0xFF, 0xEE, static_cast<uint8_t>(t)};
        unsigned sum = 0;
        std::string record = "S3";
        for (uint8_t b : bytes) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", b);
            record += hex;
            sum += b;
        }
        char check[3];
        std::snprintf(check, sizeof check, "%02X", ~sum & 0xFF);
        srec_files.push_back(dir.file("image" + std::to_string(t) + ".s19"));
        std::ofstream(srec_files.back()) << record << check << "\n";
    }

    Failures failures;
    std::atomic<bool> done{false};
    std::thread poller(poll_unlocked, std::ref(lib), std::cref(done), std::ref(failures));
    std::vector<std::thread> threads;
    for (int t = 0; t < workers; ++t)
        threads.emplace_back(work, std::ref(lib), t, std::cref(srec_files[t]), std::ref(failures));
    for (auto &th : threads) th.join();
    done = true;
    poller.join();
    lib.close_debug_file();

    EXPECT_EQ(failures.count, 0) << "first: " << failures.first;
    // Every worker's traced calls are in the trace file, which reads back.
    const auto lines = read_trace_file(dir.file("threads.trc"));
    for (int t = 1; t <= workers; ++t) {
        const std::string get = "DPR:get_data_reg($0000000" + std::to_string(t) + ")";
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) { return l.find(get) != std::string::npos; }),
                  rounds)
            << get;
    }
}
