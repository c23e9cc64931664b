// The world as text for people (cfbdm-sim without --json).
#include "cfbdm_sim/profiles.h"
#include "cfbdm_sim/world.h"

#include "flash_device.h"

#include <fmt/format.h>

namespace cfbdm::sim {
namespace {

// Picks the largest binary unit that divides the value exactly and falls back to bytes. For
// example, 0x100000 gives "1 MiB", while 1536 is not a whole number of KiB and gives "1536 bytes";
// 0 gives "0 bytes".
std::string size_text(uint64_t v) {
    if (v >= (1ull << 30) && v % (1ull << 30) == 0) return fmt::format("{} GiB", v >> 30);
    if (v >= (1ull << 20) && v % (1ull << 20) == 0) return fmt::format("{} MiB", v >> 20);
    if (v >= (1ull << 10) && v % (1ull << 10) == 0) return fmt::format("{} KiB", v >> 10);
    return fmt::format("{} bytes", v);
}

// The end shown is inclusive, base + size - 1. For example, base 0x20000000 with size 0x10000
// prints "0x20000000-0x2000FFFF".
std::string range_text(const AddressRange &r) {
    return fmt::format("0x{:08X}-0x{:08X}", r.base, r.base + r.size - 1);
}

const char *type_text(RegionType t) {
    switch (t) {
    case RegionType::ram: return "ram";
    case RegionType::rom: return "rom";
    case RegionType::io: return "io";
    case RegionType::bus_error: return "bus error";
    }
    // Reached only for a value outside the four enumerators; the text is then empty.
    return "";
}

// Gathers one line for each fault that is set, in a fixed order, then prints them under "faults:"
// six spaces in. With no fault set, the single line "faults: none" is printed instead.
void describe_faults(std::string &out, const TargetFaults &f) {
    std::vector<std::string> lines;
    if (f.not_ready_frames) {
        lines.push_back(fmt::format("every memory access stays not ready for {} frames", f.not_ready_frames));
    }
    for (const AddressRange &r : f.bus_error) lines.push_back("bus error at " + range_text(r));
    for (const AddressRange &r : f.hung) {
        lines.push_back("bus cycles hang at " + range_text(r) + " until a forced acknowledge");
    }
    if (!f.illegal_commands.empty()) {
        std::string names;
        // Joins the command names with ", " and puts no separator before the first one.
        for (BdmCommand c : f.illegal_commands) {
            names += (names.empty() ? "" : ", ") + std::string(command_name(c));
        }
        lines.push_back("answered as illegal commands: " + names);
    }
    if (f.drop_edge_after_frames) {
        lines.push_back(fmt::format("one clock edge is missed after {} frames", *f.drop_edge_after_frames));
    }
    if (f.never_freezes) lines.push_back("never freezes: BKPT and reset into background mode are ignored");
    if (f.no_hardware_breakpoints) lines.push_back("no hardware breakpoints: TDR arms nothing");
    if (f.silent_when_halted) lines.push_back("silent when halted: halted indication on, BDM port floating");
    if (lines.empty()) {
        out += "    faults: none\n";
        return;
    }
    out += "    faults:\n";
    for (const std::string &l : lines) out += "      " + l + "\n";
}

// Appends the target's block under a port or card heading, with every line indented at least two
// spaces. A per-target instructions_per_access or instructions_per_second overrides the world's
// value when set.
void describe_target(std::string &out, const std::optional<TargetConfig> &t, const WorldConfig &world) {
    const uint32_t world_per_access = world.instructions_per_access;
    if (!t) {
        out += "  no target: the lines float (status reads 0x7F, every frame S=1 0xFFFF)\n";
        return;
    }
    const Profile *p = find_profile(t->profile);
    // The identification is reported as the profile's only when HRL, chip identification words and
    // MBAR all equal the profile's. An unknown profile name (p null) always counts as differing.
    bool as_profile = p && p->hrl == t->hrl && p->chip_id == t->chip_id && p->mbar == t->mbar;
    out += fmt::format("  target {}: profile {}", t->name, t->profile);
    if (p) out += fmt::format(" ({})", p->description);
    out += "\n";
    if (as_profile) {
        out += fmt::format("    identifies as {}\n", p->identifies_as);
    } else {
        out += "    identification differs from the profile's\n";
    }
    out += fmt::format("    debug module: HRL {} (debug revision class {})\n", t->hrl,
                       debug_revision_class(t->hrl));
    for (const ChipIdWord &w : t->chip_id) {
        // The word is shown with two derived numbers. For example, 0x4C12 gives p = 0x4C12 >> 6 =
        // 304 (printed in decimal) and high byte 0x4C.
        out += fmt::format("    chip identification: word 0x{:04X} at 0x{:08X} (p = {}, high byte 0x{:02X})\n",
                           w.value, w.address, w.value >> 6, w.value >> 8);
    }
    if (t->mbar) {
        out += fmt::format("    MBAR block: {} at the base set in control register 0x0C0F (valid bit 0)",
                           size_text(t->mbar->size));
        if (t->mbar->id) {
            out += fmt::format(", identification 0x{:08X} at MBAR+0x{:X}", *t->mbar->id, t->mbar->id_offset);
        }
        out += "\n";
    }
    out += "    memory:\n";
    for (const RegionConfig &r : t->memory) {
        out += fmt::format("      {:<10} {:<9} {}  {}\n", r.name, type_text(r.type), range_text(r.range),
                           size_text(r.range.size));
    }
    out += "      anything else: bus error\n";
    if (t->flash) {
        std::string text = describe_flash(*t->flash);
        // Re-indents describe_flash's text by four spaces, one line at a time. Each piece runs
        // through its own '\n', which describe_flash puts at the end of every line.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            out += "    " + text.substr(at, end - at + 1);
            at = end + 1;
        }
    } else {
        out += "    programmable flash: none\n";
    }
    // The preload list is compared whole against the idle program built for this profile's boot
    // stack. Any other preload, or no profile, lists each block by size and address instead.
    if (p && t->preload == idle_program(p->boot_stack)) {
        out += "    preloaded: the idle program (vectors at 0, a counting loop at 0x400)\n";
    } else {
        for (const Preload &pre : t->preload) {
            out += fmt::format("    preloaded: {} bytes at 0x{:08X}\n", pre.bytes.size(), pre.address);
        }
    }
    // A per-second value of 0 means no clock. In that case the sentence ends in "(no clock)"
    // instead of a rate.
    const uint32_t per_second = t->instructions_per_second.value_or(world.instructions_per_second);
    out += fmt::format("    starts {}; a running core executes {} instructions per host access{}\n",
                       t->state == StartState::halted ? "halted in background mode" : "running",
                       t->instructions_per_access.value_or(world_per_access),
                       per_second ? fmt::format(" and keeps up with the clock at {} a second", per_second)
                                  : std::string(" (no clock)"));
    describe_faults(out, t->faults);
}

}  // namespace

