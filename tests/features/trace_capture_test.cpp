// The trace pod's capture through the built library, against the simulated trace pod on the
// network and on USB: it records the program flow of a small program while it runs, and the host
// reads it back with the special features' trace codes.
#include "library_host.h"

#include "cfbdm_sim/programmer_server.h"

#include <fstream>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

using Bytes = std::vector<uint8_t>;

// Codes passed to special_features. Querying trace_pod_query returns false but writes whether a
// trace pod is attached, so tests check the written byte.
constexpr uint32_t trace_mode = 0x40000200, trace_available = 0x40000201, trace_accept = 0x40000202,
                   trace_read = 0x40000203, trace_pod_query = 0x77000002;
constexpr uint32_t kind_programmer_ethernet = 6, kind_trace_pod_usb = 7, kind_trace_pod_ethernet = 8;

// The countdown example: BSR store, RTS, BNE again, three times over; the last BNE falls through
// to the HALT at `done`.
constexpr uint32_t start = 0x80000000, again = 0x8000000A, after_call = 0x8000000C, done = 0x80000010,
                   store = 0x80000012;

// Dereferences the lookup without a check, so trace_pod_world must declare trace1.
sim::Programmer &trace_pod() { return *sim::world().programmer("trace1"); }

// The trace pod on loopback, named in the library's settings as the only network address.
struct Served {
    TempDir dir;
    std::unique_ptr<sim::ProgrammerServer> server;
    // Same order as in the power tests: latency off, server up, then the settings file and
    // CFBDM_SETTINGS_DIR before open_port. The settings name no power options.
    Served() {
        {
            std::lock_guard lock(sim::world_mutex());
            trace_pod().set_latency(false);
        }
        sim::ProgrammerServer::Options udp_only;
        udp_only.pty = false;
        server = std::make_unique<sim::ProgrammerServer>("trace1", udp_only);
        std::ofstream(dir.file("drelmlibnew.ini")) << "[NETWORK]\nADDRESSES=127.0.0.1:" << server->udp_port() << "\n";
        setenv("CFBDM_SETTINGS_DIR", dir.path().c_str(), 1);
    }
};

// The core moves only while the host touches it, so a capture fills exactly as far as a test lets it.
const std::string trace_pod_world(bool usb) {
    // The usb flag alone decides whether the same trace pod is declared on USB or on the network.
    return std::string(R"({"programmers": [{"name": "trace1", "model": 2, "usb": )") + (usb ? "true" : "false") +
           R"(, "target": {"profile": "mcf5485", "instructions_per_second": 0}}]})";
}

// The commands the trace pod got on the trace channel while `body` ran.
std::vector<Bytes> trace_commands(const std::function<void()> &body) {
    // The body runs without the lock, and the lock is taken only around each read of the log. The
    // last `fresh` entries of the log are those sent during the body; min keeps the iterator
    // inside the log if it holds fewer. For example, a count going from 40 to 43 examines the last
    // three entries. Commands are kept only when they start with 127, and that byte is stripped.
    uint64_t before = 0;
    {
        std::lock_guard lock(sim::world_mutex());
        before = trace_pod().command_count();
    }
    body();
    std::lock_guard lock(sim::world_mutex());
    const auto &all = trace_pod().commands();
    const auto fresh = static_cast<std::size_t>(trace_pod().command_count() - before);
    std::vector<Bytes> out;
    for (auto it = all.end() - static_cast<std::ptrdiff_t>(std::min(fresh, all.size())); it != all.end(); ++it)
        if (it->front() == 127) out.emplace_back(it->begin() + 1, it->end());
    return out;
}

Bytes read_trace(Library &lib, uint32_t n) {
    // Filled with 0xAA so that any byte the read left unwritten stands out in the decoded flow.
    Bytes data(n, 0xAA);
    cfbdm_trace_read request{n, data.data()};
    EXPECT_TRUE(lib.special_features(trace_read, 0, &request));
    return data;
}

