// The identification reply a device sends to the discovery broadcast, as text (the datagram from
// its seventh byte to its first zero byte). Besides not crashing: every field stays within its
// bound, and a reply that does not begin with "TVX" changes nothing.
#include "fuzz_support.h"

#include "programmer/discovery.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::string_view reply = cfbdm::fuzz::as_text(data, size);
    reply = reply.substr(0, strnlen(reply.data(), reply.size()));
    cfbdm::programmer::discovery::DeviceRecord r;
    r.address = "192.0.2.1";
    cfbdm::programmer::discovery::parse_identification_reply(reply, r, false);
    if (!reply.starts_with("TVX") && r.type_code != 255) std::abort();
    cfbdm::fuzz::check_bound(r.description, 120);
    cfbdm::fuzz::check_bound(r.detail, 120);
    cfbdm::fuzz::check_bound(r.text_c, 60);
    cfbdm::fuzz::check_bound(r.text_d, 60);
    cfbdm::fuzz::check_bound(r.revision, 30);
    cfbdm::fuzz::check_bound(r.hardware_address, 60);
    cfbdm::fuzz::check_bound(r.duration_a, 10);
    cfbdm::fuzz::check_bound(r.duration_b, 10);
    cfbdm::fuzz::check_bound(r.text_e, 30);
    cfbdm::fuzz::check_bound(r.text_f, 60);
    cfbdm::fuzz::check_bound(r.text_g, 5);
    if (r.address != "192.0.2.1") std::abort();
    return 0;
}
