// The description of a simulated world: which cables and cards exist and which target sits behind
// each. It is read from JSON (the file named by CFBDM_SIM_CONFIG, or the built-in default) and
// resolved against the device profiles, so that a TargetConfig holds every value the target uses.
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/programmer_config.h"
#include "cfbdm_sim/usb_config.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cfbdm::sim {

// A broken description. The message names the key: "sim config: lpt[0].target.profile: ...".
class CFBDM_SIM_API ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class RegionType : uint8_t {
    ram,        // read and write
    rom,        // reads; writes are ignored (flash without its programming sequence)
    io,         // peripheral registers, kept as plain storage
    bus_error,  // every access ends in a bus error (carves holes into other regions)
};

struct AddressRange {
    uint32_t base = 0;
    uint64_t size = 0;  // up to 4 GiB

    bool contains(uint32_t address) const { return address >= base && address - base < size; }
    bool overlaps(uint32_t address, unsigned length) const {
        return uint64_t{address} + length > base && address < uint64_t{base} + size;
    }
    bool operator==(const AddressRange &) const = default;
};

struct RegionConfig {
    std::string name;
    RegionType type = RegionType::ram;
    AddressRange range;
    bool operator==(const RegionConfig &) const = default;
};

// A read-only 16-bit chip identification register.
struct ChipIdWord {
    uint32_t address = 0;
    uint16_t value = 0;
    bool operator==(const ChipIdWord &) const = default;
};

// The block of on-chip registers that control register 0x0C0F (MBAR) places in memory when its
// valid bit 0 is set. It is plain storage except for the identification long.
struct MbarConfig {
    uint32_t size = 0x40000;  // a power of two, at least 1 KiB
    std::optional<uint32_t> id;  // the identification long at `id_offset`, read-only
    uint32_t id_offset = 0x50;
    bool operator==(const MbarConfig &) const = default;
};

// Bytes written into memory when the world is built (ignoring read-only regions).
struct Preload {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const Preload &) const = default;
};

// The BDM commands by kind, as fault injection names them.
enum class BdmCommand : uint8_t {
    nop, go, read, write, dump, fill, rdreg, rareg, wdreg, wareg, rcreg, wcreg, rdmreg, wdmreg,
};
CFBDM_SIM_API std::string_view command_name(BdmCommand command);  // "READ", "RDMREG", ...

struct TargetFaults {
    uint32_t not_ready_frames = 0;        // every memory access stays not ready this many frames
    std::vector<AddressRange> bus_error;  // accesses touching these end in a bus error
    std::vector<AddressRange> hung;       // accesses touching these never end until forced
    std::vector<BdmCommand> illegal_commands;       // answered as illegal commands
    std::optional<uint64_t> drop_edge_after_frames;  // the port misses one clock edge after this
                                                     // many whole frames: frames fall out of step
    bool never_freezes = false;       // BKPT and reset into background mode are ignored
    bool silent_when_halted = false;  // halted indication on, BDM port floating
    bool no_hardware_breakpoints = false;  // TDR is storage: a debug module without breakpoints
    bool operator==(const TargetFaults &) const = default;
};

// The target's flash, when it has one the programmer can drive: the ColdFire Flash Module of a
// part with on-chip flash, or a CFI NOR chip (AMD command set, x16) on the board's chip select 0.
// Geometry and timing come from the flash device table (its rows by profile and by chip name).
enum class FlashKind : uint8_t { cfm, cfi };
struct FlashConfig {
    FlashKind kind = FlashKind::cfm;
    std::string part;   // cfm: the device table's part, by profile ("mcf52259"); cfi: the chip
    uint32_t base = 0;  // cfi: where chip select 0 puts the chip
    uint32_t time_percent = 100;  // program and erase times, in percent of the typical ones
    std::optional<uint64_t> reject_after;  // fault: so many commands are taken, the next rejected
    std::vector<uint32_t> protected_sectors;  // cfi: sectors protected in hardware, by number
    bool operator==(const FlashConfig &) const = default;
};

