/*
 * Builds the cfbdm command set on CLI11 and runs each command against a Session, whose target is
 * opened on first use through the given port, the library's saved connection or the first port
 * listed. add_commands gives each subcommand a callback wrapped by `run`, which fetches the
 * session, runs the command body, checks the simulated world and finishes the output. Every
 * command writes text lines and also fills a JSON result on the session's Output. Memory commands
 * move data in 64 KiB pieces under a transfer hold with a progress bar, and load and verify
 * compare memory with the image byte by byte. run_shell reads lines, splits them as a shell would
 * and parses each into a fresh command tree on the same session, stopping at the first failure
 * unless told to go on or reading from a terminal.
 */
#include "commands.h"

#include "saved_connection.h"

#include "flash/flash_command.h"
#include "flash/parts.h"
#include "gdb/server.h"

#include "core.h"
#include "images.h"
#include "loader.h"
#include "numbers.h"
#include "trace_reader.h"

#include "cfbdm_sim/remote.h"

#include <cfbdm/cfbdm.h>
#include <fmt/ranges.h>
#include <editline/readline.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace cfbdm::cli {
namespace {

// The wait used by go, load and run when --wait is given without a value, and the default give-up
// time of run-to.
constexpr uint32_t run_timeout_ms = 5000;

using Json = nlohmann::json;

// Keys are D0 to D7, A0 to A7, then PC, SR and VBR, each holding the full 32-bit value.
Json registers_json(const Registers &r) {
    Json j;
    for (int i = 0; i < 8; ++i) j[fmt::format("D{}", i)] = r.d[i];
    for (int i = 0; i < 8; ++i) j[fmt::format("A{}", i)] = r.a[i];
    j["PC"] = r.pc;
    j["SR"] = r.sr;
    j["VBR"] = r.vbr;
    return j;
}

// Prints two rows of four data registers, then two rows of four address registers, then one row
// for PC, SR and VBR; only the low 16 bits of SR are shown.
void print_registers(Output &out, const Registers &r) {
    for (int row = 0; row < 2; ++row) {
        std::string line;
        for (int i = row * 4; i < row * 4 + 4; ++i) line += fmt::format("D{} {:08X}  ", i, r.d[i]);
        out.line("{}", line);
    }
    for (int row = 0; row < 2; ++row) {
        std::string line;
        for (int i = row * 4; i < row * 4 + 4; ++i) line += fmt::format("A{} {:08X}  ", i, r.a[i]);
        out.line("{}", line);
    }
    out.line("PC {:08X}  SR {:04X}  VBR {:08X}", r.pc, r.sr & 0xFFFF, r.vbr);
}

// Maps the state code filled in by get_target_state. Only 2 and 3 are named; any other code,
// including the 1 that state_command starts with, reads as not responding.
const char *state_name(int32_t state) {
    switch (state) {
    case 2: return "running";
    case 3: return "halted";
    default: return "not responding";
    }
}

// Values as the target stores them: big-endian, `size` bytes each.
std::vector<uint8_t> to_bytes(const std::vector<std::string> &values, uint32_t size) {
    std::vector<uint8_t> bytes;
    // The largest value for each size: 0xFF for 1 byte, 0xFFFF for 2, 0xFFFFFFFF for 4.
    // parse_number refuses anything larger.
    const uint64_t max = size == 4 ? 0xFFFFFFFFull : (1ull << (8 * size)) - 1;
    for (const auto &text : values) {
        const uint32_t v = parse_number(text, "value", max);
        // Takes the most significant byte first. For size 2 and "0x1234" the shifts are 8 then 0,
        // giving 0x12 then 0x34. Each value adds exactly `size` bytes.
        for (int shift = static_cast<int>(size - 1) * 8; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(v >> shift));
    }
    return bytes;
}

// A range of `count` bytes from `address` must lie within the 4 GiB address space; the target
// would take an address past it as a wrap to 0.
void check_range(uint32_t address, uint64_t count) {
    // The sum is taken in 64 bits so it cannot wrap. From 0xFFFFFFF0, 16 bytes end exactly at 2^32
    // and pass, while 17 bytes throw. A count of 0 always passes.
    if (count == 0 || uint64_t{address} + count <= (uint64_t{1} << 32)) return;
    throw UsageError(fmt::format("{} bytes from 0x{:08X} run past the end of the 4 GiB address space (0xFFFFFFFF "
                                 "is the last address)", count, address));
}

void check_size(uint32_t size) {
    // Only these three access sizes reach the target; anything else is a usage error (status 2 in
    // the shell).
    if (size != 1 && size != 2 && size != 4) throw UsageError("--size must be 1, 2 or 4");
}

// ---- Commands ----

// How a halt after running looks to the user: where, and when a fault stopped the core, which.
constexpr uint32_t csr_fof = 1u << 27;  // fault on fault: an exception the core could not take

// Names a ColdFire exception by its vector number. Vectors 32 to 47 belong to the sixteen TRAP
// instructions; any other unnamed vector reads as "exception".
const char *exception_name(uint32_t vector) {
    switch (vector) {
    case 2: return "access error";
    case 3: return "address error";
    case 4: return "illegal instruction";
    case 5: return "divide by zero";
    case 8: return "privilege violation";
    case 9: return "trace";
    case 10: return "unimplemented line-A opcode";
    case 11: return "unimplemented line-F opcode";
    case 12: return "debug interrupt";
    case 14: return "format error";
    default: return vector >= 32 && vector < 48 ? "TRAP" : "exception";
    }
}

// The core has halted after running: says where, or, when a fault halted it, says which one and
// fails.
void report_halt(Session &s, const char *verb = "Halted") {
    auto &t = s.target();
    // CSR is read first because its fault-on-fault bit decides between a plain halt report and a
    // failure.
    const uint32_t csr = t.csr();
    const uint32_t pc = get_pc_value();
    if (csr & csr_fof) {
        // The frame of the last exception the core took lies at the top of its stack.
        const uint32_t sp = get_add_reg(7);
        // In the ColdFire exception frame at A7, the first long word holds the format and the
        // vector, and the second holds the PC of the exception.
        const uint32_t format = read_data_long(sp);
        // The bus error state is sampled after each of the two reads. The detail about the last
        // exception is added only when both reads got through; otherwise the message ends after
        // the CSR.
        const bool frame_ok = !buss_error_value();
        const uint32_t frame_pc = read_data_long(sp + 4);
        // The vector lies in bits 18 to 25 of the first long word. For example, 0x40100000 >> 18
        // is 0x1004, and & 0xFF leaves 4, an illegal instruction.
        const uint32_t vector = (format >> 18) & 0xFF;
        std::string last = frame_ok && !buss_error_value()
                               ? fmt::format("; the last exception taken: {} (vector {}) at PC {:08X}",
                                             exception_name(vector), vector, frame_pc)
                               : std::string();
        // The result is set before the throw, so JSON output still carries the PC, the CSR and the
        // fault although the command fails.
        s.out().result() = {{"state", "halted"}, {"pc", pc}, {"csr", csr}, {"fault", "fault on fault"}};
        throw CliError(fmt::format("the core stopped on a fault at PC {:08X}: fault on fault, CSR 0x{:08X}{}",
                                   pc, csr, last));
    }
    // `verb` lets run-to say "Reached" where go says "Halted".
    s.out().line("{} at PC {:08X}", verb, pc);
    s.out().result() = {{"state", "halted"}, {"pc", pc}, {"csr", csr}};
}

// Waits for the core to halt after it was started; fails, leaving it running, when it does not.
void wait_for_halt(Session &s, uint32_t wait_ms) {
    // run_until_halted returns false when the wait runs out. The result then records the running
    // state before the error is thrown.
    if (!s.target().run_until_halted(wait_ms)) {
        s.out().result() = {{"state", "running"}};
        throw CliError(fmt::format("the core still runs after {} ms", wait_ms));
    }
    report_halt(s);
}

void ports_command(Session &s) {
    auto &out = s.out();
    auto ports = list_ports();
    Json list = Json::array();
    // Columns: kind and index, the port's number, its short descriptor (the name it is saved by),
    // its long descriptor.
    std::size_t label_width = 8, short_width = 4;
    for (const auto &p : ports) {
        label_width = std::max(label_width, fmt::formatted_size("{}:{}", p.kind_name, p.index));
        short_width = std::max(short_width, printable(p.short_name).size());
    }
    for (const auto &p : ports) {
        // The descriptors carry what devices say of themselves (a programmer's name from the network).
        out.line("{:<{}} {:>3}  {:<{}}  {}", fmt::format("{}:{}", p.kind_name, p.index), label_width, p.number,
                 printable(p.short_name), short_width, printable(p.description));
        list.push_back({{"port", port_handle(p)}, {"kind", p.kind}, {"kind_name", p.kind_name}, {"index", p.index},
                        {"number", p.number}, {"description", p.description}, {"short", p.short_name}});
    }
    // The note appears only when nothing was found; the result still gets an empty array.
    if (ports.empty()) out.note("No interface found. Try --sim to use the simulated ones.");
    out.result()["ports"] = list;
}

void discover_command(Session &s) {
    auto &out = s.out();
    Json list = Json::array();
    // Prints one line per device that answered; the model is added in parentheses only when the
    // device reports one.
    for (const auto &d : network_devices()) {
        out.line("{:<10} {:<15}  {}{}", d.trace_pod ? "trace-pod" : "programmer", printable(d.address),
                 printable(d.name), d.model.empty() ? "" : fmt::format("  ({})", printable(d.model)));
        list.push_back({{"kind", d.trace_pod ? "trace-pod" : "programmer"}, {"address", d.address}, {"name", d.name},
                        {"model", d.model}, {"port", fmt::format("{}:{}", d.port.kind_name, d.port.index)},
                        {"number", d.port.number}});
    }
    // The hint about the simulator's server is added only with --sim.
    if (list.empty())
        out.note("No programmer or trace pod answered on the network{}.",
                 s.options().sim ? " (start 'cfbdm-sim serve' for the simulated ones)" : "");
    out.result()["devices"] = list;
}

void connect_command(Session &s, bool save) {
    // Session::connect does the connection and identification. The PC is read afterwards, so the
    // line shows where the halted core stands.
    const auto device = s.connect();
    auto &t = s.target();
    const auto pc = get_pc_value();
    s.out().line("Connected through {}", printable(t.port().description));
    s.out().line("Device: {}", device);
    s.out().line("Halted at PC {:08X}", pc);
    s.out().result() = {{"port", t.port().description}, {"device", device}, {"pc", pc}};
    // Without --save nothing is written to the settings.
    if (!save) return;
    // keep_settings comes before the save, and the note and the result then name the settings file
    // that was written.
    keep_settings();
    save_connection_information_to_ini();
    s.out().note("Saved {} as the connection of later runs without --port (in {})", t.port().description,
                 settings_file());
    s.out().result()["saved"] = settings_file();
}

void info_command(Session &s) {
    auto &t = s.target();
    auto &out = s.out();
    // Read where 'cfbdm firmware' reads it: the interface's reset (not the target's) gives it.
    const auto firmware = interface_firmware(t);
    // The state is read before identify runs. identify's answer then separates a running core that
    // halts from one that does not, giving the three state texts below.
    const bool was_halted = t.halted();
    const bool halts = t.identify();
    const auto device = t.device_name();
    const uint32_t csr = read_debug_module(0);
    // The HRL field is bits 20 to 23 of the debug module's CSR. For example, 0x01200000 >> 20 is
    // 0x12, and & 0xF leaves 2.
    const uint32_t hrl = (csr >> 20) & 0xF;
    t.check_answers();  // as for state: the values above are the target's, or this is an error
    const auto map = typical_memory_map(device);
    const char *state = was_halted ? "halted" : halts ? "running" : "running (it does not halt)";

    out.line("Interface: {}", printable(t.port().description));
    out.line("Firmware:  {}", !firmware ? std::string("none (driven by the host)")
                                        : firmware_text(*firmware));
    out.line("Device:    {}", device);
    out.line("Core:      ColdFire V{}, debug module revision level {}", core_version_of(device), hrl);
    out.line("State:     {}", state);
    Json regions = Json::array();
    // The header line is printed only for devices that have a known memory map.
    if (!map.empty()) out.line("Memory map (as the device's evaluation boards have it):");
    for (const auto &r : map) {
        // The end address is base + size - 1 in 32 bits, so a region ending at 0xFFFFFFFF shows
        // that address. Regions that take writes get no suffix; the others get one of two
        // suffixes, depending on whether flash parts are known for the device.
        out.line("  {:08X}-{:08X}  {}{}", r.base, static_cast<uint32_t>(r.base + r.size - 1), r.name,
                 r.takes_writes                      ? ""
                 : flash::parts_of(device).empty() ? " (does not take BDM writes)"
                                                   : " ('cfbdm load' programs it; 'cfbdm flash info' shows it)");
        regions.push_back({{"name", r.name}, {"base", r.base}, {"size", r.size}, {"takes_writes", r.takes_writes}});
    }
    // When the interface has no firmware, the JSON records it as 0.
    out.result() = {{"interface", t.port().description}, {"firmware", firmware.value_or(0)}, {"device", device},
                    {"core", core_version_of(device)}, {"hrl", hrl}, {"state", state}, {"memory", regions}};
}

void state_command(Session &s) {
    auto &t = s.target();
    // Starts at 1 so that, if get_target_state leaves the value untouched, state_name reports "not
    // responding".
    int32_t state = 1;
    get_target_state(&state);
    // A cable without a target shows "halted" on its line, and a pod whose target has no power
    // "running": the debug module says otherwise.
    if (state == 2 || state == 3) {
        // Only the running and halted claims are checked: check_answers fails the command when the
        // debug module did not answer this read.
        read_debug_module(0);
        t.check_answers();
    }
    s.out().line("{}", state_name(state));
    s.out().result() = {{"state", state_name(state)}};
}

void halt_command(Session &s) {
    // halt() stops the core, and the PC is read after it.
    s.target().halt();
    const auto pc = get_pc_value();
    s.out().line("Halted at PC {:08X}", pc);
    s.out().result() = {{"state", "halted"}, {"pc", pc}};
}

void reset_command(Session &s, bool halt) {
    auto &t = s.target();
    if (halt) {
        // With --halt, connect leaves the core halted in background mode, and the PC and device of
        // that reset are shown.
        const auto device = t.connect();
        const auto pc = get_pc_value();
        s.out().line("Reset; halted at PC {:08X} ({})", pc, device);
        s.out().result() = {{"state", "halted"}, {"pc", pc}, {"device", device}};
        return;
    }
    t.connect();
    // The PC is read before resume, so the line shows the reset PC the core starts running from.
    const auto pc = get_pc_value();
    resume();
    s.out().line("Reset; running from PC {:08X}", pc);
    s.out().result() = {{"state", "running"}, {"pc", pc}};
}

void go_command(Session &s, std::optional<uint32_t> address, std::optional<uint32_t> wait_ms) {
    auto &t = s.target();
    // Given an address, the core starts there, since that argument sets PC; otherwise it continues
    // from where it stands.
    t.go(address);
    // Without --wait the command returns at once and leaves the core running.
    if (!wait_ms) {
        if (address) s.out().line("Running from {:08X}", *address);
        else s.out().line("Running");
        s.out().result() = {{"state", "running"}};
        return;
    }
    wait_for_halt(s, *wait_ms);
}

void run_to_command(Session &s, uint32_t address, uint32_t wait_ms) {
    auto &t = s.target();
    // run_to needs a halted core to set up its breakpoint, so a running core is halted first.
    if (!t.halted()) t.halt();
    const auto how = run_to(t, address, wait_ms);
    // When the address was not reached, the core is still halted at how.pc. The result records
    // that and the kind of breakpoint before the error.
    if (!how.reached) {
        s.out().result() = {{"state", "halted"}, {"pc", how.pc}, {"breakpoint", how.kind}};
        throw CliError(fmt::format("the core did not reach {:08X} within {} ms; it is halted at PC {:08X}",
                                   address, wait_ms, how.pc));
    }
    if (s.out().verbose()) s.out().note("Stopped by a {}", how.kind);
    // report_halt can still fail here when the core stopped on a fault-on-fault.
    report_halt(s, "Reached");
    // The breakpoint kind is added after report_halt has replaced the result.
    s.out().result()["breakpoint"] = how.kind;
}

void step_command(Session &s, uint32_t count, bool may_halt) {
    auto &t = s.target();
    // Fails unless the core is halted, or may_halt (--halt) lets it halt a running core first.
    t.require_halted(may_halt, "stepping");
    // After each step the core is known to halt at once: CSR tells that in one command, where
    // the cable's halted line is sampled three times, 100 us apart.
    uint8_t by_debug_module = 0, on = 1;
    // The first call reads the present setting into by_debug_module; the second switches the
    // feature on for the steps.
    special_features(0x40000002, 0, &by_debug_module);
    special_features(0x40000002, 1, &on);
    // Restore writes the saved setting back when the function leaves, including when a step
    // throws.
    struct Restore {
        uint8_t value;
        ~Restore() { special_features(0x40000002, 1, &value); }
    } restore{by_debug_module};
    const bool json = s.out().json();
    Json steps = Json::array();
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        // step() returns the new PC; the word read there is the first word of the next
        // instruction.
        const uint32_t pc = t.step();
        const uint16_t word = read_data_word(pc);
        // JSON mode collects one entry per step, and text mode builds one line per step instead.
        if (json) steps.push_back({{"pc", pc}, {"instruction", word}});
        else fmt::format_to(std::back_inserter(text), "PC {:08X}  {:04X}\n", pc, word);
        if (text.size() > 64 * 1024) s.out().text(text);
    }
    s.out().text(text);
    // In text mode `steps` stays an empty array.
    s.out().result() = {{"steps", steps}};
}

