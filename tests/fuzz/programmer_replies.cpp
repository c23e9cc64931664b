// What a programmer, trace pod or OpenSDA adapter sends back over the serial line: the serial
// frames (a length byte, or 0 and a 16-bit length, then the response) and the responses the
// programmer link's commands, the pod command protocol on the programmer link and the discovery
// follow-up read out of them.
//
// The first byte picks the command; the rest are the replies to its exchanges in order, each a
// 16-bit big-endian length and its bytes, served by the serial library stand-in of this folder.
// Besides not crashing: the response never claims more than its buffer holds, texts stay within
// their bounds, and the pod protocol fails only with its own exception.
#include "fuzz_support.h"

#include "core/library_state.h"
#include "exports/frame.h"
#include "pods/pod_protocol.h"
#include "programmer/discovery.h"
#include "programmer/sapinterface.h"
#include "programmer/serialcm.h"

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace {

using namespace cfbdm;
using fuzz::check_bound;
using Feed = void (*)(const uint8_t *, std::size_t);

Feed feed = nullptr;

void open_link() {
    setenv("CFBDM_DRIVER_PATH", CFBDM_FUZZ_STUB_DIR, 1);
    library_state.initialised = true;
    programmer::seed_block_number();
    pods::install_programmer_exchange(programmer::pod_exchange);
    programmer::serial::open_port(1, 115200, 'n', 8, 1, 1024, 1024);
    void *stub = dlopen(CFBDM_FUZZ_STUB_DIR "/libtavix_serialcm2.so", RTLD_NOW | RTLD_NOLOAD);
    if (!programmer::serial::is_open() || !stub) std::abort();
    feed = reinterpret_cast<Feed>(dlsym(stub, "fuzz_serial_replies"));
    if (!feed) std::abort();
    auto &link = programmer::link_state();
    link.open = true;
    link.Commsmode = programmer::Comms_serial;
    library_state.transport_kind = 2;
}

void check_response() {
    const auto &link = programmer::link_state();
    if (link.response_length < 0 || static_cast<std::size_t>(link.response_length) > programmer::response_size) std::abort();
    if (programmer::response_text().size() > 255) std::abort();
}

void run(uint8_t choice) {
    using namespace programmer;
    uint32_t a = 0, b = 0;
    switch (choice % 12) {
    case 0: programmer_identify(); break;
    case 1: {
        const int32_t code = device_type_code();
        if (code < 0) std::abort();
        break;
    }
    case 2: {
        const std::string mac = hardware_address();
        if (!mac.empty() && mac.size() != 17) std::abort();
        break;
    }
    case 3: image_check(a, b); break;
    case 4: flash_crc(0xF0090400, 4096, a); break;
    case 5: check_bound(text_command(0x1D, 1, "").text, 255); break;
    case 6: duration_command(0x10, "n/a"); break;
    case 7: {
        static const std::vector<uint8_t> data(600, 0x5A);
        block_write(0xF0090000, data);
        break;
    }
    case 8: {
        // An older device's short identification, completed by its follow-up commands.
        discovery::DeviceRecord r;
        discovery::parse_identification_reply("TVX,0,Vorlan,serial,1,2,c", r, true);
        check_bound(r.hardware_address, 60);
        check_bound(r.duration_a, 10);
        check_bound(r.duration_b, 10);
        check_bound(r.text_e, 30);
        check_bound(r.text_f, 60);
        check_bound(r.text_g, 5);
        break;
    }
    case 9: pods::query_pod_info(static_cast<uint8_t>(choice >> 4)); break;
    case 10: pods::READ_CABLE_WORD(0xC058); break;
    case 11:
        pods::send8(0x04);
        pods::send_cmd_std(0x10);
        pods::RECV16();
        pods::recv8();
        pods::HS_GOOD();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const bool ready = (open_link(), true);
    (void)ready;
    if (size < 1) return -1;
    feed(data + 1, size - 1);
    library_state.interface_responding = 0xFFFF;
    try {
        run(data[0]);
    } catch (const CommandException &) {
        // a pod that stopped answering: the protocol's own way of saying so
    }
    check_response();
    return 0;
}
