// The simulated CPU against an independent one: each program runs under QEMU's MCF5208 board and
// under `cfbdm --sim gdb`, both reached through GDB's remote protocol, from the same registers
// and memory; both are single-stepped in lockstep and every register compared after every
// instruction, then the memory the program wrote.
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t load_address = 0x80000000;  // SRAM on QEMU's board and on the simulated 5208
constexpr uint32_t stack_top = 0x80004000;
constexpr int max_steps = 5000;

std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The entry point of a big-endian 32-bit ELF file.
uint32_t elf_entry(const std::string &path) {
    const auto b = file_bytes(path);
    if (b.size() < 28 || b[0] != 0x7F || b[1] != 'E') throw std::runtime_error(path + ": not ELF");
    return uint32_t{b[24]} << 24 | uint32_t{b[25]} << 16 | uint32_t{b[26]} << 8 | b[27];
}

std::string hex8(uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

// A program that speaks GDB's remote protocol on its standard input and output, in a process
// group of its own; every exchange is bounded.
class Stub {
public:
    explicit Stub(const std::vector<std::string> &argv) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
        pid_ = cfbdm::test::start_program(argv, sv[1], sv[1], -1);
        close(sv[1]);
        fd_ = sv[0];
    }
    ~Stub() {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(fd_);
    }

    // Sends one packet and returns the payload of the reply.
    std::string request(const std::string &payload) {
        unsigned sum = 0;
        for (char c : payload) sum += static_cast<unsigned char>(c);
        char checksum[4];
        std::snprintf(checksum, sizeof checksum, "#%02x", sum & 0xFF);
        const std::string packet = "$" + payload + checksum;
        if (::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size()))
            throw std::runtime_error("the stub has gone");
        const auto end = Clock::now() + 20s;
        while (Clock::now() < end) {
            const auto start = buffer_.find('$');
            const auto hash = start == std::string::npos ? std::string::npos : buffer_.find('#', start);
            if (hash != std::string::npos && buffer_.size() >= hash + 3) {
                std::string reply = buffer_.substr(start + 1, hash - start - 1);
                buffer_.erase(0, hash + 3);
                ::send(fd_, "+", 1, MSG_NOSIGNAL);
                return reply;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) throw std::runtime_error("the stub has gone");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        throw std::runtime_error("no reply to " + payload);
    }

    std::array<uint32_t, 18> registers() {
        const std::string g = request("g");
        if (g.size() < 18 * 8) throw std::runtime_error("short register reply: " + g);
        std::array<uint32_t, 18> r{};
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint32_t>(std::stoul(g.substr(8 * i, 8), nullptr, 16));
        return r;
    }
    void set_register(unsigned number, uint32_t value) {
        char head[8];
        std::snprintf(head, sizeof head, "P%x=", number);
        ASSERT_EQ(request(head + hex8(value)), "OK") << "register " << number;
    }
    void write(uint32_t address, const std::vector<uint8_t> &bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += 1024) {
            const std::size_t n = std::min<std::size_t>(1024, bytes.size() - at);
            std::string hex;
            for (std::size_t i = 0; i < n; ++i) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", bytes[at + i]);
                hex += two;
            }
            char head[32];
            std::snprintf(head, sizeof head, "M%x,%zx:", address + static_cast<uint32_t>(at), n);
            ASSERT_EQ(request(head + hex), "OK");
        }
    }
    std::string read(uint32_t address, uint32_t length) {
        char head[32];
        std::snprintf(head, sizeof head, "m%x,%x", address, length);
        return request(head);
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

const char *const register_names[18] = {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "a0",
                                        "a1", "a2", "a3", "a4", "a5", "a6", "sp", "sr", "pc"};

struct Program {
    const char *name;
    std::string elf, bin;
};

}  // namespace

class QemuLockstep : public testing::TestWithParam<const char *> {};

TEST_P(QemuLockstep, EveryRegisterAfterEveryInstruction) {
    const std::string name = GetParam();
    const std::string elf = std::string(CFBDM_LOCKSTEP_DIR) + "/" + name + ".elf";
    const auto image = file_bytes(std::string(CFBDM_LOCKSTEP_DIR) + "/" + name + ".bin");
    ASSERT_FALSE(image.empty());
    const uint32_t entry = elf_entry(elf);

    Stub qemu({CFBDM_QEMU, "-M", "mcf5208evb", "-cpu", "m5208", "-nodefaults", "-display", "none", "-S",
               "-gdb", "stdio", "-kernel", elf});
    Stub sim({CFBDM_TOOL, "--sim", "gdb", "--pipe"});
    // The same start on both: the image, the registers, the status register.
    for (Stub *s : {&qemu, &sim}) {
        // QEMU takes 'P' only from a client that has read its target description.
        ASSERT_FALSE(s->request("qXfer:features:read:target.xml:0,800").empty());
        ASSERT_NO_FATAL_FAILURE(s->write(load_address, image));
        for (unsigned n = 0; n < 15; ++n) ASSERT_NO_FATAL_FAILURE(s->set_register(n, 0));
        ASSERT_NO_FATAL_FAILURE(s->set_register(15, stack_top));
        ASSERT_NO_FATAL_FAILURE(s->set_register(16, 0x2700));
        ASSERT_NO_FATAL_FAILURE(s->set_register(17, entry));
    }
    int steps = 0;
    for (; steps < max_steps; ++steps) {
        const auto expected = qemu.registers();
        const auto got = sim.registers();
        std::string differences;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i] != expected[i])
                differences += std::string(" ") + register_names[i] + " sim " + hex8(got[i]) + " qemu " + hex8(expected[i]);
        ASSERT_TRUE(differences.empty()) << name << ": after " << steps << " instructions, PC "
                                         << hex8(expected[17]) << ":" << differences;
        // The program ends at its HALT (QEMU's halt would only wait for an interrupt).
        if (sim.read(got[17], 2) == "4ac8") break;
        for (Stub *s : {&qemu, &sim}) {
            const std::string stop = s->request("s");
            ASSERT_TRUE(!stop.empty() && stop[0] == 'T') << stop;
        }
    }
    ASSERT_LT(steps, max_steps) << name << " did not reach its HALT";
    EXPECT_GT(steps, 10);
    // The memory it wrote: code, data and stack of the image and what lies after it.
    const uint32_t span = static_cast<uint32_t>(image.size()) + 0x200;
    EXPECT_EQ(sim.read(load_address, span), qemu.read(load_address, span)) << name;
}

INSTANTIATE_TEST_SUITE_P(Programs, QemuLockstep, testing::Values("sum", "countdown", "squares", "isa"));
