// The programmer link against the simulated programmer, on real UDP sockets and a real
// pseudo-terminal: the datagrams and serial frames as they reach the device, every link fault
// ending as the link says, taking control from another user, and the programmer's own commands.
#include "programmer/ethernet.h"
#include "programmer/saperrors.h"
#include "programmer/sapinterface.h"
#include "temp_dir.h"

#include "cfbdm_sim/programmer_server.h"
#include "cfbdm_sim/world.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace cfbdm;
using namespace cfbdm::programmer;

namespace {

using Bytes = std::vector<uint8_t>;

// Each int is cut to its low eight bits by the cast, so callers can pass shifted values such as
// block >> 8 or address >> 16 without casting them; 0x1FF would become 0xFF.
Bytes b(std::initializer_list<int> list) {
    Bytes out;
    for (int v : list) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Bit by bit, as the polynomial says: the table-driven CRC must agree with it.
uint8_t crc8_by_bits(const Bytes &bytes) {
    // Reference CRC-8, most significant bit first, polynomial 0x07, initial value 0 and no final
    // XOR. For each data bit, the CRC's top bit is compared with that data bit; when they differ,
    // the shifted CRC takes the polynomial. The check value at the end of the serial frame test
    // holds it to the published one.
    uint8_t crc = 0;
    for (uint8_t byte : bytes)
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = ((crc >> 7) ^ (byte >> bit)) & 1;
            crc = static_cast<uint8_t>(crc << 1);
            if (top) crc ^= 0x07;
        }
    return crc;
}

// Every test starts against one simulated programmer, prog1, on UDP only, with its latency turned
// off. The world is loaded under the world mutex before the server that serves it is made.
class ProgrammerLink : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard lock(sim::world_mutex());
            sim::load_world(R"({"programmers": [{"name": "prog1", "target": {"profile": "mcf52259"}}]})");
            sim::world().programmer("prog1")->set_latency(false);
        }
        sim::ProgrammerServer::Options options;
        options.pty = false;
        server = std::make_unique<sim::ProgrammerServer>("prog1", options);
        // The link is closed and its timeout, take-control question and device port are reset, so
        // that nothing left by an earlier test in this process carries over.
        programmer_close();
        programmer_set_timeout(5000);
        set_take_control_question(nullptr);
        link_state().device_port = 0;
    }
    void TearDown() override {
        programmer_close();
        server.reset();
    }

    // Returns 0 when the device at the server's loopback port identifies. The silent device test
    // shows ip_not_found when it does not.
    int32_t open() { return programmer_open_ethernet("127.0.0.1:" + std::to_string(server->udp_port())); }

    // Changes the device while its server is idle.
    void device(const std::function<void(sim::Programmer &)> &change) {
        // The change is made with the world mutex held, so the server thread never sees a device
        // halfway through a change.
        std::lock_guard lock(sim::world_mutex());
        change(*sim::world().programmer("prog1"));
    }

    bool exchange(const Bytes &command, uint8_t channel) { return programmer_exchange(command, channel); }
    Bytes response() {
        auto &s = link_state();
        return Bytes(s.response.begin() + 1, s.response.begin() + 1 + s.response_length);
    }

    std::unique_ptr<sim::ProgrammerServer> server;
};

// The expected bytes are the opcode 0,3, the block number high byte first, the channel, and then
// the payload.
TEST_F(ProgrammerLink, DatagramsCarryOpcodeBlockChannelAndPayloadAndTheBlockAdvances) {
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(link_state().Commsmode, Comms_ethernet);
    const uint16_t block = link_state().block_number;
    ASSERT_TRUE(exchange(b({0x1D}), 1));
    EXPECT_EQ(server->datagrams().back(), b({0, 3, block >> 8, block & 0xFF, 1, 0x1D}));
    EXPECT_EQ(response_text(), "5.05");
    // The block number steps by one, wrapping from 65534 to 1. For example, FF FE is sent and then
    // 1 is stored.
    EXPECT_EQ(link_state().block_number, block == 65534 ? 1 : block + 1);

    link_state().block_number = 65534;
    ASSERT_TRUE(exchange(b({0x0B}), 1));
    EXPECT_EQ(server->datagrams().back(), b({0, 3, 0xFF, 0xFE, 1, 0x0B}));
    EXPECT_EQ(link_state().block_number, 1) << "after 65534 comes 1, never 0";
    EXPECT_EQ(response_text(), "TVX,14,SIMP00001");
}

