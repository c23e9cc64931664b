#include "server.h"

#include "../commands.h"
#include "../numbers.h"
#include "../stop_signals.h"
#include "channel.h"
#include "core.h"
#include "description.h"
#include "flash_load.h"
#include "packets.h"

#include <cfbdm/cfbdm.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

namespace cfbdm::gdb {
namespace {

using cli::CliError;
using cli::Target;

constexpr uint32_t csr_bkpt = 1u << 24, csr_halt = 1u << 25, csr_trg = 1u << 26, csr_fof = 1u << 27;
constexpr uint16_t halt_opcode = 0x4AC8;
constexpr uint32_t control_register = 0x10000000, debug_register = 0x20000000;

// Debug module registers and the trigger definition bits the server uses.
namespace dm {
constexpr uint8_t aatr = 0x06, tdr = 0x07, pbr = 0x08, pbmr = 0x09, abhr = 0x0C, ablr = 0x0D;
constexpr uint8_t pbr_more[] = {0x18, 0x1A, 0x1B};  // PBR1-PBR3: bit 0 is their valid bit
constexpr uint32_t tdr_halt = 1u << 30;       // TRC = 01: a trigger halts the core
constexpr uint32_t tdr_l1_or = 1u << 14;      // L1T: PC condition OR address condition
constexpr uint32_t tdr_l1_enable = 1u << 13;  // L1EBL
constexpr uint32_t tdr_l1_range = 1u << 4;    // L1EA: ABLR <= address <= ABHR
constexpr uint32_t tdr_l1_pc = 1u << 1;       // L1EPC
// AATR: compare no size, transfer type or modifier; RM masks the direction, R = read.
constexpr uint32_t aatr_write = 0x7F00, aatr_read = 0x7F80, aatr_access = 0xFF00;
}  // namespace dm

// GDB's signal numbers in stop replies.
constexpr int sig_int = 2, sig_trap = 5, sig_segv = 11;

struct Watchpoint {
    char type;  // '2' write, '3' read, '4' access, as the Z packet gives it
    uint32_t address;
    uint32_t length;
};

std::string hex_text(std::string_view text) {
    return to_hex(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// The signal GDB is told for a core that stopped with these CSR status bits.
int signal_of(uint32_t csr) {
    if (csr & (csr_trg | csr_halt)) return sig_trap;
    if (csr & csr_fof) return sig_segv;
    if (csr & csr_bkpt) return sig_int;
    return sig_trap;
}

// One client, from its attach to its detach, kill or disappearance (or the server's stop).
class Client {
public:
    Client(Target &target, Channel &channel, uint32_t device, const std::vector<MemoryRegion> &map,
           const ServerOptions &options)
        : target_(target), channel_(channel), device_(device), map_(map), log_(options.log_packets),
          idle_ms_(options.pipe || options.idle_timeout_s == 0 ? -1 : static_cast<int>(std::min(options.idle_timeout_s, 2000000u)) * 1000) {}

    // detached: 'D'; killed: 'k'; gone: the connection ended; idle: nothing came for the idle
    // time-out; stopped: the server was told to stop; not_attached: the core could not be stopped.
    enum class End { detached, killed, gone, idle, stopped, not_attached };

    End serve() {
        if (!attach()) return End::not_attached;
        End end = loop();
        clean_up(end);
        return end;
    }

private:
    // Every client finds the core stopped, and is told why it stopped: a running core is halted
    // where it is (a reset only when it does not halt).
    bool attach() {
        try {
            try {
                target_.ensure_halted();
            } catch (const CliError &e) {
                fmt::print(stderr, "cfbdm gdb: {}: resetting the target into background mode\n", e.what());
                target_.connect();
            }
            const uint32_t csr = ::read_debug_module(0);
            core_ = core_info(device_, (csr >> 20) & 0xF);
            last_signal_ = signal_of(csr);
            // Whatever a client before left in the debug module is not this one's.
            program_triggers();
            return true;
        } catch (const std::exception &e) {
            fmt::print(stderr, "cfbdm gdb: cannot attach: {}\n", e.what());
            return false;
        }
    }

    End loop() {
        char buffer[4096];
        while (true) {
            switch (channel_.wait(idle_ms_)) {
            case Channel::Wait::closed: return End::gone;
            case Channel::Wait::stopped: return End::stopped;
            case Channel::Wait::timeout: return End::idle;
            case Channel::Wait::input: break;
            }
            const std::size_t n = channel_.read_some(buffer, sizeof buffer);
            if (n == 0) return End::gone;
            for (std::size_t i = 0; i < n; ++i) {
                if (auto end = take(buffer[i])) return *end;
            }
        }
    }

    // One byte from the client; an End when the session is over.
    std::optional<End> take(char c) {
        switch (reader_.feed(c)) {
        case PacketReader::Event::packet: {
            if (!no_ack_ && !channel_.send("+")) return End::gone;
            if (log_) fmt::print(stderr, "gdb <- {}\n", printable(reader_.payload()));
            return handle(reader_.payload());
        }
        case PacketReader::Event::bad_checksum:
            if (log_) fmt::print(stderr, "gdb <- (bad checksum)\n");
            if (!no_ack_ && !channel_.send("-")) return End::gone;
            return std::nullopt;
        case PacketReader::Event::oversized:
            if (log_) fmt::print(stderr, "gdb <- (packet longer than {} bytes)\n", max_packet);
            if (!no_ack_ && !channel_.send("+")) return End::gone;
            return reply("E01") ? std::nullopt : std::optional(End::gone);
        case PacketReader::Event::nack:
            if (!last_reply_.empty() && !channel_.send(last_reply_)) return End::gone;
            return std::nullopt;
        default: return std::nullopt;  // '+', a stray Ctrl-C while halted, noise
        }
    }

    bool reply(std::string_view payload) {
        if (log_) fmt::print(stderr, "gdb -> {}{}\n", printable(payload.substr(0, 200)), payload.size() > 200 ? "..." : "");
        last_reply_ = frame(payload);
        return channel_.send(last_reply_);
    }

    // Console output of a monitor command, before its final reply.
    bool console(std::string_view text) { return reply("O" + hex_text(text)); }

    std::optional<End> handle(const std::string &packet) {
        std::string answer;
        try {
            if (packet.empty()) {
                answer = "";
            } else {
                switch (packet[0]) {
                case 'k': return End::killed;
                case 'D':
                    reply("OK");
                    return End::detached;
                case 'c': case 'C': case 's': case 'S':
                    return run(packet[0] == 's' || packet[0] == 'S', resume_address(packet));
                case 'v':
                    if (auto flash = flash_.packet(packet, log_)) {
                        answer = *flash;
                        break;
                    }
                    if (packet.rfind("vCont", 0) == 0 && packet != "vCont?") return run_vcont(packet);
                    if (packet.rfind("vKill", 0) == 0) {
                        reply("OK");
                        return End::killed;
                    }
                    answer = packet == "vCont?" ? "vCont;c;C;s;S" : "";
                    break;
                case 'Q':
                    if (packet != "QStartNoAckMode") break;
                    if (!reply("OK")) return End::gone;
                    no_ack_ = true;  // from now on neither side acknowledges
                    return std::nullopt;
                default: answer = answer_for(packet); break;
                }
            }
        } catch (const std::exception &e) {
            if (log_) fmt::print(stderr, "gdb: {}\n", printable(e.what()));
            answer = error_reply(e.what());
        }
        if (!reply(answer)) return End::gone;
        return std::nullopt;
    }

    // GDB from version 13 on shows an error's text ("E.text") when it says it takes one.
    std::string error_reply(std::string_view what) const {
        return errors_as_text_ ? "E." + printable(what) : "E01";
    }

    // Every packet that is answered at once.
    std::string answer_for(const std::string &packet) {
        const std::string_view args = std::string_view(packet).substr(1);
        switch (packet[0]) {
        case '?': return stop_reply(last_signal_, "");
        case 'g': return read_core_registers();
        case 'G': return write_core_registers(args);
        case 'p': return read_register(args);
        case 'P': return write_register(args);
        case 'm': return read_memory(args);
        case 'M': return write_memory(args, false);
        case 'X': return write_memory(args, true);
        case 'Z': return breakpoint(args, true);
        case 'z': return breakpoint(args, false);
        case 'H': case 'T': return "OK";  // one core, one thread
        case 'q': return query(packet);
        default: return "";
        }
    }

    std::string query(const std::string &packet) {
        if (packet.rfind("qSupported", 0) == 0) {
            errors_as_text_ = packet.find("error-message+") != std::string::npos;
            return fmt::format("PacketSize={:x};qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;"
                               "swbreak+;hwbreak+;vContSupported+",
                               max_packet);
        }
        if (packet.rfind("qXfer:features:read:target.xml:", 0) == 0)
            return transfer(target_description(core_), packet.substr(31));
        if (packet.rfind("qXfer:memory-map:read::", 0) == 0) {
            // The flash, found once a client asks for the map (the core is halted then).
            if (!flash_found_) map_ = flash_.with_flash(target_, map_), flash_found_ = true;
            return transfer(memory_map_xml(map_), packet.substr(23));
        }
        if (packet.rfind("qXfer:", 0) == 0) return "E00";
        if (packet == "qAttached") return "1";
        if (packet == "qSymbol::") return "OK";
        if (packet.rfind("qRcmd,", 0) == 0) return monitor(packet.substr(6));
        return "";
    }

    // A piece "OFFSET,LENGTH" of an XML document: 'm' and more to come, or 'l' and the last.
    static std::string transfer(const std::string &document, std::string_view range) {
        auto at = parse_address_length(range, 0, nullptr);
        if (!at) return "E01";
        if (at->address >= document.size()) return "l";
        const std::size_t length = std::min<std::size_t>({at->length, max_packet - 16, document.size() - at->address});
        const bool last = at->address + length >= document.size();
        return (last ? "l" : "m") + document.substr(at->address, length);
    }

    // ---- Registers ----

    // A running core's registers cannot be read or written through the debug port: the library
    // would answer with whatever the port gives, so that is an error here.
    void require_halted() {
        if (!target_.halted()) throw CliError("the core is running ('monitor halt' stops it)");
    }

    std::string read_core_registers() {
        require_halted();
        const auto r = target_.registers();
        std::string out;
        for (int i = 0; i < 8; ++i) out += hex32(r.d[i]);
        for (int i = 0; i < 8; ++i) out += hex32(r.a[i]);
        out += hex32(r.sr & 0xFFFF);
        out += hex32(r.pc);
        return out;
    }

    std::string write_core_registers(std::string_view args) {
        auto bytes = from_hex(args);
        if (!bytes || bytes->size() < core_register_count * 4) return "E01";
        require_halted();
        for (std::size_t i = 0; i < core_register_count; ++i) {
            const uint8_t *b = bytes->data() + 4 * i;
            target_.set_register(core_.registers[i].host_number,
                                 uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
        }
        return "OK";
    }

    std::string read_register(std::string_view args) {
        auto n = parse_hex32(args);
        if (!n || *n >= core_.registers.size()) return "E01";
        require_halted();
        uint32_t value = 0;
        if (!::get_register(core_.registers[*n].host_number, &value)) {
            // A register the part does not have: GDB shows it as unavailable.
            return "xxxxxxxx";
        }
        return hex32(value);
    }

    std::string write_register(std::string_view args) {
        const auto equals = args.find('=');
        if (equals == std::string_view::npos) return "E01";
        auto n = parse_hex32(args.substr(0, equals));
        auto value = from_hex(args.substr(equals + 1));
        if (!n || *n >= core_.registers.size() || !value || value->size() != 4) return "E01";
        require_halted();
        const auto &v = *value;
        target_.set_register(core_.registers[*n].host_number,
                             uint32_t{v[0]} << 24 | uint32_t{v[1]} << 16 | uint32_t{v[2]} << 8 | v[3]);
        return "OK";
    }

    // ---- Memory ----

    // Accesses of the size the request suggests, so that peripheral registers see the width the
    // user asked for.
    static uint32_t access_size(uint32_t address, uint32_t length) {
        if (address % 4 == 0 && length % 4 == 0) return 4;
        if (address % 2 == 0 && length % 2 == 0) return 2;
        return 1;
    }

    std::string read_memory(std::string_view args) {
        auto at = parse_address_length(args, 0, nullptr);
        if (!at) return "E01";
        // The reply must fit a packet; GDB asks again for the rest.
        uint32_t length = std::min<uint32_t>(at->length, (max_packet - 4) / 2);
        if (uint64_t{at->address} + length > (uint64_t{1} << 32)) length = static_cast<uint32_t>(-at->address);
        if (length == 0) return "";
        std::vector<uint8_t> errors;
        const auto data = target_.read(at->address, length, access_size(at->address, length), &errors);
        const auto good = std::find_if(errors.begin(), errors.end(), [](uint8_t e) { return e != 0; }) - errors.begin();
        if (good == 0) return "E01";
        return to_hex(data.data(), static_cast<std::size_t>(good));
    }

    std::string write_memory(std::string_view args, bool binary) {
        std::string_view rest;
        auto at = parse_address_length(args, ':', &rest);
        if (!at) return "E01";
        auto data = binary ? unescape_binary(rest) : from_hex(rest);
        if (!data || data->size() != at->length) return "E01";
        if (data->empty()) return "OK";  // GDB's probe for 'X'
        if (uint64_t{at->address} + data->size() > (uint64_t{1} << 32)) return "E01";
        if (in_rom(at->address, data->size()))
            throw CliError(fmt::format("0x{:08x} lies in read-only memory (flash): BDM writes do not program it", at->address));
        target_.write(at->address, *data, access_size(at->address, at->length));
        code_changed_ = true;
        return "OK";
    }

    bool in_rom(uint32_t address, uint64_t length) const {
        return std::any_of(map_.begin(), map_.end(), [&](const MemoryRegion &r) {
            return r.rom && address < r.start + r.length && address + length > r.start;
        });
    }

    // ---- Breakpoints and watchpoints ----

    std::string breakpoint(std::string_view args, bool insert) {
        if (args.size() < 2 || args[1] != ',') return "E01";
        const char type = args[0];
        auto at = parse_address_length(args.substr(2), 0, nullptr);
        if (!at) {
            // A condition list may follow the kind: "Z0,addr,kind;X..."
            const auto semicolon = args.find(';');
            at = parse_address_length(args.substr(2, semicolon - 2), 0, nullptr);
            if (!at) return "E01";
        }
        switch (type) {
        case '0': return insert ? insert_software(at->address) : remove_software(at->address);
        case '1': return insert ? insert_hardware(at->address) : remove_hardware(at->address);
        case '2': case '3': case '4':
            return insert ? insert_watch({type, at->address, at->length}) : remove_watch({type, at->address, at->length});
        default: return "";
        }
    }

    uint16_t read_word(uint32_t address) {
        const auto bytes = target_.read(address, 2, 2);
        return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    }
    void write_word(uint32_t address, uint16_t value) {
        target_.write(address, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}, 2);
        code_changed_ = true;
    }

    std::string insert_software(uint32_t address) {
        if (address & 1) return "E01";
        if (software_.count(address)) return "OK";
        const uint16_t original = read_word(address);
        write_word(address, halt_opcode);
        if (read_word(address) != halt_opcode) {
            // Memory that cannot be written this way (flash, ROM): GDB has to use hbreak.
            write_word(address, original);
            return "E01";
        }
        software_[address] = original;
        return "OK";
    }

    std::string remove_software(uint32_t address) {
        auto it = software_.find(address);
        if (it == software_.end()) return "OK";
        write_word(address, it->second);
        software_.erase(it);
        return "OK";
    }

    std::string insert_hardware(uint32_t address) {
        if (address & 1) return "E01";
        if (std::find(hardware_.begin(), hardware_.end(), address) == hardware_.end()) {
            if (hardware_.size() >= core_.pc_breakpoints) return "E01";
            hardware_.push_back(address);
        }
        program_triggers();
        return "OK";
    }

    std::string remove_hardware(uint32_t address) {
        hardware_.erase(std::remove(hardware_.begin(), hardware_.end(), address), hardware_.end());
        program_triggers();
        return "OK";
    }

    std::string insert_watch(const Watchpoint &w) {
        if (w.length == 0 || uint64_t{w.address} + w.length > (uint64_t{1} << 32)) return "E01";
        // One address comparator (ABLR/ABHR): one watched range at a time.
        if (watch_ && (watch_->address != w.address || watch_->length != w.length || watch_->type != w.type))
            return "E01";
        watch_ = w;
        program_triggers();
        return "OK";
    }

    std::string remove_watch(const Watchpoint &w) {
        if (watch_ && watch_->address == w.address && watch_->type == w.type) watch_.reset();
        program_triggers();
        return "OK";
    }

    void write_debug(uint8_t number, uint32_t value) { target_.set_register(debug_register + number, value); }

    // The debug module's breakpoint registers from the breakpoints and the watchpoint in force.
    void program_triggers() {
        uint32_t tdr = 0;
        if (!hardware_.empty()) {
            write_debug(dm::pbmr, 0);  // compare every address bit
            write_debug(dm::pbr, hardware_[0]);
            tdr |= dm::tdr_l1_pc;
        }
        if (core_.pc_breakpoints > 1) {
            for (std::size_t i = 0; i < 3; ++i)
                write_debug(dm::pbr_more[i], i + 1 < hardware_.size() ? hardware_[i + 1] | 1 : 0);
        }
        if (watch_) {
            write_debug(dm::ablr, watch_->address);
            write_debug(dm::abhr, watch_->address + watch_->length - 1);
            write_debug(dm::aatr, watch_->type == '2' ? dm::aatr_write : watch_->type == '3' ? dm::aatr_read : dm::aatr_access);
            tdr |= dm::tdr_l1_range;
        }
        if (tdr) tdr |= dm::tdr_halt | dm::tdr_l1_enable | dm::tdr_l1_or;
        write_debug(dm::tdr, tdr);
    }

    // ---- Run control ----

    static std::optional<uint32_t> resume_address(const std::string &packet) {
        std::string_view args = std::string_view(packet).substr(1);
        if (packet[0] == 'C' || packet[0] == 'S') {  // signal first: not delivered on a bare core
            const auto semicolon = args.find(';');
            if (semicolon == std::string_view::npos) return std::nullopt;
            args = args.substr(semicolon + 1);
        }
        if (args.empty()) return std::nullopt;
        auto address = parse_hex32(args);
        if (!address) throw CliError("bad resume address");
        return address;
    }

    std::optional<End> run_vcont(const std::string &packet) {
        // "vCont;ACTION[:thread];...": one thread, so the first action decides.
        std::string_view action = std::string_view(packet).substr(5);
        if (action.empty() || action[0] != ';') return reply("E01") ? std::nullopt : std::optional(End::gone);
        action.remove_prefix(1);
        action = action.substr(0, action.find_first_of(";:"));
        if (action == "c" || (action.size() == 3 && action[0] == 'C')) return run(false, std::nullopt);
        if (action == "s" || (action.size() == 3 && action[0] == 'S')) return run(true, std::nullopt);
        return reply("E01") ? std::nullopt : std::optional(End::gone);
    }

    // Invalidates the instruction cache when code may have changed since the core last ran, so
    // that it never runs a stale copy (of a breakpoint's HALT, or of the instruction it replaced).
    void prepare_to_run() {
        if (!code_changed_) return;
        flush_cache();
        code_changed_ = false;
    }

    void flush_cache() { cli::invalidate_instruction_cache(core_.version); }

    std::optional<End> run(bool step, std::optional<uint32_t> address) {
        std::string stop;
        try {
            if (address) target_.set_register(16, *address);
            prepare_to_run();
            if (step) {
                stop = step_once();
            } else {
                target_.go();
                auto end = wait_for_stop(stop);
                if (end) return end;
            }
        } catch (const std::exception &e) {
            if (log_) fmt::print(stderr, "gdb: {}\n", e.what());
            stop = "E01";
        }
        if (!reply(stop)) return End::gone;
        return std::nullopt;
    }

    std::string step_once() {
        const uint32_t before = target_.get_register(16);
        const uint32_t pc = target_.step();
        const uint32_t status = ::read_debug_module(0);
        if (software_.count(before) && pc == before + 2) {
            // The step ran a breakpoint's HALT: the core stopped at the breakpoint.
            target_.set_register(16, before);
            return stop_reply(sig_trap, "swbreak:;");
        }
        if (status & csr_trg) return stop_after_trigger(target_.get_register(16));
        return stop_reply(sig_trap, "");
    }

    // While the core runs: Ctrl-C from the client, the core halting, or the client going away.
    std::optional<End> wait_for_stop(std::string &stop) {
        char buffer[256];
        while (true) {
            switch (channel_.wait(1)) {
            case Channel::Wait::closed: return End::gone;
            case Channel::Wait::stopped: return End::stopped;
            case Channel::Wait::input: {
                const std::size_t n = channel_.read_some(buffer, sizeof buffer);
                if (n == 0) return End::gone;
                bool interrupted = false;
                for (std::size_t i = 0; i < n; ++i) {
                    const auto event = reader_.feed(buffer[i]);
                    if (event == PacketReader::Event::interrupt) interrupted = true;
                    // A packet while the core runs: all-stop clients send none; refuse it.
                    if (event == PacketReader::Event::packet && !no_ack_ && !channel_.send("+")) return End::gone;
                }
                if (interrupted) {
                    if (!::test_for_freeze()) target_.halt();
                    stop = stop_after_run();
                    return std::nullopt;
                }
                break;
            }
            case Channel::Wait::timeout: break;
            }
            if (::test_for_freeze()) {
                stop = stop_after_run();
                return std::nullopt;
            }
        }
    }

    // Why the core stopped after running, from the CSR status bits.
    std::string stop_after_run() {
        const uint32_t status = ::read_debug_module(0);
        const uint32_t pc = target_.get_register(16);
        if (status & csr_trg) return stop_after_trigger(pc);
        if (status & csr_halt) {
            if (software_.count(pc - 2)) {
                target_.set_register(16, pc - 2);  // report the breakpoint's own address
                return stop_reply(sig_trap, "swbreak:;");
            }
            return stop_reply(sig_trap, "");  // the program's own HALT
        }
        return stop_reply(signal_of(status), "");
    }

    std::string stop_after_trigger(uint32_t pc) {
        if (std::find(hardware_.begin(), hardware_.end(), pc) != hardware_.end() || !watch_)
            return stop_reply(sig_trap, "hwbreak:;");
        const char *kind = watch_->type == '2' ? "watch" : watch_->type == '3' ? "rwatch" : "awatch";
        return stop_reply(sig_trap, fmt::format("{}:{:x};", kind, watch_->address));
    }

    // "T" + signal + reason + the registers GDB needs first (fp, sp, pc).
    std::string stop_reply(int signal, std::string_view reason) {
        last_signal_ = signal;
        std::string out = fmt::format("T{:02x}{}", signal, reason);
        for (uint32_t n : {14u, 15u, 17u}) {
            uint32_t value = 0;
            if (::get_register(core_.registers[n].host_number, &value))
                out += fmt::format("{:02x}:{};", n, hex32(value));
        }
        return out;
    }

    // ---- Monitor commands ----

    std::string monitor(std::string_view hex) {
        auto bytes = from_hex(hex);
        if (!bytes) return "E01";
        std::istringstream line(std::string(bytes->begin(), bytes->end()));
        std::vector<std::string> words;
        for (std::string w; line >> w;) words.push_back(w);
        std::string out;
        try {
            out = monitor_command(words);
        } catch (const std::exception &e) {
            out = fmt::format("error: {}\n", e.what());
        }
        if (!out.empty() && !console(out)) throw CliError("the client has gone");
        return "OK";
    }

    std::string monitor_command(const std::vector<std::string> &w) {
        const std::string command = w.empty() ? "help" : w[0];
        if (command == "help") {
            return "reset [halt|run] reset the target: into background mode (halt, the default), or to run from\n"
                   "                 its reset vector (run)\n"
                   "halt             halt the core\n"
                   "reg              list the core's registers\n"
                   "reg NAME [VALUE] show or set a register (D0-D7, A0-A7, PC, SR, VBR, CACR, ACR0-3, MBAR,\n"
                   "                 RAMBAR, cr:N; debug module CSR, TDR, PBR, PBR1-3, PBMR, ABLR, ABHR,\n"
                   "                 AATR, DBR, DBMR, dm:N)\n"
                   "cache flush      invalidate the instruction cache\n"
                   "speed [N]        show or set the BDM shift speed\n"
                   "connect          reset into background mode and identify the device\n";
        }
        if (command == "reset" && w.size() > 2) return "usage: monitor reset [halt|run]\n";
        if (command == "reset" && w.size() == 2 && w[1] != "halt" && w[1] != "run")
            return fmt::format("unknown reset '{}': 'monitor reset halt' stays in background mode, 'monitor reset run' "
                               "runs from the reset vector\n", w[1]);
        if (command == "reset" && w.size() == 2 && w[1] == "run") {
            target_.reset_and_run();
            program_triggers();
            code_changed_ = true;
            return "Reset; the core runs from its reset vector ('monitor halt' stops it, then 'maintenance flush "
                   "register-cache')\n";
        }
        if (command == "reset" || command == "connect") {
            const auto device = target_.connect();
            // Memory (and so any HALT planted) survives the reset; the debug module and the cache
            // start over.
            program_triggers();
            code_changed_ = true;
            return fmt::format("{}Halted at PC 0x{:08x}\n",
                               command == "connect" ? fmt::format("Device: {}\n", device) : "",
                               target_.get_register(16));
        }
        if (command == "halt") {
            target_.ensure_halted();
            return fmt::format("Halted at PC 0x{:08x}\n", target_.get_register(16));
        }
        if (command == "reg" && w.size() == 1) return register_list();
        if (command == "reg" && (w.size() == 2 || w.size() == 3)) {
            const uint32_t number = cli::register_number(w[1]);
            if (number < debug_register) require_halted();  // the debug module answers while the core runs
            if (w.size() == 3) target_.set_register(number, cli::parse_number(w[2], "value"));
            uint32_t value = 0;
            if (!::get_register(number, &value)) throw CliError(fmt::format("{} could not be read", w[1]));
            return fmt::format("{} = 0x{:08x}\n", w[1], value);
        }
        if (command == "cache" && w.size() == 2 && w[1] == "flush") {
            flush_cache();
            return "Instruction cache invalidated\n";
        }
        if (command == "speed" && w.size() <= 2) {
            if (w.size() == 2) set_bdm_shift_speed(static_cast<uint16_t>(cli::parse_number(w[1], "speed", 0xFFFF)));
            return fmt::format("BDM shift speed {}\n", check_io_delay_cnt_value());
        }
        return fmt::format("unknown monitor command '{}' (try 'monitor help')\n", command);
    }

    std::string register_list() {
        require_halted();
        std::string out;
        for (const auto &r : core_.registers) {
            uint32_t value = 0;
            out += ::get_register(r.host_number, &value) ? fmt::format("{:<7}0x{:08x}\n", r.name, value)
                                                         : fmt::format("{:<7}(cannot be read)\n", r.name);
        }
        return out + "('monitor help' names the debug module's registers, which 'monitor reg NAME' shows)\n";
    }

    // ---- End of the session ----

    // Whatever the way the client left, the target keeps no breakpoint of it; a detach (and the
    // server's stop) lets the core run on, a vanished client leaves it as it was.
    void clean_up(End end) {
        try {
            const bool was_running = !::test_for_freeze();
            if (was_running && (!software_.empty() || !hardware_.empty() || watch_)) target_.halt();
            for (const auto &[address, original] : software_) write_word(address, original);
            software_.clear();
            hardware_.clear();
            watch_.reset();
            program_triggers();
            prepare_to_run();
            if (end == End::detached || end == End::stopped ||
                (was_running && (end == End::gone || end == End::idle))) {
                if (::test_for_freeze()) target_.go();
            }
        } catch (const std::exception &e) {
            fmt::print(stderr, "cfbdm gdb: cleaning up after the client: {}\n", e.what());
        }
    }

    Target &target_;
    Channel &channel_;
    uint32_t device_;
    CoreInfo core_;
    std::vector<MemoryRegion> map_;
    FlashLoad flash_;
    bool flash_found_ = false;
    bool log_;
    int idle_ms_;  // -1: no limit
    PacketReader reader_;
    bool no_ack_ = false;
    bool errors_as_text_ = false;
    std::string last_reply_;
    int last_signal_ = sig_trap;
    std::map<uint32_t, uint16_t> software_;  // address -> the instruction word under the HALT
    std::vector<uint32_t> hardware_;
    std::optional<Watchpoint> watch_;
    bool code_changed_ = true;  // the first run flushes: the cache may hold anything
};

const char *ending(Client::End end) {
    switch (end) {
    case Client::End::detached: return "client detached";
    case Client::End::killed: return "client killed the session";
    case Client::End::gone: return "client went away";
    case Client::End::idle: return "client dropped: nothing came from it for the idle time-out";
    case Client::End::stopped: return "client detached: the server was stopped";
    case Client::End::not_attached: return "client sent away: the core could not be stopped";
    }
    return "";
}

}  // namespace

void run_server(cli::Session &session, const ServerOptions &options) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that goes away is seen in the write's result
    // SIGINT, SIGTERM and SIGHUP end the server as a detach ends a client: no breakpoint left in
    // the target, and the interface closed when the run ends.
    const int stop = cli::watch_stop_signals();
    Listener listener;
    if (!options.pipe) {
        const auto where = parse_listen(options.listen);
        cli::parse_number(where.port, "port", 0xFFFF);
        listener = listen_tcp(where);
        fmt::print(stderr, "cfbdm gdb: listening on {}\n", listener.bound);
        if (!listener.loopback)
            fmt::print(stderr, "cfbdm gdb: warning: {} is reachable from other machines, and whoever connects there "
                               "controls the target (no host, or localhost, keeps it to this one)\n", listener.bound);
    }

    auto &target = session.target();
    // The device as the library identifies it, whether the core runs or not; each client's attach
    // then halts it.
    const uint32_t device = target.device_index();
    const auto map = memory_map(device);
    if (!options.pipe) fmt::print(stderr, "cfbdm gdb: {} ({}), ColdFire V{} core\n", target.device_name(),
                                  target.port().description, cli::core_version(device));

    auto report_stop = [] {
        if (const int signal = cli::stop_signal_taken()) fmt::print(stderr, "cfbdm gdb: stopped by {}\n", strsignal(signal));
    };
    if (options.pipe) {
        Channel channel(STDIN_FILENO, STDOUT_FILENO, stop);
        if (Client(target, channel, device, map, options).serve() == Client::End::stopped) report_stop();
        return;
    }
    while (true) {
        bool stopped = false;
        std::string peer;
        const int fd = accept_client(listener.fd, stop, stopped, peer);
        if (stopped) break;
        if (fd < 0) throw CliError(fmt::format("cannot accept a client: {}", std::strerror(errno)));
        fmt::print(stderr, "cfbdm gdb: client connected from {}\n", peer);
        Channel channel(fd, fd, stop);
        Client::End end;
        {
            Refuser refuser(listener.fd, "another GDB client is attached to this cfbdm gdb; connect again when it has detached");
            end = Client(target, channel, device, map, options).serve();
        }
        close(fd);
        fmt::print(stderr, "cfbdm gdb: {}\n", ending(end));
        if (end == Client::End::stopped) break;
    }
    close(listener.fd);
    report_stop();
}

}  // namespace cfbdm::gdb
