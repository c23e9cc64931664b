// The stand-alone programmer's own flash and the firmware that runs from it.
//
// Sector flash at 0xF0000000: eight 8 KiB boot sectors (0-7, never erased) and 64 KiB sectors
// 8-23 from 0xF0010000. Three lockable blocks: 2 (sectors 8-15), 3 (16-23) and 4 (11-23); a
// sector erases when one block that holds it is unlocked. Blocks 2 and 4 lock at every start,
// block 3 too while an intermediate kernel version runs (8.15/8.16 on type 0, 7.51/7.52 on type
// 1, 1.15/1.16 above). Writes only clear bits, as real flash does.
//
// What runs after a start:
// - region 1 (0xF0090000-0xF010FFFF) when the length and CRC-32 at 0xF010FFF8 match the bytes from
//   0xF0090400 (and every further region of the table below 0xF0110000 matches): the main firmware
//   when a region table stands there (its first word 0), else the intermediate kernel (or a
//   one-stage image). The running region name is "PRIMARY" under the main firmware and
//   "INTERMEDIATE" under the kernel;
// - otherwise the primary kernel at 0xF0010000, when the length and CRC at 0xF003FFF8 match the
//   bytes from 0xF0010400 ("PRIMARY");
// - otherwise the boot ROM, version "0.00" ("ROM").
// The version text of what runs is the "M.mm" at offset 0x58 of its image (0xF0090458 or
// 0xF0010458), "0.00" when none stands there.
//
// Universal bootloader regions (type codes 13 and 14), by region selector: 0 BootloaderPP and 5
// Bootstrap, each a window 0x88000-0xF7FFF with CRC and length (least significant byte first) at
// 0xF8000; 1 the eMMC Boot1 application, 0x8000000-0x80F7FFF, checked by the read-back command.
// A region's version is the "M.mm" at offset 0x58 of its window while its check holds.
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/programmer_config.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cfbdm::sim {

class CFBDM_SIM_API ProgrammerFlash {
public:
    // A factory-fresh flash: a primary kernel at 1.00 and the main firmware at `version`.
    ProgrammerFlash(uint8_t model, uint16_t version, ProgrammerFaults &faults);

    // What the firmware reports.
    std::string version_text() const { return version_text_; }
    std::string region_name() const { return region_name_; }

    uint8_t byte(uint32_t address) const;
    bool unlock(uint8_t block);
    bool erase_sector(uint8_t sector);
    // False when the write is lost with the power (power_loss_after_writes); `power_lost` says so.
    bool write(uint32_t address, std::span<const uint8_t> data, bool &power_lost);
    uint32_t crc(uint32_t address, uint32_t length) const;
    uint32_t be32(uint32_t address) const;

    // A start: the locks come back and what runs is chosen again.
    void power_up();

    // A universal bootloader command (7, code, random value, scrambled payload): the reply bytes
    // before the acknowledge. Nothing when the packet is not one.
    std::optional<std::vector<uint8_t>> bootloader(std::span<const uint8_t> packet, bool &power_lost);
    // A universal region's version by its selector (0 BootloaderPP, 5 Bootstrap, 1 eMMC Boot1).
    uint16_t region_version(uint8_t selector) const;

private:
    struct Bank {
        uint32_t start = 0, end = 0;  // window, end exclusive
        uint16_t factory_version = 0;  // until it is first written
        bool written = false;
        std::vector<uint8_t> bytes;   // the window and, for 0 and 5, the eight check bytes after it
        uint32_t emmc_length = 0, emmc_crc = 0;  // the eMMC region's checked values
        bool emmc_checked = false;
    };
    Bank *bank(uint8_t selector);
    const Bank *bank(uint8_t selector) const;
    uint8_t *bank_cells(Bank &b, uint32_t address, std::size_t length);
    bool strike_verify_fault(uint8_t &first);
    bool strike_power_loss();
    bool image_valid(uint32_t data, uint32_t checks) const;
    bool table_valid() const;

    uint8_t model_;
    ProgrammerFaults &faults_;
    std::map<uint32_t, std::vector<uint8_t>> pages_;  // 4 KiB pages by number; absent pages are erased
    bool unlocked_[5] = {};
    std::string version_text_, region_name_;
    std::map<uint8_t, Bank> banks_;
};

}  // namespace cfbdm::sim
