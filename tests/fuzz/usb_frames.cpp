// What a USB device sends: a frame as it arrived (tag, length, payload; a short chunk or a long
// frame), read both as a reply (a length past what arrived refuses it) and as an identity answer
// (cut to what arrived), and the identity text then sorted into the device lists.
// Besides not crashing: a payload lies within what arrived, names stay within 50 characters, and
// a refused reply is exactly one whose length field claims more than arrived.
#include "fuzz_support.h"

#include "usb/usb_frames.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    using namespace cfbdm::usb;
    const std::span<const uint8_t> frame(data, std::min(size, long_frame));
    const auto reply = frame_payload(frame, false);
    const auto identity = frame_payload(frame, true);
    if (frame.size() < frame_header) {
        if (reply || identity) std::abort();
        return 0;
    }
    if (!identity || identity->data() != frame.data() + frame_header || identity->size() > frame.size() - frame_header)
        std::abort();
    const std::size_t declared = static_cast<std::size_t>(frame[2] << 8 | frame[3]);
    if (reply.has_value() != (declared <= frame.size() - frame_header)) std::abort();
    if (reply && reply->size() != declared) std::abort();

    const std::string text = cut(std::string(identity->begin(), identity->end()), 255);
    const DeviceNames names = device_names(text, "0000ABCD");
    if (names.serial.empty() || names.name.empty() || names.serial.size() > 50 || names.name.size() > 50) std::abort();
    if (const auto rule = rule_for(trim(field(text, 2))); rule && static_cast<int>(rule->list) > 3) std::abort();
    (void)long_frame_tag(frame);
    (void)short_frame_tag(frame);
    return 0;
}
