/*
 * Runs the flash subcommands (info, erase, unsecure) and the flash part of a load. Each one builds
 * programmer options from the command line with options_of, halts the core and finds the flash
 * with detect_flash, then runs the flash operation inside with_flash. with_flash installs the
 * Ctrl-C scope and the progress bar, and turns FlashError into CliError. The two globals
 * `programming` and `stop` tie the signal handling to the programmer: a signal or
 * flash_interrupt() sets `stop`, and the programmer reads it through Options::stop_requested.
 * load_through_flash returns false whenever the image is left to the plain load.
 */
#include "flash_command.h"

#include "images.h"
#include "numbers.h"
#include "programmer.h"

#include <cfbdm/cfbdm.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <csignal>

namespace cfbdm::cli {
namespace {

using Json = nlohmann::json;
using flash::Flash;
using flash::FlashError;
using flash::Kind;

// `programming` is true only while an InterruptScope is alive. `stop` is set from the signal
// handler or from flash_interrupt(), and is read through the options' stop_requested; both are
// atomics because a signal handler writes them.
std::atomic<bool> programming{false}, stop{false};

// Only stores the flag, which is all that is done in signal context; the programmer sees it at its
// next check.
extern "C" void on_flash_stop_signal(int) { stop.store(true); }

// While flash is programmed, Ctrl-C and SIGTERM ask the programmer to stop after the block it is on.
class InterruptScope {
public:
    // `stop` is cleared first so that a request left over from an earlier operation cannot end
    // this one. pthread_sigmask with a null set only reads the current mask.
    InterruptScope() {
        stop = false;
        programming = true;
        sigset_t blocked;
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        // Blocked: the trace file's closer waits for them, and hands them to flash_interrupt().
        own_ = !sigismember(&blocked, SIGINT);
        if (!own_) return;
        struct sigaction a {};
        a.sa_handler = on_flash_stop_signal;
        sigemptyset(&a.sa_mask);
        // The previous handlers are kept so that the destructor can put them back in place.
        sigaction(SIGINT, &a, &old_int_);
        sigaction(SIGTERM, &a, &old_term_);
    }
    ~InterruptScope() {
        // Cleared before the handlers are restored, so flash_interrupt() returns false from here
        // on and the caller deals with the signal itself.
        programming = false;
        if (!own_) return;
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

private:
    bool own_ = false;
    struct sigaction old_int_ {}, old_term_ {};
};

// Whole MiB first, then whole KiB, then one decimal: 2097152 gives "2 MiB", 3072 gives "3 KiB",
// 1536 gives "1.5 KiB", 512 gives "512 bytes".
std::string kib_text(uint64_t n) {
    if (n >= 1024 * 1024 && n % (1024 * 1024) == 0) return fmt::format("{} MiB", n >> 20);
    if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n / 1024);
    if (n >= 1024) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
    return fmt::format("{} bytes", n);
}

std::string time_text(uint64_t ns) {
    if (ns >= 1000000000) return fmt::format("{:g} s", static_cast<double>(ns) / 1e9);
    if (ns >= 1000000) return fmt::format("{:g} ms", static_cast<double>(ns) / 1e6);
    return fmt::format("{:g} us", static_cast<double>(ns) / 1e3);
}

flash::Options options_of(Session &s, const FlashOptions &o) {
    flash::Options f;
    // Without --clock, clock_hz keeps the programmer's default.
    if (o.clock) f.clock_hz = parse_number(*o.clock, "clock");
    f.ram_routine = !o.no_ram_routine;
    f.keep_rest = o.keep_rest;
    f.allow_secure = o.allow_secure;
    // The programmer polls this, so a Ctrl-C takes effect between blocks and not in the middle of
    // a command.
    f.stop_requested = [] { return stop.load(); };
    Output &out = s.out();
    // Captures the session's Output by reference, so these options must not be used after the
    // session is gone. Verbosity is checked at each note, not once here.
    f.note = [&out](const std::string &text) {
        if (out.verbose()) out.note("{}", text);
    };
    return f;
}

// The device as the library identified it; a core not yet asked is halted for it (identification
// needs a halt request), and the flash programmer keeps it halted.
std::string device_of(Session &s) {
    auto &t = s.target();
    // go_to_background() issues the halt request that identification needs; a core that was
    // already halted stays halted.
    if (!go_to_background()) throw CliError("the core did not halt");
    std::string name = t.device_name();
    // Checked after device_name(), so a failed exchange on the link is reported here and not as a
    // wrong device name.
    t.check_answers();
    return name;
}

// A secured part with a flash module refuses the chip identification, so the library takes it for
// a generic part; its flash module still answers, where IPSBAR puts it after reset. Throws the
// message that says so, and how to recover the part.
void refuse_if_secured(const std::string &device) {
    // Only the generic name leads to a check; any other device returns at once, and detect_flash
    // then rethrows the programmer's own error.
    if (device != "Generic 52xx") return;
    const auto &rows = flash::parts();
    const auto module = std::find_if(rows.begin(), rows.end(), [](const flash::Part &p) { return p.on_chip; });
    // The CFMSEC address is built from the first on-chip row of the table: its IPSBAR, plus its
    // module register offset, plus the SEC register offset.
    const uint32_t cfmsec = module->on_chip->ipsbar.value + module->on_chip->registers.value + flash::cfm::sec;
    const uint32_t sec = read_data_long(cfmsec);
    // A bus error or a clear SECSTAT bit means this is not a secured module part. Returning lets
    // the caller report the original detection error.
    if (buss_error_value() || !(sec & flash::cfm::sec_secstat)) {
        check_critical_error();
        return;
    }
    std::vector<std::string> names;
    for (const auto &p : rows)
        if (p.on_chip) names.push_back(std::string(p.device));
    throw CliError(fmt::format("the target is secured: its flash module reports it (CFMSEC 0x{:08X}), and it refuses "
                               "the debug port's memory accesses, so it cannot be identified; 'cfbdm --device NAME "
                               "flash unsecure' mass-erases and recovers it (NAME one of {})",
                               sec, fmt::join(names, ", ")));
}

// Finds the target's flash; the programmer's errors become the tool's.
Flash detect_flash(Session &s, const flash::Options &options) {
    const std::string device = device_of(s);
    try {
        return flash::detect(device, options);
    } catch (const FlashError &e) {
        // May throw its own message about a secured part; if it returns, the programmer's message
        // is passed on unchanged.
        refuse_if_secured(device);
        throw CliError(e.what());
    }
}

// Each count is left out when it is zero, and a plural "s" is added after any count but 1. For
// example, 2 erased sectors and 65536 bytes give "flash 00000000-0000FFFF: 2 sectors erased, 64
// KiB programmed, verified".
std::string region_line(const Flash &f, const flash::RegionReport &r) {
    std::vector<std::string> parts;
    const std::string unit = f.block_name();
    if (r.erased) parts.push_back(fmt::format("{} {}{} erased", r.erased, unit, r.erased == 1 ? "" : "s"));
    if (r.unchanged)
        parts.push_back(fmt::format("{} {}{} already held the image", r.unchanged, unit, r.unchanged == 1 ? "" : "s"));
    if (r.programmed) parts.push_back(fmt::format("{} programmed", kib_text(r.programmed)));
    parts.push_back(r.verified ? "verified" : "NOT verified");
    return fmt::format("flash {:08X}-{:08X}: {}", r.first, r.last, fmt::join(parts, ", "));
}

Json region_json(const flash::RegionReport &r) {
    return {{"kind", "flash"}, {"first", r.first}, {"last", r.last}, {"erased", r.erased},
            {"unchanged", r.unchanged}, {"programmed", r.programmed}, {"verified", r.verified}};
}

// Runs a flash operation with the Ctrl-C handling and the progress bar; the programmer's errors
// become the tool's.
template <class F>
flash::Report with_flash(Session &s, flash::Options &options, F operation) {
    // Constructed before the bar, so the bar is destroyed first and the signal handlers are
    // restored last, after any exception has left `operation`.
    InterruptScope interrupts;
    ProgressBar bar(s.out());
    // The lambda refers to `bar`, which lives only for this call.
    options.progress = [&bar](uint64_t done, uint64_t total) { bar.update(done, total); };
    try {
        return operation();
    } catch (const FlashError &e) {
        throw CliError(e.what());
    }
}

void report_regions(Session &s, const Flash &f, const flash::Report &report, Json &regions) {
    for (const auto &r : report.regions) {
        s.out().line("{}", region_line(f, r));
        regions.push_back(region_json(r));
    }
}

// ---- flash info ----

Json blocks_json(const Flash &f) {
    Json list = Json::array();
    for (const auto &b : f.blocks)
        list.push_back({{"address", b.address}, {"size", b.size}, {"protected", b.is_protected}});
    return list;
}

// "1 x 16 KiB, 2 x 8 KiB, ..." of the blocks in address order.
std::string block_map(const Flash &f) {
    // Only neighbouring blocks of equal size are grouped. Sizes 16, 8, 8, 32 KiB give "1 x 16 KiB,
    // 2 x 8 KiB, 1 x 32 KiB".
    std::vector<std::string> runs;
    for (std::size_t i = 0; i < f.blocks.size();) {
        std::size_t j = i;
        while (j < f.blocks.size() && f.blocks[j].size == f.blocks[i].size) ++j;
        runs.push_back(fmt::format("{} x {}", j - i, kib_text(f.blocks[i].size)));
        i = j;
    }
    return fmt::format("{}", fmt::join(runs, ", "));
}

std::string protected_list(const Flash &f) {
    std::vector<std::string> numbers;
    for (std::size_t i = 0; i < f.blocks.size(); ++i)
        if (f.blocks[i].is_protected) numbers.push_back(std::to_string(i));
    // Lists block indexes, not addresses, after the plural of block_name(), for example "sectors
    // 0, 3".
    return numbers.empty() ? std::string("none") : fmt::format("{} {}", f.block_name() + "s", fmt::join(numbers, ", "));
}

void info_command(Session &s, const FlashOptions &o) {
    auto options = options_of(s, o);
    Flash f = detect_flash(s, options);
    auto &out = s.out();
    Json j{{"kind", f.kind == Kind::on_chip ? "on-chip" : "external"}, {"device", f.device},
           {"part", std::string(f.part->name)}, {"base", f.base}, {"size", f.size}, {"blocks", blocks_json(f)}};
    if (f.kind == Kind::on_chip) {
        const auto &m = *f.part->on_chip;
        out.line("Flash:      {} of the {} ({}), {} at {:08X} (FLASHBAR 0x{:08X})", f.kind_text(), f.part->name,
                 f.device, kib_text(f.size), f.base, f.flashbar);
        // The sector size is the flash size divided evenly: 256 KiB over 32 protection sectors
        // gives 8 KiB.
        out.line("Pages:      {} (erase blocks); {} protection sectors of {}", block_map(f),
                 m.protection_sectors.value, kib_text(f.size / m.protection_sectors.value));
        // Runs of protected sectors: "0-3, 7".
        std::vector<std::string> protected_sectors;
        // Bit i of CFMPROT stands for sector i. CFMPROT 0x8F sets bits 0 to 3 and bit 7, so it is
        // printed as "0-3, 7".
        for (uint32_t i = 0; i < m.protection_sectors.value;) {
            if (!((f.prot >> i) & 1)) {
                ++i;
                continue;
            }
            uint32_t last = i;
            while (last + 1 < m.protection_sectors.value && ((f.prot >> (last + 1)) & 1)) ++last;
            protected_sectors.push_back(last == i ? std::to_string(i) : fmt::format("{}-{}", i, last));
            i = last + 1;
        }
        // "lifted while programming" is added only when some sector is protected and CFMPROT is
        // not locked until reset.
        out.line("Protection: {} (CFMPROT 0x{:08X}{}){}",
                 protected_sectors.empty() ? std::string("none")
                                           : fmt::format("sectors {}", fmt::join(protected_sectors, ", ")),
                 f.prot, f.locked ? ", locked until reset" : "",
                 protected_sectors.empty() || f.locked ? "" : "; lifted while programming");
        out.line("Security:   {} (CFMSEC 0x{:08X}{})", f.secured ? "SECURED: the debug port cannot reach memory" : "open",
                 f.sec, f.keyen ? ", backdoor key enabled" : "");
        // The DIVLD bit says whether CFMCLKD has been written; the value shown after it is the low
        // seven bits.
        out.line("Clock:      {:g} MHz system clock{} -> CFMCLKD 0x{:02X}, {} kHz; CFMCLKD {}", f.clock_hz / 1e6,
                 o.clock ? "" : " (the board's, from the device table)", f.divider, f.flash_clock_hz / 1000,
                 (f.clkd & flash::cfm::clkd_divld) ? fmt::format("written (0x{:02X})", f.clkd & 0x7F)
                                                    : std::string("not written yet"));
        out.line("Times:      program {} a longword, page erase {}, mass erase {} (typical, device table)",
                 time_text(f.program_ns), time_text(f.erase_ns), time_text(f.chip_erase_ns));
        j.update({{"flashbar", f.flashbar}, {"cfmprot", f.prot}, {"locked", f.locked}, {"cfmsec", f.sec},
                  {"secured", f.secured}, {"clock_hz", f.clock_hz}, {"cfmclkd", f.divider},
                  {"cfmclkd_written", (f.clkd & flash::cfm::clkd_divld) != 0},
                  {"flash_clock_hz", f.flash_clock_hz}});
    } else {
        out.line("Flash:      {} at {:08X}-{:08X}, {}, maker 0x{:04X} device 0x{:04X}, {} boot", f.kind_text(), f.base,
                 f.base + f.size - 1, kib_text(f.size), f.maker, f.chip, f.top_boot ? "top" : "bottom");
        out.line("Sectors:    {}", block_map(f));
        out.line("Protection: {}", protected_list(f));
        out.line("Times:      word program {}, sector erase {}, chip erase {} (typical, from its CFI table)",
                 time_text(f.program_ns), time_text(f.erase_ns), time_text(f.chip_erase_ns));
        j.update({{"maker", f.maker}, {"chip", f.chip}, {"top_boot", f.top_boot}, {"secured", false}});
    }
    out.result() = j;
}

// ---- flash erase ----

void erase_command(Session &s, bool all, const std::vector<std::string> &range, const FlashOptions &o) {
    auto options = options_of(s, o);
    // all == !range.empty() is true both when --all and a range are given together and when
    // neither is given.
    if (all == !range.empty()) throw UsageError("give --all, or the range to erase as FIRST LAST (or FIRST-LAST)");
    uint32_t first = 0, last = 0;
    if (!all) {
        // A single argument with a dash is split at its first dash, so "0x0-0xFFFF" gives first
        // 0x0 and last 0xFFFF.
        if (range.size() == 1 && range[0].find('-') != std::string::npos) {
            first = parse_number(range[0].substr(0, range[0].find('-')), "first address");
            last = parse_number(range[0].substr(range[0].find('-') + 1), "last address");
        } else if (range.size() == 2) {
            first = parse_number(range[0], "first address");
            last = parse_number(range[1], "last address");
        } else {
            throw UsageError("give the range to erase as FIRST LAST (or FIRST-LAST)");
        }
    }
    // Detection comes after the arguments are parsed, so a usage error never reaches the target.
    Flash f = detect_flash(s, options);
    const auto report = with_flash(s, options, [&] {
        return all ? flash::erase_all(f, options) : flash::erase_range(f, first, last, options);
    });
    Json regions = Json::array();
    report_regions(s, f, report, regions);
    s.out().result() = {{"regions", regions}, {"seconds", report.seconds}};
}

// ---- flash unsecure ----

void unsecure_command(Session &s, const FlashOptions &o) {
    auto options = options_of(s, o);
    Flash f = detect_flash(s, options);
    if (f.kind != Kind::on_chip) throw CliError(fmt::format("the {} has no flash module to secure", f.device));
    // An open part is refused here, so this command never mass-erases a part that only needed
    // erase --all.
    if (!f.secured) {
        throw CliError(fmt::format("the {} is not secured (CFMSEC 0x{:08X}); nothing was erased ('cfbdm flash "
                                   "erase --all' erases it)",
                                   f.part->name, f.sec));
    }
    with_flash(s, options, [&] {
        flash::unsecure(f, options);
        // unsecure() gives no report, and with_flash needs a Report to return.
        return flash::Report{};
    });
    // The part reads its configuration field again at reset.
    s.target().connect();
    // Detects again with the same device name, to read the CFMSEC that the part loaded at reset.
    Flash after = flash::detect(f.device, options);
    if (after.secured) {
        throw CliError(fmt::format("the mass erase ran, but the {} is still secured after the reset (CFMSEC "
                                   "0x{:08X})",
                                   f.part->name, after.sec));
    }
    s.out().line("Mass-erased the {} and reset it: it is open (CFMSEC 0x{:08X}); its flash is erased", f.part->name,
                 after.sec);
    s.out().result() = {{"secured", false}, {"cfmsec", after.sec}, {"erased", true}};
}

}  // namespace

// Called with the signals blocked. True means that a flash operation is running and will stop
// after its current block; false leaves the signal to the caller.
bool flash_interrupt() {
    if (!programming) return false;
    stop = true;
    return true;
}

void add_flash_options(CLI::App *command, FlashOptions &o, bool programs) {
    command->add_option("--clock", o.clock, "The board's system clock in Hz, for the flash clock divider");
    command->add_flag("--no-ram-routine", o.no_ram_routine,
                      "Drive every flash command over the debug link instead of a routine in the target's SRAM");
    // Commands that only erase stop here, without --keep-rest and --allow-secure.
    if (!programs) return;
    command->add_flag("--keep-rest", o.keep_rest,
                      "Keep what a partly touched flash page or sector held outside the image (read back first)");
    command->add_flag("--allow-secure", o.allow_secure,
                      "Program a flash configuration field that secures the part");
}

void add_flash_command(CLI::App &app, const SessionSource &session) {
    auto flash = app.add_subcommand("flash", "Show, erase and recover the target's flash (load programs it)");
    flash->require_subcommand(1);
    // Wraps each subcommand's body: the session is obtained only when the callback runs, and its
    // output is finished after the body returns.
    auto run = [session](auto body) {
        return [session, body] {
            Session &s = session();
            body(s);
            s.out().finish();
        };
    };
    {
        auto info = flash->add_subcommand("info", "The flash: kind, size, pages or sectors, protection, security, clock");
        // Held in shared_ptr because CLI11 writes the parsed values through these references after
        // this function has returned, and the callbacks read them.
        auto o = std::make_shared<FlashOptions>();
        // info and unsecure add only --clock, not --no-ram-routine.
        info->add_option("--clock", o->clock, "The board's system clock in Hz");
        info->callback(run([o](Session &s) { info_command(s, *o); }));
    }
    {
        auto erase = flash->add_subcommand("erase", "Erase the whole flash (--all) or the pages or sectors of a range");
        auto o = std::make_shared<FlashOptions>();
        auto all = std::make_shared<bool>(false);
        auto range = std::make_shared<std::vector<std::string>>();
        erase->add_flag("--all", *all, "The whole flash (a mass erase, a chip erase)");
        erase->add_option("range", *range, "FIRST LAST, or FIRST-LAST: every page or sector they touch");
        add_flash_options(erase, *o, false);
        erase->callback(run([=](Session &s) { erase_command(s, *all, *range, *o); }));
    }
    {
        auto unsecure = flash->add_subcommand("unsecure", "Mass-erase a secured part, which makes it usable again");
        auto o = std::make_shared<FlashOptions>();
        unsecure->add_option("--clock", o->clock, "The board's system clock in Hz");
        unsecure->callback(run([o](Session &s) { unsecure_command(s, *o); }));
    }
}

// True means that the image went through flash programming, and RAM segments were written too.
// False hands the whole image to the plain load: the file did not parse, the device is unknown and
// no read-only region is touched, or no byte falls in the flash.
bool load_through_flash(Session &s, const FlashLoad &load) {
    auto &t = s.target();
    std::vector<Segment> segments;
    try {
        segments = read_image(load.file, load.binary_address.value_or(0));
    } catch (const CliError &) {
        return false;  // the plain load names the record that is wrong, after loading what came before
    }
    for (auto &segment : segments) segment.address += load.offset;
    auto options = options_of(s, load.flash);
    // Identification needs a halt request; a core that ran goes on running for a plain load.
    const bool was_running = !t.halted();
    const std::string device = device_of(s);
    // While armed, the destructor resumes the core on every return or exception. This keeps a core
    // that was running before identification running for the plain load.
    struct Resume {
        bool armed;
        ~Resume() {
            if (armed) resume();
        }
    } resume_plain_load{was_running};
    // Whether the image touches flash: the device table's flash of the part, or, for a part it
    // does not know, the flash of the device's boards.
    const bool known = !flash::parts_of(device).empty();
    // An overlap test on half-open ranges, done in 64 bits so that a segment ending at 4 GiB does
    // not wrap. Base 0 with size 0x40000 and a segment at 0x3FFF0 of 0x20 bytes overlap.
    auto touches = [&](uint32_t base, uint64_t size) {
        for (const auto &segment : segments)
            if (!segment.bytes.empty() && segment.address < base + size &&
                base < uint64_t{segment.address} + segment.bytes.size())
                return true;
        return false;
    };
    // For an unknown device, any typical region that takes no writes and is touched by the image
    // is refused. A clean return leaves the image to the plain load.
    if (!known) {
        refuse_if_secured(device);
        for (const auto &r : typical_memory_map(device)) {
            if (r.takes_writes || !touches(r.base, r.size)) continue;
            throw CliError(fmt::format("{} puts bytes into {} ({:08X}-{:08X}) of the {}, whose flash cfbdm does not "
                                       "know: the flash device table has no row for it, so it is not programmed",
                                       load.file, r.name, r.base, static_cast<uint32_t>(r.base + r.size - 1), device));
        }
        return false;
    }
    // Where the flash can be at most, before it is asked (a CFI query writes commands to it): the
    // module's array at FLASHBAR, or up to 64 MiB of NOR flash from its chip select.
    const flash::Part &part = *flash::parts_of(device).front();
    if (part.on_chip) {
        const uint32_t size = part.on_chip->size.value;
        const uint32_t flashbar = get_control(flash::cfm::flashbar_register);
        check_critical_error();
        // Checks both the FLASHBAR now in the core and the table's value, each aligned down to the
        // array size: FLASHBAR 0x00000021 with size 0x40000 gives base 0. The image is passed on
        // only if it misses both.
        if (!touches(flashbar & ~(size - 1), size) && !touches(part.on_chip->flashbar.value & ~1u, size)) return false;
    } else {
        const uint64_t base = part.external->base.value;
        // The window is capped at 64 MiB and clipped at 4 GiB: a base of 0xFFE00000 gives 2 MiB.
        if (!touches(static_cast<uint32_t>(base), std::min<uint64_t>(64ull << 20, (1ull << 32) - base))) return false;
    }
    Flash f = detect_flash(s, options);
    // The exact check, now that detection has given the real base and size.
    if (!touches(f.base, f.size)) return false;
    resume_plain_load.armed = false;  // flash programmed: the core stays halted

    std::vector<Segment> in_flash, outside;
    // Segments that straddle the flash's edge are split, so in_flash holds only bytes inside
    // [f.base, f.base + f.size).
    flash::split_segments(segments, f.base, f.size, in_flash, outside);
    if (!t.halted()) t.halt();
    const auto report = with_flash(s, options, [&] { return flash::program(f, in_flash, options); });
    Json regions = Json::array();
    uint64_t flash_bytes = 0;
    for (const auto &segment : in_flash) flash_bytes += segment.bytes.size();
    // The sum of the flash's typical times for the erases and the programs, printed next to the
    // measured seconds.
    const auto limit = report.erase_limit_ns + report.program_limit_ns;
    s.out().line("Programmed {} of {} into the {} in {:.2f} s ({}; the flash's own time for it {:.2f} s)",
                 kib_text(flash_bytes), load.file, f.kind_text(), report.seconds,
                 report.ram_routine ? "RAM routine" : "over the debug link", static_cast<double>(limit) / 1e9);
    report_regions(s, f, report, regions);
    // A program linked for flash runs from its reset vector: the reset comes before the RAM part,
    // which a start-up would not clear then.
    if (load.run) t.connect();
    // RAM segments are written after the flash, and after the reset when --run is given, so the
    // reset cannot wipe them. Each is read back with 4-byte accesses.
    for (const auto &segment : outside) {
        t.write(segment.address, segment.bytes, 4);
        std::vector<uint8_t> errors;
        const auto back = t.read(segment.address, static_cast<uint32_t>(segment.bytes.size()), 4, &errors);
        bool same = true;
        for (std::size_t i = 0; i < back.size() && same; ++i) {
            // A byte matches only if it reads the same and had no access error. With --no-verify a
            // mismatch only ends the comparison, without an error.
            if (back[i] == segment.bytes[i] && !errors[i]) continue;
            same = false;
            if (!load.no_verify) {
                throw CliError(fmt::format("the load did not take: memory at 0x{:08X} reads 0x{:02X} where 0x{:02X} "
                                           "was written",
                                           segment.address + i, back[i], segment.bytes[i]));
            }
        }
        const uint32_t last = segment.address + static_cast<uint32_t>(segment.bytes.size()) - 1;
        s.out().line("ram   {:08X}-{:08X}: {} written{}", segment.address, last, kib_text(segment.bytes.size()),
                     load.no_verify ? "" : ", verified");
        regions.push_back({{"kind", "ram"}, {"first", segment.address}, {"last", last},
                           {"written", segment.bytes.size()}, {"verified", !load.no_verify}});
    }
    s.out().result() = {{"file", load.file}, {"regions", regions}, {"seconds", report.seconds},
                        {"program_seconds", report.program_seconds},
                        {"flash_limit_seconds", static_cast<double>(limit) / 1e9},
                        {"ram_routine", report.ram_routine}, {"verified", true}};
    return true;
}

}  // namespace cfbdm::cli