// Each fault is armed for one exchange and then cleared. The second command checks that a leftover
// ack or reply from the first is not taken as its answer.
TEST_F(ProgrammerLink, LinkFaultsThatTheProtocolRidesOut) {
    ASSERT_EQ(open(), 0);
    struct Case {
        const char *what;
        std::function<void(sim::ProgrammerFaults &)> fault;
    };
    const Case cases[] = {
        {"a lost command", [](auto &f) { f.drop_datagrams = 1; }},
        {"a lost acknowledgement", [](auto &f) { f.drop_acks = 1; }},
        {"a duplicated reply", [](auto &f) { f.duplicate_replies = 1; }},
        {"a reply from a foreign sender first", [](auto &f) { f.foreign_replies = 1; }},
        {"a stale reply first", [](auto &f) { f.stale_replies = 1; }},
        {"a slow device", [](auto &f) { f.slow_ms = 300; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        device([&](sim::Programmer &p) { c.fault(p.faults()); });
        EXPECT_TRUE(exchange(b({0x1D}), 1));
        EXPECT_EQ(response_text(), "5.05");
        device([](sim::Programmer &p) { p.faults() = {}; });
        // Whatever the fault left behind in the socket does not answer the next command.
        EXPECT_TRUE(exchange(b({0x0B}), 1));
        EXPECT_EQ(response_text(), "TVX,14,SIMP00001");
    }
    // The device records the channel byte ahead of the command. So each successful 0x1D appears as
    // 1,0x1D, and resends of one block must count once, giving six, one per case.
    int runs = 0;
    device([&](sim::Programmer &p) {
        for (const auto &c : p.commands()) runs += c == b({1, 0x1D});
    });
    EXPECT_EQ(runs, static_cast<int>(std::size(cases))) << "a command sent again is not run twice";
}

TEST_F(ProgrammerLink, ALostReplyFailsAfterTwoDataWaitsAndTheLinkStaysUsable) {
    ASSERT_EQ(open(), 0);
    // A 100 ms timeout keeps the two data waits short.
    programmer_set_timeout(100);
    device([](sim::Programmer &p) { p.faults().drop_replies = 1; });
    const uint16_t block = link_state().block_number;
    // The command was acknowledged but its reply was dropped, so the exchange fails with an empty
    // response. The block still moves on, so the retry that follows is a new command.
    EXPECT_FALSE(exchange(b({0x1D}), 1));
    EXPECT_EQ(link_state().response_length, 0);
    EXPECT_NE(link_state().block_number, block) << "the block number advances after an acknowledged command";
    EXPECT_TRUE(exchange(b({0x1D}), 1));
    EXPECT_EQ(response_text(), "5.05");
}

// A device of the test's own on loopback: it acknowledges every command and answers it with
// `reply`; the test can also send datagrams from its address whenever it likes.
class FakeDevice {
public:
    // Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back.
    // Any failed step throws before the thread starts, and the thread starts last, after fd_ and
    // port_ are set.
    explicit FakeDevice(std::string reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), size) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &size) != 0)
            throw std::runtime_error("no socket for the fake device");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve polls with a 20 ms timeout, so it sees stop_ soon after it is set. The socket is
    // closed only after the join, so the thread never uses a closed descriptor.
    ~FakeDevice() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    // To the library's endpoint, from the device's address.
    void send_to_library(const Bytes &bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The library's own endpoint port, so these datagrams arrive exactly where real replies
        // would.
        to.sin_port = htons(ethernet::local_port());
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }

private:
    // For each command datagram, it sends an acknowledgement (opcode 4, same block) and then data
    // (opcode 3, same block, two zero bytes, then the reply text). For example, 00 03 12 34 01 0B
    // gets 00 04 12 34 and then 00 03 12 34 00 00 followed by the reply.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            Bytes in(2048);
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n = recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr *>(&from), &size);
            // Five bytes is the smallest command: opcode, block, channel. Anything shorter, or not
            // opcode 3, goes unanswered.
            if (n < 5 || in[0] != 0 || in[1] != 3) continue;
            Bytes ack = {0, 4, in[2], in[3]}, data = {0, 3, in[2], in[3], 0, 0};
            data.insert(data.end(), reply_.begin(), reply_.end());
            for (const Bytes *d : {&ack, &data})
                sendto(fd_, d->data(), d->size(), 0, reinterpret_cast<const sockaddr *>(&from), size);
        }
    }

    std::string reply_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An acknowledgement and reply for the block number the next command will carry, already waiting
// when that command goes out (left over from an earlier session, say), answer nothing.
TEST_F(ProgrammerLink, AReplyWaitingBeforeItsCommandWasSentIsIgnored) {
    FakeDevice fake("TVX,14,FAKE00001");
    ASSERT_EQ(programmer_open_ethernet("127.0.0.1:" + std::to_string(fake.port())), 0);
    // The stale pair carries exactly the block number the next command will use, so only the
    // timing separates it from the true answer.
    const uint16_t next = link_state().block_number;
    const auto high = static_cast<uint8_t>(next >> 8), low = static_cast<uint8_t>(next);
    fake.send_to_library({0, 4, high, low});
    fake.send_to_library({0, 3, high, low, 0, 0, 'S', 'T', 'A', 'L', 'E'});
    ASSERT_TRUE(exchange(b({0x0B}), 1));
    // STALE must not be the response; the reply sent after the command is.
    EXPECT_EQ(response_text(), "TVX,14,FAKE00001");
}

// With the device silent, every send goes unanswered until all attempts are used up.
TEST_F(ProgrammerLink, ASilentDeviceFailsAfterFiveAttemptsWithTheZeroStatusForm) {
    ASSERT_EQ(open(), 0);
    device([](sim::Programmer &p) { p.faults().silent = true; });
    const auto before = server->datagrams().size();
    EXPECT_FALSE(exchange(b({0x1D}), 1));
    // Only this command's datagrams: other test programs' discovery broadcasts reach the server too.
    const auto all = server->datagrams();
    // Only the six-byte command datagram is counted: opcode 3, channel 1, payload 0x1D.
    const auto sends = std::count_if(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), [](const auto &d) {
        return d.size() == 6 && d[0] == 0 && d[1] == 3 && d[4] == 1 && d[5] == 0x1D;
    });
    EXPECT_EQ(sends, 25) << "five attempts of five sends";
    // The failure leaves the zero status form: length 3, with bytes 1 and 2 zero.
    EXPECT_EQ(link_state().response_length, 3);
    EXPECT_EQ(link_state().response[1], 0);
    EXPECT_EQ(link_state().response[2], 0);
    // Opening a device that does not identify.
    EXPECT_EQ(open(), ip_not_found);
    EXPECT_EQ(link_state().Commsmode, Comms_nomode);
    EXPECT_STREQ(error_text(ip_not_found), "The IP number specified was not found on the network.");
}

