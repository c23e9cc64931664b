// The simulated CPU against an independent one, QEMU's MCF5208 board, both reached through GDB's
// remote protocol (`cfbdm --sim gdb`):
//   - the example programs and isa.s, single-stepped in lockstep from the same registers and
//     memory, every register compared after every instruction, then the memory they wrote;
//   - generated streams (lockstep_cases.cpp): every instruction of the simulated core in every
//     addressing mode the ColdFire allows it, over the edge operands and every condition code
//     state before, each instruction followed by a record of every register, the flags, the
//     stack and the memory it may touch; both records compared case by case;
//   - where QEMU cannot be the reference (divides that overflow or divide by zero: QEMU stops on
//     some), the expected results from the manual's rules, in a table beside the cases.
#include "child_process.h"
#include "lockstep_cases.h"
#include "temp_dir.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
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
    void write(uint32_t address, const std::vector<uint8_t> &bytes, std::size_t chunk = 1024) {
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const std::size_t n = std::min<std::size_t>(chunk, bytes.size() - at);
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
    // Longs, big-endian, read in pieces of `chunk` bytes.
    std::vector<uint32_t> read_longs(uint32_t address, std::size_t count, std::size_t chunk) {
        std::vector<uint32_t> out;
        for (std::size_t at = 0; at < count * 4; at += chunk) {
            const auto n = static_cast<uint32_t>(std::min(chunk, count * 4 - at));
            const std::string hex = read(address + static_cast<uint32_t>(at), n);
            if (hex.size() != 2 * n) throw std::runtime_error("memory read failed: " + hex.substr(0, 8));
            for (std::size_t i = 0; i < n; i += 4) out.push_back(static_cast<uint32_t>(std::stoul(hex.substr(2 * i, 8), nullptr, 16)));
        }
        return out;
    }
    // Runs to a breakpoint at `address`.
    void run_to(uint32_t address) {
        char z[32];
        std::snprintf(z, sizeof z, "Z0,%x,2", address);
        ASSERT_EQ(request(z), "OK");
        const std::string stop = request("c");
        ASSERT_TRUE(!stop.empty() && stop[0] == 'T') << stop;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

const char *const register_names[18] = {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "a0",
                                        "a1", "a2", "a3", "a4", "a5", "a6", "sp", "sr", "pc"};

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

namespace {

using cfbdm::lockstep::Program;
namespace ls = cfbdm::lockstep;

// A generated program, assembled and linked by the m68k binutils.
struct Built {
    std::string elf;
    std::vector<uint8_t> image;
    uint32_t entry = 0, done = 0;
};

std::string run_tool(const std::string &command, const cfbdm::test::TempDir &dir) {
    const std::string out = dir.file("tool.out");
    const int status = std::system((command + " >" + out + " 2>&1").c_str());
    std::ifstream in(out);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (status != 0) throw std::runtime_error(command + ":\n" + text.substr(0, 4000));
    return text;
}

Built build(const Program &program, const std::string &name, const std::string &cpu, const cfbdm::test::TempDir &dir) {
    const std::string base = dir.file(name);
    std::ofstream(base + ".s") << program.source();
    run_tool(fmt::format("{} -mcpu={} -o {}.o {}.s", CFBDM_M68K_AS, cpu, base, base), dir);
    run_tool(fmt::format("{} -N --no-warn-rwx-segments -Ttext={:#x} -e _start -o {}.elf {}.o", CFBDM_M68K_LD,
                         ls::text_address, base, base),
             dir);
    run_tool(fmt::format("{} -O binary {}.elf {}.bin", CFBDM_M68K_OBJCOPY, base, base), dir);
    Built b;
    b.elf = base + ".elf";
    b.image = file_bytes(base + ".bin");
    b.entry = elf_entry(b.elf);
    const std::string symbols = run_tool(fmt::format("{} {}.elf", CFBDM_M68K_NM, base), dir);
    const auto at = symbols.find(" done\n");
    if (at == std::string::npos || at < 10) throw std::runtime_error("no symbol done");
    b.done = static_cast<uint32_t>(std::stoul(symbols.substr(at - 10, 8), nullptr, 16));
    return b;
}

// What (xxx).W reaches: the edges, as longs from ls::low_data, in read-only memory on both.
std::vector<uint8_t> low_data_bytes() {
    std::vector<uint8_t> bytes;
    for (uint32_t v : ls::edge_operands())
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
    return bytes;
}

// The simulated 5208 for the generated programs: read-only memory at 0 (as QEMU's board has)
// holding the low data, SDRAM and SRAM.
std::string sim_world(const cfbdm::test::TempDir &dir) {
    std::string hex;
    for (uint8_t b : low_data_bytes()) hex += fmt::format("{:02x}", b);
    const std::string path = dir.file("world.json");
    std::ofstream(path) << fmt::format(
        R"({{"lpt": [{{"number": 1, "target": {{"profile": "mcf5208", "state": "halted", "memory": [
           {{"name": "flash", "type": "rom", "base": "0", "size": "64K"}},
           {{"name": "sdram", "type": "ram", "base": "0x40000000", "size": "32M"}},
           {{"name": "sram", "type": "ram", "base": "0x80000000", "size": "16K"}}],
          "preload": [{{"address": "{:#x}", "hex": "{}"}}]}}}}]}})",
        ls::low_data, hex);
    return path;
}