void regs_command(Session &s, bool may_halt) {
    auto &t = s.target();
    t.require_halted(may_halt, "reading the registers");
    // The registers are read once and used for both the text and the JSON output.
    const auto r = t.registers();
    print_registers(s.out(), r);
    s.out().result() = registers_json(r);
}

void reg_command(Session &s, const std::string &name, const std::optional<std::string> &value, bool may_halt) {
    auto &t = s.target();
    // register_number turns a name such as D0, PC, cr:N or dm:N into the number used for access.
    // Numbers from 0x20000000 up skip the halted check below.
    const uint32_t number = register_number(name);
    // The debug module answers while the core runs; the core's own registers do not.
    if (number < 0x20000000) t.require_halted(may_halt, "register access");
    // A given value is written first; the line then shows the value read back, not the one given.
    if (value) t.set_register(number, parse_number(*value, "value"));
    const uint32_t read_back = t.get_register(number);
    s.out().line("{} {:08X}", name, read_back);
    s.out().result() = {{"register", name}, {"value", read_back}};
}

void mem_read_command(Session &s, const std::string &address_text, const std::string &count_text,
                      uint32_t size) {
    check_size(size);
    const uint32_t address = parse_number(address_text, "address");
    // The count is limited to 16 MiB for a dump.
    const uint32_t count = parse_number(count_text, "count", 16 * 1024 * 1024);
    // The range is checked before the target is touched.
    check_range(address, count);
    std::vector<uint8_t> errors;
    // `errors` gets one flag per byte, nonzero where that byte's read failed.
    const auto data = s.target().read(address, count, size, &errors);
    print_hex_dump(s.out(), address, data, errors, size);
    Json bad = Json::array();
    // Each failing byte's address is listed. For example, a bus error on bytes 4 to 7 of a read
    // from 0x1000 lists 0x1004 through 0x1007.
    for (std::size_t i = 0; i < errors.size(); ++i)
        if (errors[i]) bad.push_back(address + i);
    s.out().result() = {{"address", address}, {"size", size}, {"data", data}, {"errors", bad}};
    // The dump is printed and the result is set before the throw, so the bytes around a bus error
    // stay visible; the message names only the first bad address.
    if (!bad.empty()) {
        throw CliError(fmt::format("bus error reading 0x{:08X}", bad.front().get<uint32_t>()));
    }
}

