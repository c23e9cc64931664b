/*
 * Pure parsers for the bytes a device sends: the frame tags, the header's big-endian payload
 * length, and the comma-separated identity text, which device_names and rule_for turn into listing
 * names and a device list.
 */
#include "usb/usb_frames.h"

#include <algorithm>
#include <cctype>

namespace cfbdm::usb {

bool long_frame_tag(std::span<const uint8_t> frame) { return frame.size() >= 2 && frame[0] == 0x88 && frame[1] == 0xA5; }
bool short_frame_tag(std::span<const uint8_t> frame) { return frame.size() >= 2 && frame[0] == 0x99 && frame[1] == 0x66; }

std::optional<std::span<const uint8_t>> frame_payload(std::span<const uint8_t> frame, bool clamp) {
    if (frame.size() < frame_header) return std::nullopt;
    // Bytes 2 and 3 give the length, high byte first. Example: a 256-byte chunk declaring 01 00
    // asks for 256 bytes but only 252 arrived, so clamp gives 252 bytes and no clamp gives
    // nullopt.
    std::size_t n = static_cast<std::size_t>(frame[2] << 8 | frame[3]);
    const std::size_t arrived = frame.size() - frame_header;
    if (n > arrived) {
        if (!clamp) return std::nullopt;
        n = arrived;
    }
    return frame.subspan(frame_header, n);
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(' ');
    // Only spaces are trimmed; empty or all-space text gives an empty string.
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(' ') - b + 1));
}

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string cut(std::string s, std::size_t n) {
    if (s.size() > n) s.resize(n);
    return s;
}

std::string field(std::string_view identity, int n) {
    int index = 0;
    std::size_t at = 0;
    // Empty segments are skipped without being counted, and at steps past the end after the last
    // segment. Example: "a,,b" gives "b" as field 2; an n of 0 or less, or one past the last
    // field, gives an empty string.
    while (at <= identity.size()) {
        const std::size_t comma = std::min(identity.find(',', at), identity.size());
        if (comma > at && ++index == n) return std::string(identity.substr(at, comma - at));
        at = comma + 1;
    }
    return {};
}

DeviceNames device_names(std::string_view identity, std::string_view handle_text) {
    std::string serial(handle_text), name(handle_text);
    // Example: identity "X, M , S" with handle text "0000ABCD" gives serial and name "S", then
    // name "X" upper-cased; a blank field 3 leaves both as the handle text.
    if (auto f3 = trim(field(identity, 3)); !f3.empty()) serial = name = f3;
    if (auto f1 = trim(field(identity, 1)); !f1.empty() && f1 != "Tavix") name = upper(f1);
    return {cut(serial, 50), cut(name, 50)};
}

std::optional<ListRule> rule_for(const std::string &model) {
    // The tests run in order, so a model starting with USB-QN-CF wins over the substring tests and
    // "(FS)" wins over "FX". Models 1, 13 and 14 must match exactly, while any model starting with
    // 3 goes to the opensda list.
    if (model.compare(0, 9, "USB-QN-CF") == 0) return ListRule{DeviceList::pod, ":QUENLO:", "TAVIX"};
    if (model.find("None-3288") != std::string::npos) return ListRule{DeviceList::pod, ":QUENLO ACP:", "TAVIX"};
    if (model.find("(FS)") != std::string::npos) return ListRule{DeviceList::pod, ":FSQUENLO:", "TAVIX"};
    if (model.find("FX") != std::string::npos) return ListRule{DeviceList::pod, nullptr, "TAVIX"};
    if (model == "1" || model == "14" || model == "13") return ListRule{DeviceList::programmer, ":VORLANPROMAX:", "TAVIX"};
    if (model == "2") return ListRule{DeviceList::trace_pod, ":SENTREL:", "WD"};
    if (!model.empty() && model[0] == '3') return ListRule{DeviceList::opensda, ":opensda:", "WD"};
    return std::nullopt;
}

}  // namespace cfbdm::usb