// Builds the whole description as one string: a header with counts, then one section per parallel
// port, PCI card, USB device, programmer, FTDI pod and open-source pod. Each section is followed
// by its target's block.
std::string describe_world(const WorldConfig &config) {
    std::string out;
    out += fmt::format("Simulated world: {} parallel port(s), {} PCI card(s)\n", config.lpt.size(),
                       config.pci.size());
    for (const LptConfig &l : config.lpt) {
        out += fmt::format("\nLPT{} at 0x{:03X} (data, status, control at 0x{:03X}-0x{:03X}): BDM cable\n",
                           l.number, l.base, l.base, l.base + 2);
        describe_target(out, l.target, config);
    }
    for (std::size_t i = 0; i < config.pci.size(); ++i) {
        const PciConfig &c = config.pci[i];
        out += fmt::format("\nPCI card {}: regions", i + 1);
        // Cards are numbered from 1, and region_value gets that number with regions 1 to 4.
        for (int r = 1; r <= 4; ++r) {
            out += fmt::format(" 0x{:08X}", card::region_value(static_cast<int>(i + 1), r));
        }
        out += fmt::format("; a shift shows busy for {} poll(s)\n", c.shift_polls);
        if (c.faults.stuck_busy) out += "  fault: the busy bit never clears\n";
        describe_target(out, c.target, config);
    }
    for (std::size_t i = 0; i < config.usb_pods.size(); ++i) {
        const UsbPodConfig &u = config.usb_pods[i];
        out += fmt::format("\nUSB device {} ({}): \"{}\", product 0x{:04X}, release 0x{:04X}, firmware {}.{:02}, "
                           "round trip {} us\n",
                           i + 1, u.name, u.identity, u.product_id, u.release, u.version_major, u.version_minor,
                           u.latency_us);
        describe_target(out, u.target, config);
    }
    for (const ProgrammerConfig &p : config.programmers) {
        // Model 2 is labelled a trace pod and any other model a programmer.
        out += fmt::format("\n{} {} ({}): serial {}, firmware {}.{:02}{}; Ethernet {} us one way, serial {} baud\n",
                           p.model == 2 ? "Trace pod" : "Programmer", p.name, p.model, p.serial, p.version_major,
                           p.version_minor, p.usb ? ", also on USB" : "", p.ethernet_latency_us, p.baud);
        describe_target(out, p.target, config);
    }
    for (std::size_t i = 0; i < config.ftdi_pods.size(); ++i) {
        const FtdiPodConfig &f = config.ftdi_pods[i];
        out += fmt::format("\nFTDI pod {} ({}): serial {}, \"{}\", firmware {}.{:02}, round trip {} us\n", i + 1, f.name,
                           f.serial, f.description, f.version_major, f.version_minor, f.latency_us);
        describe_target(out, f.target, config);
    }
    for (std::size_t i = 0; i < config.osbdm_pods.size(); ++i) {
        const OsbdmPodConfig &o = config.osbdm_pods[i];
        // Only bytes 2, 3 and 5 of the version array are shown: byte 3 as the target type, and 2
        // and 5 as the firmware's major and minor.
        out += fmt::format("\nOpen-source pod {} ({}){}: target type {}, firmware {}.{:02}, round trip {} us, "
                           "{} bytes a block round trip\n",
                           i + 1, o.name, o.bootloader ? " in boot-loader mode" : "", o.version[3], o.version[2],
                           o.version[5], o.latency_us, o.block_chunk);
        describe_target(out, o.target, config);
    }
    return out;
}

}  // namespace cfbdm::sim