void mem_write_command(Session &s, const std::string &address_text, const std::vector<std::string> &values,
                       uint32_t size) {
    check_size(size);
    const uint32_t address = parse_number(address_text, "address");
    // to_bytes both parses the values and checks their range for the size.
    const auto bytes = to_bytes(values, size);
    // The range counts bytes, not values; for example, three size-2 values cover 6 bytes.
    check_range(address, bytes.size());
    s.target().write(address, bytes, size);
    s.out().note("Wrote {} bytes at {:08X}", bytes.size(), address);
    s.out().result() = {{"address", address}, {"bytes", bytes.size()}};
}

// The bytes per target transfer in fill, save and verify. The progress bar moves once per piece.
constexpr uint32_t transfer_piece = 64 * 1024;

void mem_fill_command(Session &s, const std::string &address_text, const std::string &count_text,
                      const std::string &value_text, uint32_t size) {
    check_size(size);
    const uint32_t address = parse_number(address_text, "address");
    // The fill count is limited to 64 MiB.
    const uint32_t count = parse_number(count_text, "count", 64 * 1024 * 1024);
    // For example, a count of 6 with --size 4 is refused.
    if (count % size != 0) throw UsageError(fmt::format("count must be a multiple of {}", size));
    check_range(address, count);
    const auto pattern = to_bytes({value_text}, size);
    // One buffer of at most 64 KiB holds the pattern repeated. 64 KiB is a multiple of 1, 2 and 4,
    // so each piece starts on a pattern boundary. The shortened last piece is a prefix of the same
    // pattern: a count of 0x18000 writes 0x10000 bytes, then 0x8000.
    std::vector<uint8_t> piece(std::min(count, transfer_piece));
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = pattern[i % size];
    {
        // The braces end the hold and the progress bar before the note is printed.
        HeldForTransfer held(s.target(), "fill");
        ProgressBar bar(s.out(), fmt::format("while filling {} bytes at 0x{:08X}", count, address));
        // `done` counts bytes written so far; a count of 0 writes nothing and still reports.
        for (uint32_t done = 0; done < count; done += transfer_piece) {
            const uint32_t n = std::min(transfer_piece, count - done);
            piece.resize(n);
            s.target().write(address + done, piece, size);
            bar.update(done + n, count);
        }
    }
    s.out().note("Filled {} bytes at {:08X}", count, address);
    s.out().result() = {{"address", address}, {"bytes", count}};
}

