/*
 * Holds the library's settings for one run and answers its read and write callbacks. A single
 * Store, created on first use and never destroyed, loads the chosen settings file and the network
 * card file lazily; use() picks their paths and forces a reload. A read looks first at this run's
 * overrides, then at what the library wrote during the run, then at the files. A library write
 * stays in memory unless keep_settings() was called, while tool notes under [CFBDM] are saved at
 * once. IniFile edits lines in place and saves by writing a file beside the target and renaming it
 * over it.
 */
#include "saved_connection.h"

#include "files.h"
#include "target.h"

#include <cfbdm/cfbdm.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace cfbdm::cli {
namespace {

// The library reads no larger settings file.
constexpr uint64_t max_settings_file = 16u << 20;

// Every byte at or below a space (tabs, CR and other control characters too) is cut from both
// ends; e points just past the last kept byte, so an all-blank string gives b >= e and an empty
// result.
std::string trim(const std::string &s) {
    auto b = std::find_if(s.begin(), s.end(), [](unsigned char c) { return c > ' '; });
    auto e = std::find_if(s.rbegin(), s.rend(), [](unsigned char c) { return c > ' '; }).base();
    return b < e ? std::string(b, e) : std::string();
}

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The whole text must be a decimal int: "12" gives 12, while "12 ", "0x10", "" and a value out of
// int's range give nullopt.
std::optional<int> number(const std::string &text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

using Key = std::pair<std::string, std::string>;  // section and key, upper case
// Sections and keys match ignoring case and surrounding blanks: " startup " and "Port" become
// {"STARTUP", "PORT"}.
Key key_of(const std::string &section, const std::string &key) { return {upper(trim(section)), upper(trim(key))}; }

// An initialisation file line by line: a change replaces the line of its key and keeps every
// other line (comments, unknown keys) as it was.
class IniFile {
public:
    // The lines are cleared first, so when read_regular_file throws a CliError the file counts as
    // empty rather than keeping an earlier load. A trailing CR is dropped, so CRLF files read like
    // LF files and are saved back with LF.
    void load(const std::string &path) {
        lines_.clear();
        std::istringstream in;
        try {
            // A FIFO or a device in its place is not read (nor waited for), as the library does not.
            in.str(read_regular_file(path, max_settings_file));
        } catch (const CliError &) {
            return;
        }
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines_.push_back(line);
        }
    }

    // The scan tracks the current section, and the first matching entry wins: a duplicate key, or
    // a repeated section, later in the file is never read. Entries above any header have section
    // "" and match only a wanted section of "".
    std::optional<std::string> get(const Key &wanted) const {
        std::string section;
        for (const auto &line : lines_) {
            const auto p = parse(line);
            if (p.is_section) section = p.name;
            else if (p.is_entry && section == wanted.first && p.name == wanted.second) return p.value;
        }
        return std::nullopt;
    }

    // An existing key in a matching section is rewritten in place, keeping its spelling before
    // '='. Otherwise the new line goes after the last entry or header of the first matching
    // section. Example: "[A]", "x=1", "[B]", "[A]", "y=2" with set A,z puts "z=1" at index 2,
    // after "x=1". With no such section, a new one is appended.
    void set(const std::string &section, const std::string &key, const std::string &value) {
        const Key wanted = key_of(section, key);
        bool in_section = false, in_first = false;
        std::optional<std::size_t> last_of_section;  // a new key goes after the first section's last line
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const auto p = parse(lines_[i]);
            if (p.is_section) {
                in_section = p.name == wanted.first;
                in_first = in_section && !last_of_section;
                if (in_first) last_of_section = i;
            } else if (p.is_entry && in_section) {
                if (p.name == wanted.second) {
                    lines_[i] = trim(lines_[i].substr(0, lines_[i].find('='))) + "=" + value;
                    return;
                }
                if (in_first) last_of_section = i;
            }
        }
        if (last_of_section) {
            lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*last_of_section + 1), trim(key) + "=" + value);
            return;
        }
        // A blank line goes before the new section unless the file is empty or already ends blank.
        if (!lines_.empty() && !trim(lines_.back()).empty()) lines_.emplace_back();
        lines_.push_back("[" + trim(section) + "]");
        lines_.push_back(trim(key) + "=" + value);
    }

    // Written whole to a file beside it and renamed over it: a crash leaves the old or the new.
    void save(const std::string &path) const {
        // Failures are not reported: a folder that cannot be created makes open fail, and nothing
        // is written.
        std::error_code ec;
        const auto dir = std::filesystem::path(path).parent_path();
        if (!dir.empty()) std::filesystem::create_directories(dir, ec);
        std::string text;
        for (const auto &line : lines_) text += line + "\n";
        const std::string temporary = path + ".new";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return;
        // One write must take the whole text; a short write counts as a failure and is not
        // retried.
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
    }

private:
    struct Parsed {
        bool is_section = false, is_entry = false;
        std::string name, value;
    };
    // Blank lines, lines starting with ';' or '#', "[" with no "]", and lines with no '=' or
    // starting with '=' are neither section nor entry. Text after "]" is ignored. "  Port = 21 ;
    // x" gives name PORT and value "21 ; x", keeping the value's case.
    static Parsed parse(const std::string &line) {
        Parsed p;
        const std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') return p;
        if (t[0] == '[') {
            const auto close = t.find(']');
            if (close == std::string::npos) return p;
            p.is_section = true;
            p.name = upper(trim(t.substr(1, close - 1)));
            return p;
        }
        const auto eq = t.find('=');
        if (eq == std::string::npos || eq == 0) return p;
        p.is_entry = true;
        p.name = upper(trim(t.substr(0, eq)));
        p.value = trim(t.substr(eq + 1));
        return p;
    }
    std::vector<std::string> lines_;
};