// Runs a generated program on the simulated core; its log.
std::vector<uint32_t> run_on_sim(const Built &b, std::size_t records, const cfbdm::test::TempDir &dir,
                                 std::vector<uint32_t> *instruction_addresses = nullptr) {
    Stub sim({CFBDM_TOOL, "--sim-config", sim_world(dir), "gdb", "--pipe"});
    EXPECT_FALSE(sim.request("qXfer:features:read:target.xml:0,800").empty());
    sim.write(ls::text_address, b.image, 4096);
    sim.set_register(16, 0x2700);
    sim.set_register(17, b.entry);
    sim.run_to(b.done);
    if (instruction_addresses) {
        const uint32_t table = sim.read_longs(ls::table_pointer, 1, 4).at(0);
        *instruction_addresses = sim.read_longs(table, records, 4096);
    }
    return sim.read_longs(ls::log_address, records * ls::record_longs, 4096);
}

std::vector<uint32_t> run_on_qemu(const Built &b, const std::string &cpu, std::size_t records) {
    Stub qemu({CFBDM_QEMU, "-M", "mcf5208evb", "-cpu", cpu, "-nodefaults", "-display", "none", "-S", "-gdb", "stdio",
               "-kernel", b.elf});
    qemu.write(ls::low_data, low_data_bytes());
    qemu.run_to(b.done);
    return qemu.read_longs(ls::log_address, records * ls::record_longs, 1024);
}

// Every record of the simulator against QEMU's: the cases that differ, with what differs.
void compare(const Program &program, const std::vector<uint32_t> &sim, const std::vector<uint32_t> &qemu) {
    const auto names = ls::record_field_names();
    constexpr std::size_t pc_field = 17;
    std::size_t differing = 0;
    std::string report;
    std::map<std::string, std::pair<std::size_t, std::string>> by_instruction;
    for (std::size_t c = 0; c < program.size(); ++c) {
        // Every case left its record (snap was called from somewhere).
        ASSERT_NE(qemu[c * ls::record_longs + pc_field], 0u) << "no record from QEMU for case " << c;
        ASSERT_NE(sim[c * ls::record_longs + pc_field], 0u) << "no record from the simulator for case " << c;
        std::string fields;
        for (std::size_t f = 0; f < ls::record_longs; ++f) {
            const uint32_t s = sim[c * ls::record_longs + f], q = qemu[c * ls::record_longs + f];
            if (s != q) fields += fmt::format(" {} sim {:08x} qemu {:08x};", names[f], s, q);
        }
        if (fields.empty()) continue;
        ++differing;
        // One line for each instruction that differs: how often, and its first case.
        const std::string &what = program.description(c);
        std::string instruction = what.substr(0, std::min({what.find(" with"), what.find(" in mode"), what.find(" from"),
                                                           what.find(" holding"), what.find(" to sr")}));
        auto &[count, first] = by_instruction[instruction];
        if (count++ == 0) first = fmt::format("case {}: {}:{}", c, what, fields);
    }
    for (const auto &[instruction, seen] : by_instruction)
        report += fmt::format("{} case(s) like {}\n", seen.first, seen.second);
    EXPECT_EQ(differing, 0u) << differing << " of " << program.size() << " cases differ:\n" << report;
}

class GeneratedLockstep : public testing::Test {
protected:
    cfbdm::test::TempDir dir;
};

}  // namespace

TEST_F(GeneratedLockstep, EveryInstructionModeEdgeAndFlagStateAgreesWithQemu) {
    const Program program = ls::isa_a_cases();
    const Built built = build(program, "isa_a", "5208", dir);
    const auto expected = run_on_qemu(built, "m5208", program.size());
    const auto got = run_on_sim(built, program.size(), dir);
    compare(program, got, expected);
}

TEST_F(GeneratedLockstep, ByteAndWordComparesAgreeWithQemusV4Core) {
    const Program program = ls::isa_b_cases();
    const Built built = build(program, "isa_b", "5407", dir);
    const auto expected = run_on_qemu(built, "cfv4e", program.size());
    const auto got = run_on_sim(built, program.size(), dir);
    compare(program, got, expected);
}

// QEMU cannot be the reference here: the expected results are the manual's (lockstep_cases.cpp).
TEST_F(GeneratedLockstep, DivideAndRemainderFollowTheManual) {
    const Program program = ls::manual_cases();
    const Built built = build(program, "manual", "5208", dir);
    std::vector<uint32_t> addresses;
    const auto got = run_on_sim(built, program.size(), dir, &addresses);
    const auto &rows = ls::manual_rows();
    const auto names = ls::record_field_names();
    for (std::size_t c = 0; c < rows.size(); ++c) {
        const ls::ManualRow &row = rows[c];
        SCOPED_TRACE(program.description(c));
        const uint32_t *r = &got[c * ls::record_longs];
        std::vector<uint32_t> d(ls::base_d, ls::base_d + 8);
        d[0] = row.d0_after;
        d[1] = row.divisor;
        d[2] = row.d2_after;
        for (int i = 0; i < 8; ++i) EXPECT_EQ(r[i], d[i]) << names[i];
        const uint32_t frame_sr = r[ls::record_longs - 2], frame_pc = r[ls::record_longs - 1];
        if (row.divide_by_zero) {
            EXPECT_EQ(frame_sr, 0x40000000u | 5u << 18 | 0x2700u | row.ccr_after) << "format 4, vector 5, SR as before";
            EXPECT_EQ(frame_pc, addresses.at(c)) << "the faulting instruction";
        } else {
            EXPECT_EQ(frame_sr, 0u) << "no exception";
            EXPECT_EQ(r[16], 0x2700u | row.ccr_after) << "SR";
        }
    }
}