TEST_F(ProgrammerLink, ADeviceHeldByAnotherUserIsTakenOnlyWhenTheUserAgrees) {
    ASSERT_EQ(open(), 0);
    device([](sim::Programmer &p) { p.faults().held_by_other = true; });
    // The vector is static, so the callback needs no capture to record each question it is asked.
    static std::vector<std::string> asked;
    asked.clear();
    set_take_control_question([](const char *q) {
        asked.emplace_back(q);
        return false;
    });
    auto before = server->datagrams().size();
    EXPECT_FALSE(exchange(b({0x1D}), 1));
    // Declining sends nothing after the first command datagram.
    EXPECT_EQ(server->datagrams().size() - before, 1u) << "declining ends the exchange at once";
    EXPECT_EQ(link_state().response_length, 3);
    EXPECT_EQ(link_state().response[1], 0);
    EXPECT_EQ(link_state().response[2], 0);
    ASSERT_EQ(asked, std::vector<std::string>{take_control_question});

    set_take_control_question([](const char *) { return true; });
    before = server->datagrams().size();
    const uint16_t block = link_state().block_number;
    EXPECT_TRUE(exchange(b({0x1D}), 1));
    EXPECT_EQ(response_text(), "5.05");
    const auto sent = server->datagrams();
    // Agreeing sends the command and then the take-control request: opcode 7 with the same block
    // and payload. The device is then no longer held.
    ASSERT_EQ(sent.size() - before, 2u);
    EXPECT_EQ(sent[before], b({0, 3, block >> 8, block & 0xFF, 1, 0x1D}));
    EXPECT_EQ(sent[before + 1], b({0, 7, block >> 8, block & 0xFF, 1, 0x1D})) << "the take-control request";
    device([](sim::Programmer &p) { EXPECT_FALSE(p.faults().held_by_other); });
}

// A 4096-byte write splits into 17 chunks of 228 bytes (3876 bytes) plus a last chunk of 220,
// which makes 18 datagrams.
TEST_F(ProgrammerLink, BlockWriteGoesOutIn228ByteChunksAndStopsAtTheFirstRefusal) {
    ASSERT_EQ(open(), 0);
    Bytes data(4096);
    // The i*7+1 pattern makes a misplaced or repeated chunk show up in the flash check.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    const auto before = server->datagrams().size();
    ASSERT_TRUE(block_write(0x10000, data));
    const auto sent = server->datagrams();
    ASSERT_EQ(sent.size() - before, 18u);
    for (std::size_t i = 0; i < 18; ++i) {
        const auto &d = sent[before + i];
        const std::size_t n = i < 17 ? 228 : 220;
        // Each chunk's address steps by 228. The second chunk starts at 0x100E4.
        const uint32_t address = 0x10000 + static_cast<uint32_t>(i * 228);
        // Each datagram is a 4-byte header, channel 2, a 7-byte command (0x07, 0, 24-bit address,
        // 16-bit count), and then n data bytes.
        ASSERT_EQ(d.size(), 5 + 7 + n);
        EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 12),
                  b({2, 0x07, 0, static_cast<int>(address >> 16), static_cast<int>((address >> 8) & 0xFF),
                     static_cast<int>(address & 0xFF), static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)}));
    }
    device([&](sim::Programmer &p) {
        for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(p.flash_byte(0x10000 + static_cast<uint32_t>(i)), data[i]);
    });
    // Only counts from 1 to 4096 are accepted.
    EXPECT_FALSE(block_write(0x10000, {})) << "a count of 0";
    EXPECT_FALSE(block_write(0x10000, Bytes(4097))) << "more than 4096 bytes";
}

