// cfbdm demo: a short session that shows what the library does, on the simulated target.
#include "commands.h"
#include "loader.h"

#include <cfbdm/cfbdm.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace cfbdm::cli {

// The demo's S-record text; program_file measures it with strlen, so it must end in a NUL.
extern const char demo_program_srec[];

namespace {

constexpr uint32_t program_start = 0x80000000;   // internal SRAM of the default target
// Loaded into A7 before stepping: 0x4000 bytes (16 KiB) above program_start.
constexpr uint32_t stack_top = 0x80004000;
constexpr uint32_t total_address = 0x80000022;   // where sum.s leaves its total
constexpr uint32_t expected_total = 140;

// The embedded program as a file the loader can open.
std::string program_file() {
    // An anonymous in-memory file; its descriptor stays open for the rest of the process, which
    // keeps the /proc/self/fd path valid when load_image opens it by name.
    int fd = memfd_create("sum.s19", 0);
    if (fd < 0) throw CliError("cannot stage the demo program");
    const auto size = std::strlen(demo_program_srec);
    // A write that stores fewer bytes than the text holds counts as a failure too.
    if (write(fd, demo_program_srec, size) != static_cast<ssize_t>(size)) throw CliError("cannot stage the demo program");
    return fmt::format("/proc/self/fd/{}", fd);
}

}  // namespace

void run_demo(Session &s) {
    auto &out = s.out();
    out.line("== Ports");
    for (const auto &p : list_ports()) out.line("   {}", printable(p.description));

    auto &target = s.target();
    out.line("");
    out.line("== Connecting through {}", printable(target.port().description));
    const auto device = target.connect();
    out.line("   The core is halted in background mode; the device identifies as {}.", device);

    out.line("");
    out.line("== Loading sum.s19 (adds up five words) into SRAM at {:08X}", program_start);
    const auto loaded = load_image(program_file(), std::nullopt, 0, nullptr);
    out.line("   {} bytes loaded", loaded.bytes);
    // Before any step, PC is set to the program's first word and address register 7 (the stack
    // pointer) to stack_top.
    put_pc_value(program_start);
    put_add_reg(7, stack_top);

    out.line("");
    out.line("== Stepping");
    // Four single steps; each line shows the PC that step returns, the instruction word there and
    // D0 after the step.
    for (int i = 0; i < 4; ++i) {
        const uint32_t pc = target.step();
        out.line("   PC {:08X}  next instruction word {:04X}   D0 {:08X}", pc, read_data_word(pc),
                 get_data_reg(0));
    }

    out.line("");
    out.line("== Running to the program's HALT");
    target.go();
    // A program still running when the 5000 limit runs out ends the demo with an error.
    if (!target.run_until_halted(5000)) throw CliError("the program did not halt");
    const auto regs = target.registers();
    out.line("   Halted at PC {:08X}; D0 = {:08X}", regs.pc, regs.d[0]);
    const uint32_t total = read_data_long(total_address);
    out.line("   total at {:08X} = {} ({})", total_address, total,
             total == expected_total ? "as expected" : "expected 140");

    // Filled before the total check, so the result holds the values read even when the check below
    // throws.
    out.result() = {{"device", device}, {"port", target.port().description}, {"loaded", loaded.bytes},
                    {"pc", regs.pc}, {"d0", regs.d[0]}, {"total", total}};
    if (total != expected_total) throw CliError("the demo program computed a wrong total");
}

}  // namespace cfbdm::cli