void mem_save_command(Session &s, const std::string &address_text, const std::string &count_text,
                      const std::string &file) {
    const uint32_t address = parse_number(address_text, "address");
    // There is no --size here: every read below uses 4-byte accesses.
    const uint32_t count = parse_number(count_text, "count", 64 * 1024 * 1024);
    check_range(address, count);
    // The file is opened and truncated before the target is touched, so a count of 0 leaves an
    // empty file.
    std::FILE *f = std::fopen(file.c_str(), "wb");
    if (!f) throw CliError(fmt::format("{}: {}", file, std::strerror(errno)));
    // `fail` closes the file and builds the error. The caller passes errno as the argument,
    // evaluated before fclose can change it.
    auto fail = [&](int error) {
        std::fclose(f);
        return CliError(fmt::format("{}: cannot write: {}", file, std::strerror(error)));
    };
    {
        HeldForTransfer held(s.target(), "save");
        ProgressBar bar(s.out(), fmt::format("while saving to {}", file));
        for (uint32_t done = 0; done < count; done += transfer_piece) {
            const uint32_t n = std::min(transfer_piece, count - done);
            std::vector<uint8_t> data;
            // A failed read closes the file and rethrows the same exception; what was written so
            // far stays in the file.
            try {
                data = s.target().read(address + done, n, 4);
            } catch (...) {
                std::fclose(f);
                throw;
            }
            if (std::fwrite(data.data(), 1, data.size(), f) != data.size()) throw fail(errno);
            bar.update(done + n, count);
        }
    }
    // Buffered data can fail only at the flush, so the flush and the stream's error flag are
    // checked before the close.
    if (std::fflush(f) != 0 || std::ferror(f)) throw fail(errno);
    if (std::fclose(f) != 0) throw CliError(fmt::format("{}: cannot write: {}", file, std::strerror(errno)));
    s.out().note("Saved {} bytes from {:08X} to {}", count, address, file);
    s.out().result() = {{"address", address}, {"bytes", count}, {"file", file}};
}

// Holds the bytes compared, how many differ, and the first differing address, which is set exactly
// when `differing` is nonzero.
struct Comparison {
    uint64_t compared = 0, differing = 0;
    std::optional<uint32_t> first;
};

// Compares the target's memory with what the segments put there (each `offset` further on).
Comparison compare_memory(Session &s, const std::vector<Segment> &segments, uint32_t offset) {
    Comparison c;
    uint64_t total = 0;
    // The total of all segments drives the progress bar.
    for (const auto &segment : segments) total += segment.bytes.size();
    HeldForTransfer held(s.target(), "verify");
    ProgressBar bar(s.out(), "while comparing the memory");
    for (const auto &segment : segments) {
        for (std::size_t at = 0; at < segment.bytes.size(); at += transfer_piece) {
            const auto n = static_cast<uint32_t>(std::min<std::size_t>(transfer_piece, segment.bytes.size() - at));
            // The target address is the segment's address plus the offset plus the position, in 32
            // bits. For a segment at 0x1000 with offset 0x20000, the second piece starts at
            // 0x31000.
            const uint32_t where = segment.address + offset + static_cast<uint32_t>(at);
            std::vector<uint8_t> errors;
            const auto data = s.target().read(where, n, 4, &errors);
            for (uint32_t i = 0; i < n; ++i) {
                // A byte counts as differing when its value differs or its read flagged an error,
                // even if the value matches.
                if (data[i] == segment.bytes[at + i] && !errors[i]) continue;
                ++c.differing;
                if (!c.first) c.first = where + i;
            }
            c.compared += n;
            bar.update(c.compared, total);
        }
    }
    return c;
}

// Fails naming the first address that differs, and the memory there when it does not take writes.
void fail_on_difference(Session &s, const Comparison &c, const std::string &file, const char *what) {
    // Returns quietly when nothing differs; otherwise `first` is set.
    if (!c.differing) return;
    std::string region;
    for (const auto &r : typical_memory_map(s.target().device_name())) {
        // Skips regions that do not hold the first address, and regions that take writes. The
        // bound test subtracts to stay within 32 bits. When several regions match, the last one
        // names the region.
        if (*c.first < r.base || *c.first - r.base >= r.size || r.takes_writes) continue;
        region = fmt::format("; {:08X} lies in {} ({:08X}-{:08X}), which does not take BDM writes",
                             *c.first, r.name, r.base, static_cast<uint32_t>(r.base + r.size - 1));
    }
    // For example: "verify failed: 3 of 4096 bytes differ from app.elf, the first at 0x00000100".
    throw CliError(fmt::format("{}: {} of {} bytes differ from {}, the first at 0x{:08X}{}", what, c.differing,
                               c.compared, file, *c.first, region));
}

void mem_verify_command(Session &s, const std::string &file, const std::optional<std::string> &address_text,
                        const std::string &offset_text) {
    const uint32_t offset = parse_number(offset_text, "offset");
    // Without --address the base is 0, because ELF and S-record images carry their own addresses.
    const uint32_t base = address_text ? parse_number(*address_text, "address") : 0;
    const auto format = detect_format(file);
    if (format == ImageFormat::binary && !address_text)
        throw UsageError(fmt::format("{} is a binary file: give its --address", file));
    // The image must fit from base + offset, where its bytes land in memory.
    check_image_fits(file, format, base + offset);
    // read_image places the segments at `base`, and compare_memory adds the offset.
    const auto c = compare_memory(s, read_image(file, base), offset);
    // The result is set before the failure check, so the counts reach the JSON output even on a
    // mismatch.
    s.out().result() = {{"file", file}, {"bytes", c.compared}, {"differing", c.differing}};
    fail_on_difference(s, c, file, "verify failed");
    s.out().line("{} bytes match {}", c.compared, file);
}

// Collects the load options from the command line; wait_ms is filled in when the callback runs.
struct LoadOptions {
    std::string file;
    std::optional<std::string> address;
    std::string offset = "0";
    bool run = false;
    bool no_verify = false;
    std::optional<uint32_t> wait_ms;
    FlashOptions flash;
};

// Starts a loaded program (at `pc`, or where the core stands) and, with `wait_ms`, waits for it
// to halt; the load's result stays in the output.
void start_loaded(Session &s, std::optional<uint32_t> pc, std::optional<uint32_t> wait_ms) {
    auto &t = s.target();
    // A copy of the load's result is taken before go and the wait replace it.
    const Json loaded = s.out().result();
    // The start PC is read before go, so the line shows where the program starts even when no pc
    // is given.
    const uint32_t from = pc ? *pc : get_pc_value();
    t.go(pc);
    if (!wait_ms) {
        s.out().line("Running from {:08X}", from);
        s.out().result() = loaded;
        s.out().result()["state"] = "running";
        return;
    }
    wait_for_halt(s, *wait_ms);
    // After a halt, the halt's fields are merged over the load's fields, so "state" and "pc" sit
    // beside "bytes" and "entry".
    auto halted = s.out().result();
    s.out().result() = loaded;
    s.out().result().update(halted);
}

