// What the open-source pod driver library answers, as the binding reads it: the pod count, open
// and version results, the exchange's status, reply length and bytes, block reads and the
// boot-loader calls, each taken from the input by a stand-in for the library's functions.
// Besides not crashing: the device list stays within its limit and its texts within their set,
// a failure is the pod counted lost (CommandException), and block reads stay within their buffers.
#include "pod_operations.h"

#include "core/library_state.h"
#include "osbdm/osbdm_header.h"
#include "pods/pod_protocol.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

using namespace cfbdm;

struct Input {
    const uint8_t *data = nullptr;
    std::size_t size = 0, at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    // Mostly success: the bytes from 0xF0 up stand for the library's failures.
    uint8_t status() {
        const uint8_t b = byte();
        return b >= 0xF0 ? static_cast<uint8_t>(b & 0x0F) : 0;
    }
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    void fill(uint8_t *destination, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) destination[i] = byte();
    }
} input;

constexpr std::size_t exchange_room = 64;  // what the binding's buffer holds after the code

osbdm::Functions library() {
    osbdm::Functions f;
    f.osbdm_DLL_VERSION = [] { return uint32_t{100}; };
    f.osbdm_open = [](uint8_t) { return input.status(); };
    f.osbdm_close = [] { return uint8_t{0}; };
    f.osbdm_init = [] { return input.byte(); };
    f.osbdm_init_hardware = [] { return input.status(); };
    f.osbdmAPI_exchange_special_feature_command = [](uint8_t, uint32_t *length, uint8_t *data) {
        const uint8_t result = input.status();
        // Any length may come back; the library writes no more than the room it was given.
        *length = input.word() % 80;
        input.fill(data, std::min<std::size_t>(*length, exchange_room));
        return result;
    };
    f.osbdm_get_version = [](uint8_t *buffer) {
        const uint8_t result = input.status();
        input.fill(buffer + 2, 8);
        return result;
    };
    f.osbdm_set_speed = [](uint32_t) { return uint8_t{0}; };
    f.osbdm_get_speed = [](uint32_t *khz) {
        *khz = input.word();
        return uint8_t{0};
    };
    f.osbdm_target_reset = [](uint8_t) { return input.status(); };
    f.osbdm_target_halt = [] { return input.status(); };
    f.osbdm_target_go = [] { return input.status(); };
    f.osbdm_target_step = [] { return input.status(); };
    f.osbdm_bootloader_open_device = [](uint8_t) { return input.status(); };
    f.osbdm_bootloader_erase_flash_block = [](uint32_t, uint32_t) { return input.status(); };
    f.osbdm_bootloader_program_flash_block = [](uint32_t, uint32_t, uint8_t *) { return input.status(); };
    f.osbdm_bootloader_verify_flash_block = [](uint32_t, uint32_t, uint8_t *) { return input.status(); };
    f.osbdm_write_block = [](uint8_t, uint8_t, uint32_t, uint8_t *, uint32_t) { return input.status(); };
    f.osbdm_read_block = [](uint8_t, uint8_t, uint32_t, uint8_t *data, uint32_t count) {
        const uint8_t result = input.status();
        input.fill(data, count);
        return result;
    };
    f.osbdm_write_fill = [](uint8_t, uint8_t, uint32_t, uint8_t *, uint32_t) { return input.status(); };
    return f;
}

bool known_description(const std::string &text) {
    if (text == "Embedded OSBDM/OSJTAG Device" || text == "Embedded OSBDM/OSJTAG Device - Bootloader Mode") return true;
    for (uint8_t type = 0; type < 10; ++type)
        if (text == std::string("Embedded ") + osbdm::architecture_name(type) + " OSBDM/OSJTAG Device") return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const bool ready = [] {
        fuzz::use_direct_pod_link(2);
        pods::install_device_link(2, &osbdm::osbdm_device_link());
        osbdm::osbdm_use_functions(library());
        return true;
    }();
    (void)ready;
    input = Input{data, size};

    osbdm::osbdm_enumerate_usb_devices();
    const int32_t count = osbdm::osbdm_device_count();
    if (count < 0 || count > 20) std::abort();  // 19 pods and one in boot-loader mode at most
    for (int32_t i = 1; i <= count; ++i)
        if (!known_description(osbdm::osbdm_device_description(i))) std::abort();

    fuzz::attempt([] { osbdm::osbdm_open_device(osbdm::osbdm_device_name(1)); });
    fuzz::run_pod_operations([] { return input.at; }, input.size);
    uint8_t page[16] = {};
    osbdm::osbdm_bootloader_open_device_in_bootloader_mode();
    osbdm::osbdm_bootloader_erase_flash_block(0, 15);
    osbdm::osbdm_bootloader_program_flash_block(0, sizeof page, page);
    osbdm::osbdm_bootloader_verify_flash_block(0, sizeof page, page);
    osbdm::osbdm_bootloader_close_device();
    osbdm::osbdm_close_device();
    return 0;
}
