#include "firmware/update_attempts.h"

#include "core/library_state.h"
#include "core/settings.h"
#include "loaders/image_store.h"
#include "platform/files.h"
#include "ports/catalogue.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <span>

namespace cfbdm::firmware {
namespace {

constexpr const char *section = "FIRMWARE_ATTEMPTS";

// Settings keys take letters, digits and a few marks; anything else in a serial number or a file
// name becomes "_".
std::string key_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out += std::isalnum(u) || c == '.' || c == '-' || c == '_' ? static_cast<char>(std::tolower(u)) : '_';
    }
    return out;
}

// The open interface: its kind and what the port list names it by (a serial number, or a
// programmer's network address).
std::string interface_key() {
    const auto &st = library_state;
    const uint16_t port = st.opened_port_number ? st.opened_port_number : st.port_number;
    if (port > catalogue::last_port) return {};
    const std::string name = catalogue::short_descriptor(port, catalogue::entry(port).presence);
    if (name.empty()) return {};
    return fmt::format("{}{}-{}", st.transport_kind == 2 ? "programmer" : "pod", st.transport_kind == 2 ? st.programmer_family : st.pod_subkind,
                       key_text(name));
}

std::string file_name(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file's size and CRC-32; empty when it cannot be read.
std::string fingerprint(const std::string &path) {
    const platform::FileText file = platform::read_small_file(path);
    if (file.status != platform::FileText::ok) return {};
    const auto *bytes = reinterpret_cast<const uint8_t *>(file.text.data());
    return fmt::format("{:08X}-{}", loaders::crc32_update(0, std::span(bytes, file.text.size())), file.text.size());
}

std::string key_for(const std::string &path) {
    const std::string interface = interface_key();
    return interface.empty() ? std::string() : interface + "/" + key_text(file_name(path));
}

}  // namespace

std::optional<uint16_t> earlier_attempt(const std::string &file, uint16_t current) {
    const std::string key = key_for(file);
    if (key.empty()) return std::nullopt;
    const std::string stored = GET_INI_STRING(library_state.settings_file_name, section, key, "");
    if (stored.empty()) return std::nullopt;
    // "<fingerprint> <version reported>"
    char print[64] = {};
    unsigned reported = 0;
    if (std::sscanf(stored.c_str(), "%63s %u", print, &reported) != 2 || reported > 0xFFFF) return std::nullopt;
    if (reported != current || fingerprint(file) != print) return std::nullopt;
    return static_cast<uint16_t>(reported);
}

void remember_attempt(const std::string &file, uint16_t reported) {
    const std::string key = key_for(file), print = fingerprint(file);
    if (key.empty() || print.empty()) return;
    PUT_INI_STRING(library_state.settings_file_name, section, key, fmt::format("{} {}", print, reported));
}

}  // namespace cfbdm::firmware