void load_command(Session &s, const LoadOptions &o) {
    auto &t = s.target();
    const auto format = detect_format(o.file);
    // Intel HEX files are refused before anything is parsed or loaded.
    if (format == ImageFormat::intel_hex) throw intel_hex_refused(o.file);
    uint32_t offset = parse_number(o.offset, "offset");
    std::optional<uint32_t> address;
    if (o.address) address = parse_number(*o.address, "address");
    if (address && format != ImageFormat::binary) {
        // The library's S-record loader takes its address as an offset to the records' own.
        offset += *address;
        // For example, --offset 0x100 with --address 0x1000 on an S-record file makes the offset
        // 0x1100.
        s.out().note("--address on {} file is an offset: 0x{:08X} is added to every address in it",
                     format == ImageFormat::elf ? "an ELF" : "an S-record", *address);
        address.reset();
    }
    // Checked after the conversion above, so only binary files need --address.
    if (format == ImageFormat::binary && !address)
        throw UsageError(fmt::format("{} is a binary file: give its --address", o.file));
    // A binary image starts at its load address, and other formats at their own entry point. The
    // offset is then added: a binary at 0x20000000 with --offset 0x100 has its entry at
    // 0x20000100.
    std::optional<uint32_t> entry = format == ImageFormat::binary ? std::optional<uint32_t>(*address) : image_entry(o.file);
    if (entry) *entry += offset;
    {
        // An image in flash is programmed; one linked for flash runs from the reset vector.
        const FlashLoad in_flash{o.file, format == ImageFormat::binary ? address : std::nullopt, offset, o.run,
                                 o.no_verify, o.flash};
        // load_through_flash returns true when it took the whole load. That path then starts the
        // program from where the core stands, not from `entry`.
        if (load_through_flash(s, in_flash)) {
            if (o.run) start_loaded(s, std::nullopt, o.wait_ms);
            return;
        }
    }
    // This check comes after the flash path, which runs the program without an entry point.
    if (o.run && !entry) throw CliError(fmt::format("{} names no entry point to run from", o.file));
    LoadResult result;
    {
        // The core is halted for the load; it runs again afterwards only if it ran before and
        // is not to run the new program.
        std::optional<HeldForTransfer> held;
        // With --run the core is halted without a hold, so it stays halted until start_loaded
        // starts the new program. Without --run, the hold covers only the load.
        if (o.run) {
            if (!t.halted()) t.halt();
        } else {
            held.emplace(t, "load");
        }
        ProgressBar bar(s.out(), fmt::format("while loading {}", o.file));
        // The loader reports its progress through this callback to the bar.
        result = load_image(o.file, address, offset, [&](uint64_t done, uint64_t total) { bar.update(done, total); });
    }
    // The result is replaced by the load's figures; the entry and verification fields are added to
    // it below.
    s.out().result() = {{"file", o.file}, {"bytes", result.bytes}, {"seconds", result.seconds}};
    if (entry) s.out().result()["entry"] = *entry;
    // Said once it is known to have taken: a load that did not take is only the error.
    std::optional<Comparison> verified;
    if (!o.no_verify) {
        // The image is read back with the same base and offset the load used, so each byte is
        // compared where it was written.
        verified = compare_memory(s, read_image(o.file, address.value_or(0)), offset);
        s.out().result()["verified"] = verified->differing == 0;
        // Fails on a mismatch; the result already records verified as false.
        fail_on_difference(s, *verified, o.file, "the load did not take");
    }
    // The simulated world is checked before the success lines, so a lost world never reads as a
    // finished load.
    s.check_world();
    // The rate is in KiB/s, and a zero duration gives 0 instead of a division by zero. For
    // example, 65536 bytes in 0.5 s give 128.0 KiB/s.
    const double rate = result.seconds > 0 ? static_cast<double>(result.bytes) / result.seconds / 1024 : 0;
    s.out().line("Loaded {} bytes from {} in {:.2f} s ({:.1f} KiB/s)", result.bytes, o.file, result.seconds, rate);
    if (entry) s.out().line("Entry point {:08X}", *entry);
    if (verified) s.out().note("Verified {} bytes", verified->compared);
    if (!o.run) return;
    // `entry` is set here, because --run without an entry point failed earlier.
    start_loaded(s, *entry, o.wait_ms);
}

void trace_decode_command(Session &s, const std::string &file) {
    // Each decoded line is printed, and the same lines form the JSON result.
    const auto lines = cfbdm::read_trace_file(file);
    for (const auto &l : lines) s.out().line("{}", l);
    s.out().result() = {{"lines", lines}};
}

// Splits a shell line into words as a POSIX shell does: blanks separate, quotes group, a
// backslash takes the next character as it is.
std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Inside quotes, the matching quote closes them. Within double quotes a backslash takes
        // the next character; within single quotes everything is literal.
        if (quote) {
            if (c == quote) quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < line.size()) word += line[++i];
            else word += c;
        } else if (c == '\'' || c == '"') {
            // An opening quote starts a word even when nothing follows it, so '' yields one empty
            // word.
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            // Outside quotes, a backslash takes the next character as it is. A backslash at the
            // very end falls to the last branch and stays in the word.
            word += line[++i];
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            // A blank or tab ends the current word, if one is open.
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '#' && !in_word) {
            // '#' starts a comment only where no word is open, so a#b stays one word.
            break;
        } else {
            word += c;
            in_word = true;
        }
    }
    // For example, mem write 0x100 "12 throws here.
    if (quote) throw UsageError("unterminated quote");
    // For example, a"b c"d yields the single word "ab cd".
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace

// The port the library takes for its saved connection. It resolves that when it loads its
// settings (the name first, as it finds a pod that moved to another USB index; a kind's base as its
// first port), and saving them back names the port it took. Saving closes a USB connection: with one
// open, `reopen` has the load export open it again (which resets into background mode once more).
static std::optional<PortInfo> library_saved_port(bool reopen = false) {
    // Saving first lets the library record the port it resolved; the reload follows only with
    // `reopen`.
    save_connection_information_to_ini();
    if (reopen) load_connection_information_from_ini();
    const auto saved = read_saved_connection();
    // Nothing is returned when no port is saved or it was not kept.
    if (!saved.port || !saved.kept) return std::nullopt;
    try {
        // The port is looked up by its number. A lookup error, or a port without a short name,
        // counts as no saved port.
        auto p = find_port(std::to_string(*saved.port));
        if (!p.short_name.empty()) return p;
    } catch (const CliError &) {
    }
    return std::nullopt;
}

void Session::check_world() const {
    // Checked only with --sim; otherwise nothing is checked.
    if (options_.sim && cfbdm::sim::remote::world_went_away())
        throw CliError("the simulated world went away while the command ran ('cfbdm-sim stop --force'?): what it "
                       "did there is lost; the next --sim command starts a fresh world");
}

// Builds the per-port key for the tool note; prepare_target looks it up to explain a silent
// target.
std::string power_off_note(const PortInfo &port) { return "power_off:" + port_handle(port); }

void Session::prepare_target() {
    // Explains a target that does not answer. Refusals of the simulated interface come first, then
    // a power-off note for the port; an empty string gives no explanation.
    explain_silence_with([](const PortInfo &port) -> std::string {
        // Another process holds the simulated interface until it ends.
        if (const auto refused = cfbdm::sim::remote::refusals(); !refused.empty())
            return fmt::format("{}; try again when that process has ended", fmt::join(refused, "; "));
        if (tool_note(power_off_note(port)).empty()) return {};
        return fmt::format("the target's power is off ('{}' switched it off; '{}' switches it on)",
                           command_text("power off"), command_text("power on"));
    });
    // The index of the --device name is passed to the library before the target is made.
    if (!options_.device.empty()) {
        auto index = static_cast<uint8_t>(device_index_of(options_.device));
        special_features(0x40000013, 1, &index);
    }
    // Each call makes a fresh Target, replacing any earlier one.
    target_.emplace();
    // The target's notices are shown only in verbose mode.
    target_->set_notify([this](const std::string &text) {
        if (out_.verbose()) out_.note("{}", text);
    });
}