enum class StartState : uint8_t {
    running,  // out of reset, running from the reset vector
    halted,   // out of reset into background mode, as with BKPT held during reset
};

inline constexpr uint32_t default_instructions_per_second = 5000000;

struct TargetConfig {
    std::string name;     // unique in the world; "lpt1", "pci1" unless given
    std::string profile;  // the device profile the values below started from
    uint8_t hrl = 0;      // debug module hardware revision level, CSR bits 20-23
    uint8_t core = 2;     // ColdFire core version 2, 3 or 4 (its cache control)
    std::vector<ChipIdWord> chip_id;
    std::optional<MbarConfig> mbar;
    std::vector<RegionConfig> memory;
    std::vector<Preload> preload;
    StartState state = StartState::running;
    std::optional<uint32_t> instructions_per_access;  // the world's value unless given
    std::optional<uint32_t> instructions_per_second;  // the world's value unless given; none: 0
    TargetFaults faults;
    std::optional<FlashConfig> flash;  // the profile's unless given
    bool operator==(const TargetConfig &) const = default;
};

struct LptConfig {
    int number = 1;  // LPT1-LPT9; the firmware table shows LPT1-LPT3
    uint16_t base = 0x378;
    std::optional<TargetConfig> target;  // none: the cable reads floating lines
    bool operator==(const LptConfig &) const = default;
};

struct CardFaults {
    bool stuck_busy = false;  // the shift never completes
    bool operator==(const CardFaults &) const = default;
};

struct PciConfig {
    uint32_t shift_polls = 1;  // region-1 reads that still show busy after a shift starts
    CardFaults faults;
    std::optional<TargetConfig> target;
    bool operator==(const PciConfig &) const = default;
};

struct UsbPodConfig : UsbDeviceConfig {
    std::optional<TargetConfig> target;
    bool operator==(const UsbPodConfig &) const = default;
};

struct ProgrammerConfig : ProgrammerDeviceConfig {
    std::optional<TargetConfig> target;
    bool operator==(const ProgrammerConfig &) const = default;
};

struct FtdiPodConfig : FtdiPodDeviceConfig {
    std::optional<TargetConfig> target;
    bool operator==(const FtdiPodConfig &) const = default;
};

struct OsbdmPodConfig : OsbdmPodDeviceConfig {
    std::optional<TargetConfig> target;
    bool operator==(const OsbdmPodConfig &) const = default;
};

struct WorldConfig {
    uint32_t instructions_per_access = 8;  // how far a running core gets per host access
    // The wall-clock rate of a running core (0: it moves with host accesses only).
    uint32_t instructions_per_second = default_instructions_per_second;
    std::vector<LptConfig> lpt;
    std::vector<PciConfig> pci;  // card n is pci[n-1]; at most 6
    std::vector<UsbPodConfig> usb_pods;  // USB devices in attach order; at most 19
    std::vector<ProgrammerConfig> programmers;  // programmers and trace pods; at most 19
    std::vector<FtdiPodConfig> ftdi_pods;    // in the FTDI library's order; at most 32
    std::vector<OsbdmPodConfig> osbdm_pods;  // in the open-source pod library's order; at most 32
    bool operator==(const WorldConfig &) const = default;
};

// Parses and resolves a description; throws ConfigError.
CFBDM_SIM_API WorldConfig parse_world_config(std::string_view json);
// Reads the file first; an unreadable file is a ConfigError as well.
CFBDM_SIM_API WorldConfig load_world_config_file(const std::string &path);
// The resolved description as JSON that parses back to the same WorldConfig.
CFBDM_SIM_API std::string world_config_json(const WorldConfig &config);
// The world used when CFBDM_SIM_CONFIG is not set.
CFBDM_SIM_API std::string_view default_world_json();

}  // namespace cfbdm::sim