// The folder the library keeps its settings in: CFBDM_SETTINGS_DIR when set, else its own.
std::string settings_folder() {
    // An empty CFBDM_SETTINGS_DIR counts as unset. Otherwise dladdr finds the file of the loaded
    // object holding init_interface, and its folder is the text before the last slash; a failure
    // or a path with no slash gives ".".
    if (const char *dir = std::getenv("CFBDM_SETTINGS_DIR"); dir && *dir) return dir;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&::init_interface), &info) == 0 || !info.dli_fname) return ".";
    std::string path(info.dli_fname);
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The network card choice lives in a file of its own beside the settings (test.bad).
bool from_network_card_file(const Key &k) {
    // Only these two STARTUP keys are read from the network card file; every other key is read
    // from the settings file.
    return k.first == "STARTUP" && (k.second == "SPECIFY_NETWORKCARD_ENABLED" || k.second == "SPECIFY_NETWORKCARD");
}

// Answers in order: overrides, then written (the library's writes in this run), then the files.
// loaded is cleared by use() so the next access reads the newly chosen files.
struct Store {
    std::string file, network_card_file;
    bool loaded = false, keep = false;
    IniFile settings, network_card;
    std::map<Key, std::string> overrides, written;

    // Without a chosen file the hardware file is taken, so a caller that never called
    // use_settings_file still gets drelmlibnew.ini.
    void load() {
        if (loaded) return;
        if (file.empty()) use(false);
        settings.load(file);
        network_card.load(network_card_file);
        loaded = true;
    }
    // Both simulated and hardware runs share the same test.bad network card file.
    void use(bool simulated) {
        const std::string folder = settings_folder();
        file = folder + (simulated ? "/drelmlibnew-sim.ini" : "/drelmlibnew.ini");
        network_card_file = folder + "/test.bad";
        loaded = false;
    }
    std::optional<std::string> get(const Key &k) {
        load();
        if (auto it = overrides.find(k); it != overrides.end()) return it->second;
        if (auto it = written.find(k); it != written.end()) return it->second;
        return from_network_card_file(k) ? network_card.get(k) : settings.get(k);
    }
};

// Never destroyed: the library writes its settings when it is unloaded, after main has returned.
Store &store() {
    // The object is leaked on purpose, so no static destructor runs before the library's own
    // writes at unload.
    static Store *s = new Store;
    return *s;
}

}  // namespace

void use_settings_file(bool simulated) { store().use(simulated); }

const std::string &settings_file() {
    store().load();
    return store().file;
}

// Writes made earlier in the run stay only in written and are not flushed; only later writes reach
// the file.
void keep_settings() {
    Store &s = store();
    s.load();
    s.keep = true;
}

void override_setting(const std::string &section, const std::string &key, const std::string &value) {
    store().overrides[key_of(section, key)] = value;
}

std::string tool_note(const std::string &key) {
    Store &s = store();
    s.load();
    // A note comes only from the file, never from overrides or this run's writes.
    return s.settings.get(key_of("CFBDM", key)).value_or("");
}

void set_tool_note(const std::string &key, const std::string &value) {
    Store &s = store();
    s.load();
    // An unchanged value is not saved again, and an absent key counts as "", so setting "" on an
    // absent note writes nothing.
    if (s.settings.get(key_of("CFBDM", key)).value_or("") == value) return;
    s.settings.set("CFBDM", key, value);
    s.settings.save(s.file);
}

// A found value is cut to size - 1 bytes and NUL-terminated: with size 4, "COM12" becomes "COM".
// Otherwise the buffer is left untouched.
void read_setting(const char *section, const char *key, int32_t size, char *buffer) {
    if (!section || !key || !buffer || size <= 0) return;
    const auto value = store().get(key_of(section, key));
    if (!value) return;  // the default stays in the buffer
    const std::size_t n = std::min(value->size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, value->data(), n);
    buffer[n] = 0;
}

void write_setting(const char *section, const char *key, const char *value) {
    if (!section || !key || !value || !*section || !*key) return;
    Store &s = store();
    s.load();
    const std::string text = value;
    // A value or name that would break the file's lines is not kept.
    if (text.find_first_of("\r\n") != std::string::npos || std::string(key).find_first_of("=\r\n[") != std::string::npos ||
        std::string(section).find_first_of("]\r\n") != std::string::npos)
        return;
    // Recorded even when not kept, so that later reads in this run see what the library wrote.
    s.written[key_of(section, key)] = text;
    if (!s.keep) return;
    s.settings.set(section, key, text);
    s.settings.save(s.file);
}

SavedConnection read_saved_connection() {
    Store &s = store();
    SavedConnection saved;
    saved.file = settings_file();
    auto get = [&](const char *key) { return s.get(key_of("STARTUP", key)).value_or(""); };
    saved.port = number(get("PORT"));
    saved.port_name = get("PORT_NAME_STRING");
    saved.interface_type = number(get("interface_selection"));
    // kept looks at the file alone: a port the library wrote in this run without keep_settings
    // does not count.
    saved.kept = s.settings.get(key_of("STARTUP", "PORT")).has_value();
    return saved;
}

}  // namespace cfbdm::cli
