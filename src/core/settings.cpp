/*
 * Reads and writes settings by section and key. When the host has a read callback, they go through
 * the host; otherwise they go to an initialisation file, placed in the directory
 * CFBDM_SETTINGS_DIR names or beside the library. The GET_INI_ functions return the default on any
 * failure or exception, and the PUT_INI_ functions swallow exceptions. File writes go through
 * IniDocument, which splits the file into lines, changes or inserts only the line of its key, and
 * writes the text back only when it changed. Integers and booleans are kept as text and read back
 * by parse_integer, which takes decimal or "$"-prefixed hexadecimal.
 */
#include "core/settings.h"

#include "core/library_state.h"
#include "core/text.h"
#include "core/trace.h"
#include "platform/driver_library.h"
#include "platform/files.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

namespace cfbdm {
namespace {

// The host's read callback gets a buffer of this size, holding the default on entry.
constexpr int32_t host_buffer_size = 249;

// Every control character counts as blank, as does the space, so trim also strips tabs and
// carriage returns.
bool is_blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Sections and keys match without regard to ASCII letter case, e.g. "Port" matches "PORT".
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// Texts returned by GET_INI_STRING are shortened to max_text bytes.
std::string cut(std::string text) {
    if (text.size() > max_text) text.resize(max_text);
    return text;
}

// A whole number: decimal, or hexadecimal after a "$" (up to 32 bits, so "$FFFFFFFF" is -1).
std::optional<int32_t> parse_integer(std::string_view text) {
    text = trim(text);
    bool negative = false;
    // The sign is taken before the "$", so "-$10" gives -16.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const bool hex = !text.empty() && text.front() == '$';
    if (hex) text.remove_prefix(1);
    // An empty text is rejected, and so is a lone sign or "$".
    if (text.empty()) return std::nullopt;
    // The negative decimal limit lets "-2147483648" parse. Hex takes the full 32 bits and is then
    // reinterpreted, so "$80000000" gives INT32_MIN.
    const uint64_t limit = hex ? 0xFFFFFFFFu : negative ? 0x80000000u : 0x7FFFFFFFu;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && upper(c) >= 'A' && upper(c) <= 'F') digit = upper(c) - 'A' + 10;
        else return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        // This is checked after every digit, so the 64-bit value never overflows: at most
        // 0xFFFFFFFF * 16 + 15.
        if (value > limit) return std::nullopt;
    }
    auto bits = static_cast<uint32_t>(value);
    // Negation is done in unsigned arithmetic: "-5" gives bits 0xFFFFFFFB, which reads as -5, and
    // "-$FFFFFFFF" gives 1.
    if (negative) bits = 0u - bits;
    return static_cast<int32_t>(bits);
}

// An initialisation file kept line by line, so that a write changes only the line of its key
// and every comment, blank line and unknown line survives.
class IniDocument {
public:
    // Splits on '\n' only, so each '\r' of a CR LF file stays at its line's end. A final '\n'
    // leaves no empty last line, because the loop stops once the text is used up.
    explicit IniDocument(std::string_view text) {
        while (!text.empty()) {
            auto end = text.find('\n');
            lines_.emplace_back(text.substr(0, end));
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
        // The first line's ending decides the ending of every line this object adds.
        if (!lines_.empty() && !lines_.front().empty() && lines_.front().back() == '\r') cr_ = "\r";
    }

    // Lines are searched in file order, and the first matching key wins. A section whose header
    // appears twice is searched in both blocks.
    std::optional<std::string> get(std::string_view section, std::string_view key) const {
        bool in_section = false;
        for (const auto &line : lines_) {
            Parsed p = parse(line);
            if (p.kind == Parsed::section) in_section = same_name(p.name, section);
            else if (p.kind == Parsed::entry && in_section && same_name(p.name, key))
                return std::string(p.value);
        }
        return std::nullopt;
    }

    // A key found in any block of the section has only its value replaced. Otherwise the entry
    // goes after the last entry of the section's first block, or right after its header. Failing
    // that, a new section is appended at the end.
    void set(std::string_view section, std::string_view key, std::string_view value) {
        bool in_section = false, in_first = false;
        std::optional<std::size_t> end_of_first;  // the line after which a new key goes
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            Parsed p = parse(lines_[i]);
            if (p.kind == Parsed::section) {
                in_section = same_name(p.name, section);
                in_first = in_section && !end_of_first;
                if (in_first) end_of_first = i;
            } else if (p.kind == Parsed::entry && in_section) {
                if (same_name(p.name, key)) {
                    std::string &line = lines_[i];
                    const bool cr = !line.empty() && line.back() == '\r';
                    // E.g. "Speed = 10\r" set to 5 becomes "Speed = 5\r": value_start skips the
                    // blanks after '='.
                    line = line.substr(0, p.value_start) + std::string(value) + (cr ? "\r" : "");
                    return;
                }
                if (in_first) end_of_first = i;
            }
        }
        std::string entry = std::string(key) + "=" + std::string(value) + cr_;
        if (end_of_first) {
            lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*end_of_first + 1), entry);
            return;
        }
        // A blank line separates the new section from a non-blank last line; cr_ alone makes that
        // line empty, or "\r" in CR LF files.
        if (!lines_.empty() && !trim(lines_.back()).empty()) lines_.push_back(cr_);
        lines_.push_back("[" + std::string(section) + "]" + cr_);
        lines_.push_back(entry);
    }

    std::string text() const {
        std::string out;
        // Each line gets its '\n' back, so a file that lacked a final line break gains one.
        for (const auto &line : lines_) out.append(line).push_back('\n');
        return out;
    }