Target &Session::target() {
    // The first call opens the target, and later calls return the same one.
    if (target_) return *target_;
    PortInfo port;
    // The port is taken from --port first, then from the library's saved connection, then as the
    // first port listed.
    if (!options_.port.empty()) {
        port = find_port(options_.port, trace_pod_);
    } else if (auto saved = library_saved_port()) {
        port = *saved;
    } else {
        auto ports = list_ports();
        if (ports.empty()) throw CliError("no interface found (use --sim to try the simulated one)");
        port = ports.front();
    }
    prepare_target();
    target_->open(port);
    // The shift speed is set after the open, on the opened port.
    if (options_.speed) set_bdm_shift_speed(*options_.speed);
    if (out_.verbose()) out_.note("Opened {}", printable(port.description));
    return *target_;
}

// Without --port the library connects as for a host that leaves the connection to it: the saved
// port, the interface reset, the core forced into background mode and a register round trip (and,
// on a display, its connection dialog when that fails). A saved port that is not here now leaves
// the first port found, connected by the tool itself.
// --device takes the target to be that device instead of identifying it. A target whose own
// identification names another core gets a warning: caches, registers and memory differ.
void Session::check_forced_device() {
    // Does nothing without --device, or when output is quiet.
    if (options_.device.empty() || options_.output.quiet) return;
    uint32_t forced = 0;  // read as 32 bits, set as a byte
    special_features(0x40000013, 0, &forced);
    // `wanted` is the low byte of the forced setting; `automatic` is 0.
    uint8_t wanted = static_cast<uint8_t>(forced), automatic = 0;
    // The forced choice is set to 0 so that force_background_mode identifies the target by itself.
    special_features(0x40000013, 1, &automatic);
    const bool identified = force_background_mode();
    uint32_t found = 29;  // not identified
    // If the library identified nothing, the 29 set above stays.
    special_features(0x40000012, 0, &found);
    // The forced device is set back before connect, so the session goes on as --device says.
    special_features(0x40000013, 1, &wanted);
    target_->connect();
    const auto names = device_names();
    // Returns without a warning when identification failed or either index lies outside
    // device_names.
    if (!identified || found == 29 || found >= names.size() || wanted >= names.size()) return;
    const int forced_core = core_version(wanted), target_core = core_version(found);
    // Warns only when the core versions differ; a different device with the same core passes
    // silently.
    if (forced_core != target_core)
        fmt::print(stderr, "cfbdm: warning: --device {} takes a V{} core, but the target identifies as {} (a V{} "
                           "core); the tool treats it as {} all the same\n",
                   options_.device, forced_core, names[found], target_core, names[wanted]);
}

std::string Session::connect() {
    // With a target already open, or with --port, the tool connects by itself.
    if (target_ || !options_.port.empty()) {
        target().connect();
        check_forced_device();
        return target_->device_name();
    }
    const auto saved = library_saved_port();
    // With no saved port, target() opens the first port listed.
    if (!saved) {
        target().connect();
        check_forced_device();
        return target_->device_name();
    }
    // With a saved port, the library's debugger-driven setup makes the connection instead of the
    // tool.
    prepare_target();
    if (options_.speed) set_bdm_shift_speed(*options_.speed);
    int32_t code = 0;
    if (!setup_connection_debuggerdriven(&code)) {
        // The target is dropped on failure, so a later call to target() opens afresh.
        target_.reset();
        throw CliError(fmt::format("no target answers on {}, the saved connection (choose another with '{}' "
                                   "or --port)", saved->description, command_text("dialog")));
    }
    PortInfo port = *saved;
    // The user may have chosen another port in the connection dialog.
    const char *display = std::getenv("DISPLAY");
    // A connection dialog can only have run with a display. The saved port is then reloaded with
    // `reopen`, and the port now saved is used.
    if (display && *display)
        if (auto now = library_saved_port(true)) port = *now;
    // The target takes over the port the library connected.
    target_->adopt(port);
    if (out_.verbose()) out_.note("Connected through the saved connection, {}", printable(port.description));
    check_forced_device();
    return target_->device_name();
}

void report_failure(const OutputOptions &output, const std::string &message, int status) {
    // A temporary Output built from the output options reports the failure.
    Output(output).fail(message, status);
}

std::optional<std::string> unknown_command(const CLI::App &app, const std::vector<std::string> &args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto &a = args[i];
        if (a.starts_with("-")) {
            // An option written with '=' carries its own value; otherwise the next word is its
            // value when the option expects one, and it is skipped.
            const auto *option = a.find('=') == std::string::npos ? app.get_option_no_throw(a) : nullptr;
            if (option && option->get_items_expected_min() > 0) ++i;  // its value
            continue;
        }
        std::vector<std::string> names;
        // Collects the names of every subcommand.
        for (const auto *sub : app.get_subcommands([](const CLI::App *) { return true; }))
            names.push_back(sub->get_name());
        // Only the first word that is not an option is checked; a known command name means nothing
        // is wrong.
        if (std::find(names.begin(), names.end(), a) != names.end()) return std::nullopt;
        // The words users of other probe tools type first.
        static const std::map<std::string, std::string> elsewhere = {
            {"list", "ports"}, {"read", "mem read"}, {"write", "mem write"}, {"download", "load"},
            {"attach", "info"}, {"resume", "go"},
        };
        std::string hint;
        // For example, "read" gets "did you mean 'mem read'?"; a word not in this table gets the
        // closest command name, if any.
        if (auto it = elsewhere.find(a); it != elsewhere.end())
            hint = fmt::format(" (did you mean '{}'?{})", it->second,
                               a == "attach" ? " It shows the target without a reset; 'connect' resets it" : "");
        else if (auto near = closest_match(a, names))
            hint = fmt::format(" (did you mean '{}'?)", *near);
        return fmt::format("unknown command '{}'{}", a, hint);
    }
    return std::nullopt;
}

int parse_error_status(CLI::App &app, const CLI::ParseError &e, const std::vector<std::string> &args,
                       const OutputOptions &output) {
    // Help and the version are asked for, not failures.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    std::string message = e.what();
    // The unknown-command message takes precedence over CLI11's own text.
    if (auto unknown = unknown_command(app, args)) {
        message = *unknown;
    } else if (dynamic_cast<const CLI::RequiredError *>(&e)) {
        // Name the command and what it needs, as its --help does.
        const CLI::App *command = &app;
        std::string path;
        // Descends through the parsed subcommands to the deepest one, building a path such as "mem
        // read".
        for (bool deeper = true; deeper;) {
            deeper = false;
            for (const auto *sub : command->get_subcommands())
                if (sub->parsed()) {
                    command = sub;
                    path += (path.empty() ? "" : " ") + sub->get_name();
                    deeper = true;
                    break;
                }
        }
        // Names the first required positional that was not given; the root command is skipped
        // because its path is empty.
        for (const auto *option : command->get_options())
            if (option->get_required() && option->count() == 0 && option->get_positional() && !path.empty()) {
                const std::string &about = option->get_description();
                message = fmt::format("'{}' needs {}; see '{} --help'", command_text(path),
                                      about.empty() ? option->get_name() : about, command_text(path));
                break;
            }
    }
    // Every parse error reports status 2.
    report_failure(output, message, 2);
    return 2;
}