uint32_t available(Library &lib) {
    // 0xDEAD as the start value shows when the call did not write the count.
    uint32_t n = 0xDEAD;
    EXPECT_TRUE(lib.special_features(trace_available, 0, &n));
    return n;
}

struct Flow {
    uint8_t event;
    uint32_t address;
    bool operator==(const Flow &) const = default;
    friend void PrintTo(const Flow &f, std::ostream *os) { *os << int(f.event) << "@" << std::hex << f.address; }
};

// Each 8-byte record gives the event from byte 0 and a big-endian address from bytes 4 to 7; bytes
// 1 to 3 are ignored and a trailing partial record is dropped. For example, 01 00 00 00 80 00 00
// 00 gives {1, 0x80000000}.
std::vector<Flow> decode(const Bytes &data) {
    std::vector<Flow> out;
    for (std::size_t at = 0; at + 8 <= data.size(); at += 8)
        out.push_back({data[at], uint32_t{data[at + 4]} << 24 | data[at + 5] << 16 | data[at + 6] << 8 | data[at + 7]});
    return out;
}

// Loads the countdown program, captures its run to the HALT and reads the whole capture back.
Bytes capture_countdown(Library &lib) {
    EXPECT_TRUE(lib.force_background_mode());
    EXPECT_TRUE(lib.load_srec_file(CFBDM_EXAMPLES "/countdown.s19", 0));
    lib.put_pc_value(start);
    uint32_t on = 1;
    EXPECT_TRUE(lib.special_features(trace_mode, 1, &on));
    lib.resume();
    // Each test_for_freeze poll is what moves the core. The loop stops at the HALT, or after 1000
    // polls if the HALT is never reached.
    for (int i = 0; i < 1000 && !lib.test_for_freeze(); ++i) {
    }
    uint32_t off = 0;
    EXPECT_TRUE(lib.special_features(trace_mode, 1, &off));
    return read_trace(lib, available(lib));
}

// Ten records: the start, nine branches (three per pass, and the last pass has no BNE back), then
// the halt at done + 2, which equals store.
const std::vector<Flow> countdown_flow = {
    {0x01, start},
    {0x05, store}, {0x05, after_call}, {0x05, again},
    {0x05, store}, {0x05, after_call}, {0x05, again},
    {0x05, store}, {0x05, after_call},
    {0x0F, done + 2},
};

}  // namespace

TEST(TraceCapture, ShowsTheBranchesOfAProgramInOrderOnTheNetworkAndOnUsb) {
    for (const bool usb : {false, true}) {
        SCOPED_TRACE(usb ? "USB" : "network");
        with_library(
            [usb](Library &lib) {
                Served served;
                ASSERT_TRUE(lib.open_port(usb ? kind_trace_pod_usb : kind_trace_pod_ethernet, 1));
                uint8_t attached = 0;
                // Opened as a trace pod, so the query writes 1 even though the call returns false.
                EXPECT_FALSE(lib.special_features(trace_pod_query, 0, &attached));
                EXPECT_EQ(attached, 1);
                const Bytes data = capture_countdown(lib);
                EXPECT_EQ(data.size(), countdown_flow.size() * 8);
                EXPECT_EQ(decode(data), countdown_flow);
                EXPECT_EQ(available(lib), 0u) << "read to the end";
            },
            trace_pod_world(usb));
    }
}