private:
    struct Parsed {
        enum Kind { other, section, entry } kind = other;
        std::string_view name, value;
        std::size_t value_start = 0;  // where the value begins in the line
    };

    // Works on a view of the line without its '\r'. A comment starts with ';' or '#' after blanks,
    // and a "[" line without "]" is neither a section nor an entry.
    static Parsed parse(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        Parsed p;
        auto t = trim(line);
        if (t.empty() || t.front() == ';' || t.front() == '#') return p;
        if (t.front() == '[') {
            auto close = t.find(']');
            if (close == std::string_view::npos) return p;
            p.kind = Parsed::section;
            p.name = trim(t.substr(1, close - 1));
            return p;
        }
        // The '=' is searched in the untrimmed line so that value_start is an offset into the
        // stored line; a line with no key before the '=' stays other.
        auto eq = line.find('=');
        if (eq == std::string_view::npos || trim(line.substr(0, eq)).empty()) return p;
        p.kind = Parsed::entry;
        p.name = trim(line.substr(0, eq));
        p.value_start = eq + 1;
        while (p.value_start < line.size() && is_blank(line[p.value_start])) ++p.value_start;
        p.value = trim(line.substr(eq + 1));
        return p;
    }

    std::vector<std::string> lines_;  // without their '\n'; a '\r' before it stays in the line
    std::string cr_;                  // "\r" when the file's lines end in CR LF
};

// Texts that would break the file's line structure are not written: a line break anywhere, a
// "]" in a section, an "=" in a key, a key that would read as a section or a comment.
bool fits_the_file(std::string_view section, std::string_view key, std::string_view value) {
    auto breaks_line = [](std::string_view s) { return s.find_first_of("\r\n") != s.npos; };
    if (section.empty() || key.empty()) return false;
    if (breaks_line(section) || breaks_line(key) || breaks_line(value)) return false;
    if (section.find(']') != section.npos || key.find('=') != key.npos) return false;
    return key.front() != '[' && key.front() != ';' && key.front() != '#';
}

// Trailing slashes are removed, but a lone "/" is kept; an unset or empty variable means no
// override.
std::optional<std::string> settings_dir_override() {
    const char *env = std::getenv("CFBDM_SETTINGS_DIR");
    if (env == nullptr || *env == 0) return std::nullopt;
    std::string dir(env);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// A name with any '/' is used as the path as given; a bare name is placed in a settings directory.
bool has_dir_part(std::string_view file) { return file.find('/') != std::string_view::npos; }

std::optional<std::string> read_file_value(const std::string &path, std::string_view section,
                                           std::string_view key) {
    // Section and key are trimmed, as parse trims names. A missing section or key, or a file not
    // read as ok, gives no value, so the caller uses its default.
    section = trim(section);
    key = trim(key);
    if (section.empty() || key.empty()) return std::nullopt;
    auto file = platform::read_small_file(path);
    if (file.status != platform::FileText::ok) return std::nullopt;
    return IniDocument(file.text).get(section, key);
}

void write_file_value(std::string_view file, const std::string &path, std::string_view section,
                      std::string_view key, std::string_view value) {
    section = trim(section);
    key = trim(key);
    if (!fits_the_file(section, key, value)) return;
    if (!has_dir_part(file)) {
        // Only a bare file name lands in the override directory, which is created first; if that
        // fails, nothing is written.
        if (auto dir = settings_dir_override(); dir && !platform::make_dirs(*dir, 0777)) return;
    }
    auto current = platform::read_small_file(path);
    if (current.status == platform::FileText::failed) return;  // never replace what we cannot read
    IniDocument document(current.text);
    document.set(section, key, value);
    std::string text = document.text();
    // An unchanged file is not rewritten; a file that was not read as ok is always written.
    if (current.status == platform::FileText::ok && text == current.text) return;
    platform::replace_file(path, text);
}

// The read callback alone decides the route. A host with settings_read but no settings_write reads
// through the host and drops every write.
bool host_has_settings() { return library_state.host_callbacks.settings_read != nullptr; }

std::string read_from_host(std::string_view section, std::string_view key,
                           std::string_view default_text) {
    TraceScope scope("CALLBACK_READ_CONFIG_DATA({},{})", section, key);
    const std::string s(trim(section)), k(trim(key));
    // One byte beyond what the host may fill, so that the answer always ends inside our buffer.
    std::array<char, host_buffer_size + 1> buffer{};
    // The default is trimmed and cut to 248 bytes, so that its terminating zero, already in the
    // zeroed buffer, lies within the 249 bytes the host is told.
    auto preset = trim(default_text).substr(0, host_buffer_size - 1);
    preset.copy(buffer.data(), preset.size());
    library_state.host_callbacks.settings_read(s.c_str(), k.c_str(), host_buffer_size,
                                               buffer.data());
    buffer[host_buffer_size] = 0;
    std::string answer(buffer.data());
    tracef("CW_READ_CONFIG_DATA Result = {}", answer);
    tracef("Actual Result = {}", answer);
    // An empty answer falls back to the untrimmed default.
    return answer.empty() ? std::string(default_text) : answer;
}

void write_to_host(std::string_view section, std::string_view key, std::string_view value) {
    tracef("CALLBACK_WRITE_CONFIG_DATA({},{},{})", section, key, value);
    auto write = library_state.host_callbacks.settings_write;
    if (write == nullptr) return;  // a host that reads for us but keeps nothing
    // The value is trimmed here, while the file route writes it untrimmed.
    const std::string s(trim(section)), k(trim(key)), v(trim(value));
    write(s.c_str(), k.c_str(), v.c_str());
}

const char *flag_text(bool flag) { return flag ? "TRUE" : "FALSE"; }

}  // namespace