void add_commands(CLI::App &app, const SessionSource &session, bool shell) {
    // check_world and finish run only when the body returns, because an exception skips them.
    auto run = [session](auto body) {
        return [session, body] {
            Session &s = session();
            body(s);
            s.check_world();
            s.out().finish();
        };
    };
    auto wait_option = [](CLI::App *command, std::shared_ptr<std::optional<uint32_t>> wait, const char *text) {
        // expected(0, 1) lets --wait appear without a value; default_str only shows the default in
        // help.
        command->add_option("--wait", *wait, text)->expected(0, 1)->default_str(std::to_string(run_timeout_ms));
    };
    // "--wait" alone waits the default time.
    auto wait_of = [](CLI::App *command, const std::optional<uint32_t> &wait) {
        // For example, "--wait" alone gives 5000 ms, "--wait 200" gives 200 ms, and no --wait
        // gives nullopt.
        if (command->count("--wait") && !wait) return std::optional<uint32_t>(run_timeout_ms);
        return wait;
    };

    add_firmware_command(app, session);
    add_flash_command(app, session);
    add_dialog_command(app, session);
    add_power_command(app, session);
    app.add_subcommand("ports", "List the ports and the interfaces found on them")
        ->callback(run([](Session &s) { ports_command(s); }));
    app.add_subcommand("discover", "List the programmers and trace pods that answer on the network")
        ->callback(run([](Session &s) { discover_command(s); }));
    {
        auto connect = app.add_subcommand("connect", "Reset the target into background mode and identify it");
        // Option storage sits in shared_ptrs held by the callbacks, because the callbacks run
        // after add_commands has returned.
        auto save = std::make_shared<bool>(false);
        connect->add_flag("--save", *save, "Keep this port as the connection of later runs without --port");
        connect->callback(run([save](Session &s) { connect_command(s, *save); }));
    }
    app.add_subcommand("info", "Show the interface, its firmware, the device, its core and memory (no reset)")
        ->callback(run([](Session &s) { info_command(s); }));
    app.add_subcommand("state", "Tell whether the core runs or is halted")
        ->callback(run([](Session &s) { state_command(s); }));
    app.add_subcommand("halt", "Halt the core")->callback(run([](Session &s) { halt_command(s); }));
    {
        auto reset = app.add_subcommand("reset", "Reset the target and let it run from its reset vector");
        auto halt = std::make_shared<bool>(false);
        reset->add_flag("--halt", *halt, "Keep it halted in background mode instead");
        reset->callback(run([halt](Session &s) { reset_command(s, *halt); }));
    }
    {
        auto go = app.add_subcommand("go", "Let the core run, from where it is or from ADDR");
        auto address = std::make_shared<std::optional<std::string>>();
        auto wait = std::make_shared<std::optional<uint32_t>>();
        go->add_option("address", *address, "Where to start (sets PC)");
        wait_option(go, wait, "Wait up to this many ms for the core to halt, and show where");
        go->callback(run([=](Session &s) {
            std::optional<uint32_t> at;
            // The address is parsed in the callback, so a bad number fails as a command error.
            if (*address) at = parse_number(**address, "address");
            go_command(s, at, wait_of(go, *wait));
        }));
    }
    {
        auto run_to = app.add_subcommand("run-to", "Run until the core reaches ADDR (a breakpoint for the run)");
        auto address = std::make_shared<std::string>();
        // run-to always waits, for 5000 ms unless --wait says otherwise.
        auto wait = std::make_shared<uint32_t>(run_timeout_ms);
        run_to->add_option("address", *address)->required();
        run_to->add_option("--wait", *wait, "Give up after this many ms (default 5000)");
        run_to->callback(run([=](Session &s) { run_to_command(s, parse_number(*address, "address"), *wait); }));
    }
    {
        auto step = app.add_subcommand("step", "Execute instructions one at a time");
        auto count = std::make_shared<uint32_t>(1);
        auto halt = std::make_shared<bool>(false);
        // The count must lie between 1 and 10,000,000.
        step->add_option("count", *count, "How many (default 1)")->check(CLI::Range(1u, 10000000u));
        step->add_flag("--halt", *halt, "Halt a running core first");
        step->callback(run([=](Session &s) { step_command(s, *count, *halt); }));
    }
    {
        auto regs = app.add_subcommand("regs", "Show the core registers (of a halted core)");
        auto halt = std::make_shared<bool>(false);
        regs->add_flag("--halt", *halt, "Halt a running core first");
        regs->callback(run([halt](Session &s) { regs_command(s, *halt); }));
    }
    {
        auto reg = app.add_subcommand("reg", "Show or set one register");
        auto name = std::make_shared<std::string>();
        auto value = std::make_shared<std::optional<std::string>>();
        auto halt = std::make_shared<bool>(false);
        reg->add_option("name", *name, "D0-D7, A0-A7, PC, SR, VBR, CSR, MBAR, cr:N, dm:N")->required();
        reg->add_option("value", *value, "New value");
        reg->add_flag("--halt", *halt, "Halt a running core first");
        reg->callback(run([=](Session &s) { reg_command(s, *name, *value, *halt); }));
    }

    auto mem = app.add_subcommand("mem", "Read and write target memory (a running core keeps running)");
    mem->require_subcommand(1);
    // One size value is shared by mem read, write and fill, default 4. In the shell each line
    // builds a new app, so a --size does not carry over to the next line.
    auto size = std::make_shared<uint32_t>(4);
    {
        auto read = mem->add_subcommand("read", "Show memory as a hex dump");
        auto address = std::make_shared<std::string>();
        // The dump covers 64 bytes unless a count is given.
        auto count = std::make_shared<std::string>("64");
        read->add_option("address", *address)->required();
        read->add_option("count", *count, "Bytes (default 64)");
        read->add_option("--size", *size, "Access size: 1, 2 or 4 (default 4)");
        read->callback(run([=](Session &s) { mem_read_command(s, *address, *count, *size); }));
    }
    {
        auto write = mem->add_subcommand("write", "Write values (each --size bytes, big-endian)");
        auto address = std::make_shared<std::string>();
        auto values = std::make_shared<std::vector<std::string>>();
        write->add_option("address", *address)->required();
        write->add_option("values", *values)->required();
        write->add_option("--size", *size, "Value size: 1, 2 or 4 (default 4)");
        write->callback(run([=](Session &s) { mem_write_command(s, *address, *values, *size); }));
    }
    {
        auto fill = mem->add_subcommand("fill", "Fill memory with a value");
        auto address = std::make_shared<std::string>(), count = std::make_shared<std::string>(),
             value = std::make_shared<std::string>();
        fill->add_option("address", *address)->required();
        fill->add_option("count", *count, "Bytes")->required();
        fill->add_option("value", *value)->required();
        fill->add_option("--size", *size, "Value size: 1, 2 or 4 (default 4)");
        fill->callback(run([=](Session &s) { mem_fill_command(s, *address, *count, *value, *size); }));
    }
    {
        auto save = mem->add_subcommand("save", "Save memory to a binary file");
        auto address = std::make_shared<std::string>(), count = std::make_shared<std::string>(),
             file = std::make_shared<std::string>();
        save->add_option("address", *address)->required();
        save->add_option("count", *count, "Bytes")->required();
        save->add_option("file", *file)->required();
        save->callback(run([=](Session &s) { mem_save_command(s, *address, *count, *file); }));
    }
    {
        auto verify = mem->add_subcommand("verify", "Compare memory with an ELF, S-record or binary file");
        auto file = std::make_shared<std::string>();
        auto address = std::make_shared<std::optional<std::string>>();
        auto offset = std::make_shared<std::string>("0");
        verify->add_option("file", *file)->required()->check(CLI::ExistingFile);
        verify->add_option("--address", *address, "Where a binary file lies");
        verify->add_option("--offset", *offset, "Added to the file's addresses");
        verify->callback(run([=](Session &s) { mem_verify_command(s, *file, *address, *offset); }));
    }

    // Makes "load" and "run". For "run", o->run is fixed to true and the --run flag is left out.
    auto add_load = [&](const char *name, const char *text, bool run_it) {
        auto load = app.add_subcommand(name, text);
        auto o = std::make_shared<LoadOptions>();
        auto wait = std::make_shared<std::optional<uint32_t>>();
        o->run = run_it;
        load->add_option("file", o->file)->required()->check(CLI::ExistingFile);
        load->add_option("--address", o->address,
                         "Where a binary file goes; for an S-record or ELF file, an offset to its addresses");
        load->add_option("--offset", o->offset, "Added to the file's addresses");
        load->add_flag("--no-verify", o->no_verify, "Do not read the memory back to compare (flash is always verified)");
        add_flash_options(load, o->flash, true);
        if (!run_it) load->add_flag("--run", o->run, "Start the program at its entry point");
        wait_option(load, wait, "With --run: wait up to this many ms for the program to halt");
        load->callback(run([=](Session &s) {
            // The options are copied, so setting wait_ms does not write into the stored options.
            LoadOptions options = *o;
            options.wait_ms = wait_of(load, *wait);
            load_command(s, options);
        }));
    };
    add_load("load", "Load an ELF, S-record or binary file into memory, and verify it", false);
    add_load("run", "Load a program and start it at its entry point (load --run)", true);

    auto trace = app.add_subcommand("trace", "Work with trace files and the trace pod's capture");
    trace->require_subcommand(1);
    {
        auto decode = trace->add_subcommand("decode", "Print the lines of a trace file");
        auto file = std::make_shared<std::string>();
        decode->add_option("file", *file)->required();
        decode->callback(run([=](Session &s) { trace_decode_command(s, *file); }));
    }
    add_trace_capture_command(*trace, session);

    auto gdb = app.add_subcommand("gdb", "Serve GDB's remote protocol (target remote localhost:3333)");
    {
        auto options = std::make_shared<gdb::ServerOptions>();
        gdb->add_option("--listen", options->listen,
                        "Where to listen: [HOST:]PORT (default localhost:3333). No host (:3333) is this machine "
                        "only; '*' or an address other than loopback lets other machines connect, which it warns of");
        gdb->add_option("--idle-timeout", options->idle_timeout_s,
                        "Drop a TCP client that sends nothing for this many seconds, while the core is stopped "
                        "(default 1800; 0: never)")
            ->check(CLI::Range(0u, 2000000u));
        gdb->add_flag("--pipe", options->pipe,
                      "Talk on standard input and output (target remote | cfbdm gdb --pipe): no port opened, "
                      "the server lives as long as the session");
        // GDB packets are logged only in verbose mode.
        gdb->callback(run([options](Session &s) {
            gdb::ServerOptions o = *options;
            o.log_packets = s.out().verbose();
            gdb::run_server(s, o);
        }));
    }

    app.add_subcommand("demo", "A short tour of what the library does (use with --sim)")
        ->callback(run([](Session &s) { run_demo(s); }));

    // "shell" exists only at the top level. Inside the shell, "help" takes its place, so shells
    // are not nested.
    if (shell) {
        auto sh = app.add_subcommand("shell", "Read commands from standard input and run them in one session");
        auto keep_going = std::make_shared<bool>(false);
        sh->add_flag("--keep-going", *keep_going, "Go on after a command fails (the status still says so)");
        // The shell's callback is not wrapped by `run`, because each command it reads goes through
        // its own wrapped callback.
        sh->callback([session, keep_going] { run_shell(session(), *keep_going); });
    } else {
        // The help callback holds a reference to `app`, which must outlive the parse that runs it.
        app.add_subcommand("help", "List the commands")->callback([&app] {
            fmt::print("Commands (each takes --help; quit or the end of the input leaves the shell):\n");
            for (const auto *sub : app.get_subcommands([](const CLI::App *) { return true; }))
                fmt::print("  {:<10} {}\n", sub->get_name(), sub->get_description());
        });
    }
}