TEST(TraceCapture, BlocksAreReadWholeAndTheirRestServesTheNextRead) {
    with_library(
        [](Library &lib) {
            Served served;
            ASSERT_TRUE(lib.open_port(kind_trace_pod_ethernet, 1));
            ASSERT_TRUE(lib.force_background_mode());
            // Every instruction then branches to start, so each record after the first is {0x05,
            // start}.
            lib.write_data_word(start, 0x60FE);  // BRA.S to itself: a branch every instruction
            lib.put_pc_value(start);
            uint32_t on = 1, off = 0;
            EXPECT_EQ(trace_commands([&] { EXPECT_TRUE(lib.special_features(trace_mode, 1, &on)); }),
                      (std::vector<Bytes>{{101, 8, 0}}))
                << "start: mode 8, size code 0";
            lib.resume();
            // Ticks the core under the lock, one step at a time, until the capture holds 4096
            // bytes, with a bound of 10000 ticks.
            for (int i = 0; i < 10000; ++i) {
                std::lock_guard lock(sim::world_mutex());
                if (trace_pod().capture().size() >= 4096) break;
                trace_pod().target()->tick();
            }
            EXPECT_EQ(trace_commands([&] { EXPECT_TRUE(lib.special_features(trace_mode, 1, &off)); }),
                      (std::vector<Bytes>{{102}, {103}, {105}}))
                << "stop, position, rewind";
            EXPECT_GE(available(lib), 4096u);

            Bytes first, second, third;
            // Reads go in whole blocks of 1024 bytes. 1500 bytes needs two fetches (1024 + 476),
            // and 548 bytes of the second block are kept. The 548-byte read is served from them
            // with no command, and the 8-byte read needs a new block. In all, 1500 + 548 + 8 =
            // 2056 bytes, which is 257 records.
            EXPECT_EQ(trace_commands([&] { first = read_trace(lib, 1500); }),
                      (std::vector<Bytes>{{104, 4, 0, 0}, {104, 4, 0, 0}}));
            EXPECT_TRUE(trace_commands([&] { second = read_trace(lib, 548); }).empty())
                << "the second block's other 548 bytes were kept";
            EXPECT_EQ(trace_commands([&] { third = read_trace(lib, 8); }).size(), 1u);
            Bytes all = first;
            all.insert(all.end(), second.begin(), second.end());
            all.insert(all.end(), third.begin(), third.end());
            const auto flow = decode(all);
            ASSERT_EQ(flow.size(), 257u);
            EXPECT_EQ(flow.front(), (Flow{0x01, start}));
            for (std::size_t i = 1; i < flow.size(); ++i) ASSERT_EQ(flow[i], (Flow{0x05, start})) << i;
        },
        trace_pod_world(false));
}

// Opened as a programmer, the trace codes are refused before any command goes out on the trace
// channel. The port is then reopened as a trace pod to check which argument forms are refused.
TEST(TraceCapture, OnlyATracePodTakesTheTraceCodes) {
    with_library(
        [](Library &lib) {
            Served served;
            // The same device opened as a programmer: no trace pod attached.
            ASSERT_TRUE(lib.open_port(kind_programmer_ethernet, 1));
            uint32_t on = 1, n = 0;
            uint8_t attached = 9;
            EXPECT_FALSE(lib.special_features(trace_pod_query, 0, &attached));
            EXPECT_EQ(attached, 0);
            const auto commands = trace_commands([&] {
                EXPECT_FALSE(lib.special_features(trace_mode, 1, &on));
                EXPECT_FALSE(lib.special_features(trace_available, 0, &n));
                EXPECT_FALSE(lib.special_features(trace_accept, 1, nullptr));
            });
            EXPECT_TRUE(commands.empty());

            ASSERT_TRUE(lib.open_port(kind_trace_pod_ethernet, 1));
            cfbdm_trace_read no_buffer{16, nullptr};
            EXPECT_FALSE(lib.special_features(trace_read, 0, &no_buffer));
            EXPECT_FALSE(lib.special_features(trace_read, 1, &no_buffer)) << "a read cannot be set";
            EXPECT_FALSE(lib.special_features(trace_mode, 0, &on)) << "the mode cannot be read";
            EXPECT_FALSE(lib.special_features(trace_mode, 1, nullptr));
            EXPECT_TRUE(lib.special_features(trace_accept, 1, nullptr));
        },
        trace_pod_world(false));
}
