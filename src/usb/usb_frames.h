// What the USB device layer reads out of the bytes a device sends: the tagged frames and the
// identity text a device answers with. Pure functions, kept apart from the kit and its threads so
// that they can be checked against any bytes.
#pragma once
#include "usb/wdusb_main.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cfbdm::usb {

inline constexpr std::size_t frame_chunk = 256;   // every frame starts with one chunk
inline constexpr std::size_t long_frame = 1280;   // a long frame's whole size
inline constexpr std::size_t frame_header = 4;    // tag (2 bytes), payload length (2, high first)

// The first chunk's tag: 88 A5 opens a long frame (the rest follows), 99 66 a short one.
bool long_frame_tag(std::span<const uint8_t> frame);
bool short_frame_tag(std::span<const uint8_t> frame);

// The payload of a frame of which `frame` holds what arrived: the bytes its length field declares.
// A length past what arrived is cut to it with `clamp`, else the frame is refused.
std::optional<std::span<const uint8_t>> frame_payload(std::span<const uint8_t> frame, bool clamp);

std::string trim(std::string_view s);  // spaces at both ends
std::string upper(std::string s);
std::string cut(std::string s, std::size_t n);
// Field n (1-based) of an identity: words between commas, a run of commas separating like one.
std::string field(std::string_view identity, int n);

// The serial number and name a device is listed and opened under: field 3 of its identity (else
// the handle's text), and field 1 upper-cased where it is not "Tavix"; both cut to 50.
struct DeviceNames {
    std::string serial, name;
};
DeviceNames device_names(std::string_view identity, std::string_view handle_text);

// Which list a device's model (field 2 of its identity, trimmed) goes to, with the trace label and
// prefix of its enumeration line (no line without a label); nullopt for a model no list takes.
struct ListRule {
    DeviceList list;
    const char *label;
    const char *prefix;
};
std::optional<ListRule> rule_for(const std::string &model);

}  // namespace cfbdm::usb
