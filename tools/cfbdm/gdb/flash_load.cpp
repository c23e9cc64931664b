/*
 * Serves GDB's vFlash packets for a flash that the programmer library recognises. `with_flash`
 * must run first: it detects the flash and rewrites the memory map so GDB sees the flash blocks as
 * programmable. `packet` then collects the erase ranges and written data in the shared state until
 * vFlashDone, when everything is erased, programmed and verified at once and the state is emptied.
 */
#include "flash_load.h"

#include "../flash/programmer.h"
#include "packets.h"

#include <cfbdm/cfbdm.h>
#include <fmt/format.h>

#include <algorithm>

namespace cfbdm::gdb {

struct FlashLoad::State {
    std::optional<flash::Flash> flash;
    // Erase ranges are kept inclusive, as first and last address.
    std::vector<flash::Segment> writes;                   // since the last vFlashDone
    std::vector<std::pair<uint32_t, uint32_t>> erases;  // first, last
};

FlashLoad::FlashLoad() : state_(std::make_unique<State>()) {}
FlashLoad::~FlashLoad() = default;

std::vector<MemoryRegion> FlashLoad::with_flash(cli::Target &target, const std::vector<MemoryRegion> &map) {
    try {
        // When detection fails, the flash stays empty and the map is returned unchanged, so later
        // vFlash packets throw.
        state_->flash = flash::detect(target.device_name(), {});
    } catch (const std::exception &) {
        check_critical_error();  // what detection met is no concern of the session's
        state_->flash.reset();
        return map;
    }
    const flash::Flash &f = *state_->flash;
    std::vector<MemoryRegion> flash_regions;
    // Merges adjacent blocks of equal size into one region: blocks of 0x2000 at 0x0 and 0x2000
    // become one region at 0x0 of length 0x4000 with blocksize 0x2000.
    for (const auto &b : f.blocks) {
        if (!flash_regions.empty() && flash_regions.back().flash_block == b.size &&
            flash_regions.back().start + flash_regions.back().length == b.address) {
            flash_regions.back().length += b.size;
        } else {
            flash_regions.push_back({b.address, b.size, true, b.size});
        }
    }
    // The other regions, less what the flash covers.
    std::vector<MemoryRegion> out;
    const uint64_t first = f.base, end = uint64_t{f.base} + f.size;
    for (const auto &r : map) {
        const uint64_t r_end = uint64_t{r.start} + r.length;
        // Regions that do not touch the flash are kept whole; one that overlaps keeps only its
        // parts below and above the flash. For example, 0x0 to 4 GiB less a flash at 0 of 0x40000
        // leaves 0x40000 onward.
        if (r_end <= first || r.start >= end) {
            out.push_back(r);
            continue;
        }
        if (r.start < first) out.push_back({r.start, first - r.start, r.rom, 0});
        if (r_end > end) out.push_back({static_cast<uint32_t>(end), r_end - end, r.rom, 0});
    }
    out.insert(out.end(), flash_regions.begin(), flash_regions.end());
    // Sorts the flash regions in among the others by start address.
    std::sort(out.begin(), out.end(), [](const MemoryRegion &a, const MemoryRegion &b) { return a.start < b.start; });
    return out;
}

std::optional<std::string> FlashLoad::packet(const std::string &packet, bool verbose) {
    State &s = *state_;
    // nullopt hands packets that are not vFlash packets back to the caller; an unknown vFlash
    // packet gets an empty reply, GDB's sign of an unsupported packet.
    if (packet.rfind("vFlash", 0) != 0) return std::nullopt;
    if (!s.flash) throw std::runtime_error("no flash the programmer knows is in the memory map");
    if (packet.rfind("vFlashErase:", 0) == 0) {
        auto at = parse_address_length(std::string_view(packet).substr(12), 0, nullptr);
        if (!at || at->length == 0) return "E01";
        // For example, address 0x1000 with length 0x1000 is stored as 0x1000-0x1FFF; a zero length
        // is refused because it has no last address.
        s.erases.push_back({at->address, at->address + at->length - 1});
        return "OK";
    }
    if (packet.rfind("vFlashWrite:", 0) == 0) {
        const std::string_view args = std::string_view(packet).substr(12);
        const auto colon = args.find(':');
        if (colon == std::string_view::npos) return "E01";
        const auto address = parse_hex32(args.substr(0, colon));
        auto data = unescape_binary(args.substr(colon + 1));
        if (!address || !data) return "E01";
        // The data is unescaped from GDB's binary encoding, and writes of zero bytes are dropped.
        if (!data->empty()) s.writes.push_back({*address, std::move(*data)});
        return "OK";
    }
    if (packet == "vFlashDone") {
        auto writes = std::move(s.writes);
        auto erases = std::move(s.erases);
        // Clearing the moved-from vectors makes sure the next load starts empty, even if this one
        // throws.
        s.writes.clear();
        s.erases.clear();
        flash::Options options;
        if (verbose) options.note = [](const std::string &text) { fmt::print(stderr, "cfbdm gdb: {}\n", text); };
        if (!test_for_freeze()) go_to_background();
        try {
            // Blocks GDB erased without writing into them are erased; the rest is programmed
            // (which erases what it touches) and verified.
            for (const auto &[first, last] : erases) {
                const bool written = std::any_of(writes.begin(), writes.end(), [&](const flash::Segment &w) {
                    // Checks whether a write overlaps the erase range: erasing 0x0-0xFFFF with a
                    // write at 0x8000 counts as written, so programming handles it.
                    return w.address <= last && first < w.address + w.bytes.size();
                });
                if (!written) flash::erase_range(*s.flash, first, last, options);
            }
            std::vector<flash::Segment> in_flash, outside;
            // Splits the writes into those inside the flash and those outside it; any write
            // outside fails the whole load before anything is programmed.
            flash::split_segments(writes, s.flash->base, s.flash->size, in_flash, outside);
            if (!outside.empty()) {
                throw std::runtime_error(fmt::format("vFlashWrite at 0x{:08x}, outside the flash", outside.front().address));
            }
            const auto report = flash::program(*s.flash, in_flash, options);
            if (verbose) {
                for (const auto &r : report.regions)
                    fmt::print(stderr, "cfbdm gdb: flash {:08X}-{:08X}: {} erased, {} bytes programmed, verified\n",
                               r.first, r.last, r.erased, r.programmed);
            }
        } catch (const flash::FlashError &e) {
            // Flash errors are rethrown as runtime_error so the caller reports them the same way
            // as the other vFlash failures.
            throw std::runtime_error(e.what());
        }
        return "OK";
    }
    return "";
}

}  // namespace cfbdm::gdb