TEST_F(ProgrammerLink, ResetSendsOnlyOnAnOpenLinkAndWaitsForTheDeviceToIdentify) {
    const auto before = server->datagrams().size();
    // On a closed link the reset still returns 0 but sends nothing.
    EXPECT_EQ(programmer_reset(0), 0);
    EXPECT_EQ(server->datagrams().size(), before) << "a closed link sends nothing";
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(programmer_reset(10), 0);
    // The device counts exactly one reset, and the next exchange succeeding shows that the block
    // number stayed in step across it.
    device([](sim::Programmer &p) { EXPECT_EQ(p.resets(), 1u); });
    EXPECT_EQ(link_state().Commsmode, Comms_ethernet);
    EXPECT_TRUE(exchange(b({0x1D}), 1)) << "the block number stayed in step";

    // Commands that get no reply give code 10 and their defaults.
    programmer_close();
    // With no link, the command returns no_communication and the default text given to it.
    const TextResult version = text_command(0x1D, 1, "none");
    EXPECT_EQ(version.code, no_communication);
    EXPECT_EQ(version.text, "none");
    EXPECT_STREQ(error_text(version.code), "Failed to establish communication.");
    EXPECT_EQ(duration_command(0x11, "--h:--m").text, "--h:--m");
    // 255 is the type code when the device cannot be asked.
    EXPECT_EQ(device_type_code(), 255);
}

TEST_F(ProgrammerLink, ProgrammerCommandsDecodeTheirReplies) {
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(duration_command(0x10, "--h--m").text, "03h07m");
    EXPECT_EQ(duration_command(0x11, "--h:--m").text, "02w03d");
    EXPECT_EQ(hardware_address(), "00:1B:2C:3D:4E:01");
    EXPECT_EQ(device_type_code(), 14);
    // 0x123 goes out as bits 0-4 (0x03) and then bits 5-11 (0x123 >> 5 = 9), on channel 2.
    EXPECT_TRUE(set_shift_speed(0x123));
    device([](sim::Programmer &p) {
        EXPECT_EQ(p.shift_speed(), 0x123);
        EXPECT_EQ(p.commands().back(), b({2, 0x1D, 0x03, 0x09})) << "bits 0-4, then bits 5-11";
    });
    uint32_t crc = 0;
    // The CRC is taken over bytes just written, so the expected value depends only on those four
    // bytes.
    ASSERT_TRUE(block_write(0x200, b({1, 2, 3, 4})));
    ASSERT_TRUE(flash_crc(0x200, 4, crc));
    EXPECT_EQ(crc, 0x977824D1u) << "CRC-32 of 01 02 03 04, reflected, initial 0, no final complement";
}

// Seconds are dropped. Below a day the text is hours and minutes, below a week days and hours, and
// from a week on weeks and days. 3h07m59s shows as 03h07m, and 700 days shows as 100w00d, so the
// weeks field can grow past two digits.
TEST(ProgrammerText, DurationsShowTheTwoLargestUnits) {
    const std::pair<uint32_t, const char *> cases[] = {
        {0, "00h00m"}, {3 * 3600 + 7 * 60 + 59, "03h07m"}, {86400, "01d00h"}, {5 * 86400 + 13 * 3600, "05d13h"},
        {7 * 86400 + 23 * 3600, "07d23h"}, {8 * 86400, "01w01d"}, {17 * 86400, "02w03d"}, {700 * 86400, "100w00d"},
    };
    for (const auto &[seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text) << seconds;
}

TEST(ProgrammerSerialFrames, ShortAndLongFormsWithTheirCrc) {
    // 240 and 241 sit on either side of the boundary between the short and long frame forms.
    for (std::size_t n : {0u, 1u, 240u, 241u, 1200u}) {
        SCOPED_TRACE(n);
        Bytes payload(n);
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 31 + 5);
        const Bytes frame = serial_frame(8, payload);
        // The CRC covers the channel byte and the payload, not the length bytes.
        Bytes covered = {8};
        covered.insert(covered.end(), payload.begin(), payload.end());
        // A short frame is a length byte (n+2), the channel, the payload and the CRC. A long frame
        // is a zero byte, a two-byte length (n+4), the channel, the payload and the CRC. For
        // example, 241 bytes give a length of 245.
        if (n <= 240) {
            ASSERT_EQ(frame.size(), n + 3);
            EXPECT_EQ(frame[0], n + 2);
            EXPECT_EQ(frame[1], 8);
        } else {
            ASSERT_EQ(frame.size(), n + 5);
            EXPECT_EQ(frame[0], 0);
            EXPECT_EQ(frame[1] << 8 | frame[2], static_cast<int>(n + 4));
            EXPECT_EQ(frame[3], 8);
        }
        EXPECT_EQ(frame.back(), crc8_by_bits(covered));
        EXPECT_EQ(frame.back(), crc8(covered));
    }
    EXPECT_EQ(crc8(b({'1', '2', '3', '4', '5', '6', '7', '8', '9'})), 0xF4) << "the CRC-8 check value";
}