// One line of input; on a terminal with line editing and history.
static bool read_line(bool interactive, std::string &line) {
    // Without a terminal, lines come from std::getline.
    if (!interactive) return static_cast<bool>(std::getline(std::cin, line));
    char *text = readline("cfbdm> ");
    // readline returns null at the end of the input.
    if (!text) return false;
    line = text;
    // readline's buffer is allocated with malloc, so it is freed once copied.
    std::free(text);
    // Blank lines are kept out of the history.
    if (line.find_first_not_of(" \t") != std::string::npos) add_history(line.c_str());
    return true;
}

void run_shell(Session &session, bool keep_going) {
    // Interactive only when both standard input and standard output are terminals.
    const bool interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    // Someone typing at a terminal goes on after a mistake; a script stops at its first failure.
    keep_going = keep_going || interactive;
    set_inside_shell(true);
    // Leave clears the inside-shell flag on every exit, including the throw at the end.
    struct Leave {
        ~Leave() { set_inside_shell(false); }
    } leave;
    std::string line;
    int status = 0;
    while (true) {
        // Output is flushed before waiting for input, so earlier output appears first.
        std::fflush(stdout);
        if (!read_line(interactive, line)) break;
        int line_status = 0;
        std::vector<std::string> words;
        try {
            words = split_words(line);
        } catch (const CliError &e) {
            report_failure(session.options().output, e.what(), 2);
            line_status = 2;
        }
        // Blank and comment-only lines are skipped without a status.
        if (!line_status && words.empty()) continue;
        // "quit" and "exit" end the shell as the end of the input does.
        if (!line_status && (words.front() == "quit" || words.front() == "exit")) break;
        if (!line_status) {
            // Each line gets a new app, so options and values from one line do not carry into the
            // next.
            CLI::App app{"Commands of the cfbdm shell (quit or end of input leaves it):"};
            app.require_subcommand(1);
            add_commands(app, [&session]() -> Session & { return session; }, false);
            // The words are reversed because CLI11's vector parse takes its arguments from the
            // back.
            std::vector<std::string> args(words.rbegin(), words.rend());
            try {
                app.parse(args);
            } catch (const CLI::ParseError &e) {
                // unknown_command gets the words in their original order.
                line_status = parse_error_status(app, e, words, session.options().output);
            } catch (const UsageError &e) {
                // UsageError is caught before the general handler, so it gets status 2 while other
                // errors get 1.
                session.out().fail(e.what(), 2);
                line_status = 2;
            } catch (const std::exception &e) {
                session.out().fail(e.what(), 1);
                line_status = 1;
            }
        }
        if (!line_status) continue;
        // `status` keeps the first failing status; failing lines with 2 then 1 leave the shell
        // with 2.
        if (!status) status = line_status;
        if (!keep_going) break;
    }
    // Each failure was already reported, so ReportedFailure carries only the status.
    if (status) throw ReportedFailure{status};
}

}  // namespace cfbdm::cli