// The choice goes in order: a name with a '/' as given, then the CFBDM_SETTINGS_DIR directory,
// then platform::library_dir().
std::string resolve_settings_file(std::string_view file) {
    if (has_dir_part(file)) return std::string(file);
    if (auto dir = settings_dir_override()) return *dir + "/" + std::string(file);
    return platform::library_dir() + "/" + std::string(file);
}

std::string GET_INI_STRING(std::string_view file, std::string_view section, std::string_view key,
                           std::string_view default_value) {
    try {
        // On the host route, file is unused.
        if (host_has_settings()) return cut(read_from_host(section, key, default_value));
        const std::string path = resolve_settings_file(file);
        // A key present with an empty value yields empty text here, while the host route gives the
        // default for an empty answer.
        std::string result = cut(read_file_value(path, section, key).value_or(std::string(default_value)));
        tracef("GET_INI_STRING({},{},{},{})={}", path, section, key, default_value, result);
        return result;
    } catch (...) {
        return std::string(default_value);
    }
}

int32_t GET_INI_INTEGER(std::string_view file, std::string_view section, std::string_view key,
                        int32_t default_value) noexcept {
    try {
        if (host_has_settings())
            return parse_integer(read_from_host(section, key, std::to_string(default_value)))
                .value_or(default_value);
        const std::string path = resolve_settings_file(file);
        int32_t result = default_value;
        if (auto text = read_file_value(path, section, key))
            result = parse_integer(*text).value_or(default_value);
        tracef("GET_INI_INTEGER({},{},{},{})={}", path, section, key, default_value, result);
        return result;
    } catch (...) {
        return default_value;
    }
}

bool GET_INI_BOOLEAN(std::string_view file, std::string_view section, std::string_view key,
                     bool default_value) noexcept {
    try {
        if (host_has_settings()) {
            // A boolean is a number, and any non-zero value is true. Text such as "TRUE" does not
            // parse and gives the default.
            auto number = parse_integer(read_from_host(section, key, default_value ? "1" : "0"));
            return number ? *number != 0 : default_value;
        }
        const std::string path = resolve_settings_file(file);
        bool result = default_value;
        if (auto text = read_file_value(path, section, key))
            if (auto number = parse_integer(*text)) result = *number != 0;
        tracef("GET_INI_BOOLEAN({},{},{},{})={}", path, section, key, flag_text(default_value),
               flag_text(result));
        return result;
    } catch (...) {
        return default_value;
    }
}

void PUT_INI_STRING(std::string_view file, std::string_view section, std::string_view key,
                    std::string_view value) noexcept {
    try {
        // The host route comes before the blank check, so the host receives blank sections and
        // keys that the file route drops.
        if (host_has_settings()) return write_to_host(section, key, value);
        if (trim(section).empty() || trim(key).empty()) return;
        const std::string path = resolve_settings_file(file);
        tracef("PUT_INI_STRING({},{},{},{})", path, section, key, value);
        write_file_value(file, path, section, key, value);
    } catch (...) {
    }
}

void PUT_INI_INTEGER(std::string_view file, std::string_view section, std::string_view key,
                     int32_t value) noexcept {
    try {
        // Written in decimal, e.g. -1 as "-1", which parse_integer reads back unchanged.
        const std::string text = std::to_string(value);
        if (host_has_settings()) return write_to_host(section, key, text);
        if (trim(section).empty() || trim(key).empty()) return;
        const std::string path = resolve_settings_file(file);
        tracef("PUT_INI_INTEGER({},{},{},{})", path, section, key, value);
        write_file_value(file, path, section, key, text);
    } catch (...) {
    }
}

}  // namespace cfbdm
