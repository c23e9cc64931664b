// The settings file: any content, read by every accessor, then one value written and read back.
// The input is a section name, a key and a value, each ended by a line feed, then the file.
#include "fuzz_support.h"

#include "core/settings.h"


namespace {

bool plain_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '_') return false;
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    using namespace cfbdm;
    static const std::string path = fuzz::scratch_dir().file("settings.ini");
    std::string_view rest = fuzz::as_text(data, size);
    const auto section = fuzz::take_until(rest, '\n'), key = fuzz::take_until(rest, '\n'),
               value = fuzz::take_until(rest, '\n');
    fuzz::write_file(path, rest);
    (void)GET_INI_STRING(path, section, key, "none");
    (void)GET_INI_INTEGER(path, section, key, -7);
    (void)GET_INI_BOOLEAN(path, section, key, true);
    PUT_INI_STRING(path, section, key, value);
    // A plain name and a one-line value are stored: they read back as written, without the
    // blanks around them.
    if (plain_name(section) && plain_name(key) && value.find('\r') == std::string_view::npos) {
        const auto back = GET_INI_STRING(path, section, key, "\x01missing");
        if (back != trimmed(value).substr(0, 255)) std::abort();
    }
    return 0;
}