// The serial medium through the serial driver library, on a pseudo-terminal the simulator serves.
TEST(ProgrammerSerial, FramesRepliesAndALineErrorOverAPseudoTerminal) {
    {
        std::lock_guard lock(sim::world_mutex());
        sim::load_world(R"({"programmers": [{"name": "prog1", "target": {"profile": "mcf52259"}}]})");
        sim::world().programmer("prog1")->set_latency(false);
    }
    sim::ProgrammerServer::Options options;
    // UDP is turned off, so the exchanges go only over the pseudo-terminal.
    options.udp = false;
    sim::ProgrammerServer server("prog1", options);
    test::TempDir dir;
    // The settings file maps COM7 to the server's pseudo-terminal. The settings directory and
    // driver path are set before the serial open reads them.
    std::ofstream(dir.file("drelmlibnew.ini")) << "[SERIAL]\nCOM7=" << server.pty_path() << "\n";
    setenv("CFBDM_SETTINGS_DIR", dir.path().c_str(), 1);
    setenv("CFBDM_DRIVER_PATH", CFBDM_TEST_SERIAL_DRIVER_DIR, 1);

    ASSERT_EQ(programmer_open_serial(7), 0);
    EXPECT_EQ(link_state().Commsmode, Comms_serial);
    programmer_set_timeout(5000);
    ASSERT_TRUE(programmer_exchange(b({0x0B}), 1));
    EXPECT_EQ(response_text(), "TVX,14,SIMP00001");
    EXPECT_EQ(server.serial_frames().back(), serial_frame(1, b({0x0B})));

    // 240 and 241 payload bytes: the two frame forms reach the device whole; an unknown command
    // is answered with the empty reply 0, 0, 0.
    for (std::size_t n : {240u, 241u}) {
        Bytes payload(n, 0x5A);
        // 0x77 is a command the device does not know, so the reply is empty and response_length is
        // 0.
        payload[0] = 0x77;
        ASSERT_TRUE(programmer_exchange(payload, 1)) << n;
        EXPECT_EQ(link_state().response_length, 0);
        const Bytes frame = server.serial_frames().back();
        EXPECT_EQ(frame, serial_frame(1, payload));
        if (n == 240) {
            EXPECT_EQ(frame[0], 242);
        } else {
            EXPECT_EQ(frame[1] << 8 | frame[2], 245);
        }
    }

    // A line that breaks off in the middle of a reply fails the exchange; the next one works.
    {
        std::lock_guard lock(sim::world_mutex());
        sim::world().programmer("prog1")->faults().line_errors = 1;
    }
    // The lower timeout keeps the failing exchange short; it is restored before the next exchange,
    // which must succeed.
    programmer_set_timeout(200);
    EXPECT_FALSE(programmer_exchange(b({0x0B}), 1));
    programmer_set_timeout(5000);
    ASSERT_TRUE(programmer_exchange(b({0x1D}), 1));
    EXPECT_EQ(response_text(), "5.05");

    programmer_close();
    EXPECT_EQ(link_state().Commsmode, Comms_nomode);
    // Once closed, an exchange fails, and the mode is no mode.
    EXPECT_FALSE(programmer_exchange(b({0x0B}), 1)) << "a closed link";
    EXPECT_EQ(programmer_open_serial(8), serial_not_present) << "COM8 is /dev/ttyS7, which no test machine drives";
}

}  // namespace
