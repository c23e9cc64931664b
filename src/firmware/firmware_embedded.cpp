// The embedded open-source pod's firmware update. The pod's own boot loader does the work, reached
// through the driver library's boot-loader calls; the pod is in boot-loader mode only while the
// user has its jumper in, so the user is asked to put it in first and to take it out at the end.
#include "core/trace.h"
#include "firmware/firmware_file.h"
#include "firmware/firmware_sequences.h"
#include "firmware/firmware_update.h"
#include "loaders/image_store.h"
#include "loaders/loadall.h"
#include "osbdm/osbdm_header.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace cfbdm::firmware {

using loaders::ImageRun;
using loaders::image_store_runs;

namespace {

using update::status;

// The pod's firmware area: below it the MCU's registers and RAM, above it the boot loader.
constexpr uint32_t window_start = 0x10B0, window_end = 0xFBFF;  // inclusive
constexpr uint32_t erase_block = 0x200, first_block = 0x1200, last_block = 0xFA00;

// A user who reconnects the cable needs a moment until the pod has enumerated again.
constexpr int replug_polls = 30;
constexpr auto replug_poll = std::chrono::milliseconds(100);

bool inside(const ImageRun &run) {
    return run.address >= window_start && uint64_t{run.address} + run.bytes.size() - 1 <= window_end;
}

std::vector<ImageRun> runs_inside() {
    std::vector<ImageRun> runs;
    for (const ImageRun &run : image_store_runs())
        if (inside(run)) runs.push_back(run);
    return runs;
}

bool wait_for_boot_loader() {
    for (int i = 0; i < replug_polls; ++i) {
        if (osbdm::osbdm_bootloader_open_device_in_bootloader_mode()) return true;
        std::this_thread::sleep_for(replug_poll);
    }
    return false;
}

bool erase_all() {
    if (!osbdm::osbdm_bootloader_erase_flash_block(window_start, first_block - 1)) return false;
    for (uint32_t a = first_block; a <= last_block; a += erase_block) {
        status(fmt::format("Erasing Address ${}", hex8(a)));
        if (!osbdm::osbdm_bootloader_erase_flash_block(a, a + erase_block - 1)) return false;
    }
    return true;
}

// Programs or verifies each run, with its status line after each and the error line at the first
// failure.
bool each_run(const std::vector<ImageRun> &runs, bool (*call)(uint32_t, uint32_t, const uint8_t *),
              const std::string &what) {
    for (const ImageRun &run : runs) {
        const bool ok = call(run.address, static_cast<uint32_t>(run.bytes.size()), run.bytes.data());
        status(what + " ...");
        if (!ok) {
            status(what + " : ERROR!!!");
            return false;
        }
    }
    return true;
}

}  // namespace

SequenceEnd embedded_pod_sequence(const std::string &file) {
    if (!osbdm::osbdm_bootloader_open_device_in_bootloader_mode()) {
        if (!update::ask_ok_cancel("Old OSJTAG/OSBDM firmware has been detected. The embedded firmware needs to be in "
                                   "bootloader mode to update. Please unplug the USB cable, insert a jumper on the "
                                   "2-pin bootloader header (connecting JM60 IRQ to ground), and reconnect the USB "
                                   "cable."))
            return SequenceEnd::declined;
        if (!wait_for_boot_loader()) {
            // What the user has to do, beside the general line: without the jumper nothing else helps.
            status("Error. Check Port, Power, and Connections. The pod did not start in its bootloader: unplug the "
                   "USB cable, insert a jumper on the 2-pin bootloader header (connecting JM60 IRQ to ground), "
                   "reconnect the USB cable and connect again.");
            return SequenceEnd::not_ready;
        }
    }
    status("Booting OSBDM to bootloader (please wait) ... ");
    status("");
    status("Loading new Firmware data ...");
    if (!read_firmware_file(file, FileMode::plain)) {
        status("Cant find Update file.");
        return SequenceEnd::failure;
    }
    status("Success.");
    std::vector<ImageRun> runs = runs_inside();
    if (runs.empty()) {
        // Not an update file of the maker's: perhaps the object file itself.
        if (!loaders::load_object_file(file)) {
            status("Cant find Update file.");
            return SequenceEnd::failure;
        }
        status("Success.");
        runs = runs_inside();
        if (runs.empty()) {
            status("ERROR - No data to program!");
            return SequenceEnd::failure;
        }
    }

    status("Erasing MCU Firmware \"update\" block ... ");
    if (!erase_all()) {
        status("Flash Erase Failed.");
        return SequenceEnd::failure;
    }
    status("Flash Erase Success.");

    if (!each_run(runs, osbdm::osbdm_bootloader_program_flash_block, "Updating OSBDM/OSJTAG firmware"))
        return SequenceEnd::failure;
    status("Programming MCU Flash ... Success.");
    status("");
    if (!each_run(runs, osbdm::osbdm_bootloader_verify_flash_block, "Verifying OSBDM/OSJTAG firmware"))
        return SequenceEnd::failure;
    status("Verifying MCU Flash ... ");
    status("Success.");
    if (!osbdm::osbdm_bootloader_open_device_in_bootloader_mode()) {
        status("Error. Check Port, Power, and Connections.");
        return SequenceEnd::failure;
    }
    osbdm::osbdm_bootloader_close_device();
    status(" ");
    status("All steps completed successfully.");
    // Whatever the answer, the pod is reconnected after this: the instruction is all there is.
    update::ask_ok_cancel("The embedded OSJTAG/OSBDM needs to enter run mode to start the debug/programming session. "
                          "Please unplug the USB cable, remove the jumper from the 2-pin bootloader header, and "
                          "reconnect the USB cable.");
    return SequenceEnd::success;
}

bool reopen_embedded_pod() {
    osbdm::osbdm_bootloader_close_device();
    for (int i = 0; i < replug_polls; ++i) {
        osbdm::osbdm_enumerate_usb_devices();
        bool listed = false;
        for (int32_t d = 1; d <= osbdm::osbdm_device_count(); ++d) listed = listed || !osbdm::osbdm_device_name(d).empty();
        if (listed) return osbdm::osbdm_bootloader_reopen_last_osbdm_device_in_debug_mode();
        std::this_thread::sleep_for(replug_poll);
    }
    trace_line("The open-source pod did not come back in debug mode.");
    return false;
}

}  // namespace cfbdm::firmware
