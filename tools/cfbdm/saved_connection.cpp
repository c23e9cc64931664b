#include "saved_connection.h"

#include "files.h"
#include "target.h"

#include <cfbdm/cfbdm.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <sstream>

namespace cfbdm::cli {
namespace {

// The library reads no larger settings file.
constexpr uint64_t max_settings_file = 16u << 20;

std::string trim(const std::string &s) {
    auto b = std::find_if(s.begin(), s.end(), [](unsigned char c) { return c > ' '; });
    auto e = std::find_if(s.rbegin(), s.rend(), [](unsigned char c) { return c > ' '; }).base();
    return b < e ? std::string(b, e) : std::string();
}

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::optional<int> number(const std::string &text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The library keeps its settings in CFBDM_SETTINGS_DIR when that is set, else beside itself.
std::string settings_file() {
    constexpr const char *name = "/drelmlibnew.ini";
    if (const char *dir = std::getenv("CFBDM_SETTINGS_DIR"); dir && *dir) return std::string(dir) + name;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&::init_interface), &info) == 0 || !info.dli_fname) return {};
    std::string path(info.dli_fname);
    const auto slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + name;
}

}  // namespace

SavedConnection read_saved_connection() {
    SavedConnection saved;
    saved.file = settings_file();
    std::istringstream in;
    try {
        // A FIFO or a device in its place is not read (nor waited for), as the library does not.
        in.str(read_regular_file(saved.file, max_settings_file));
    } catch (const CliError &) {
        return saved;
    }
    std::string line;
    bool in_startup = false;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            const auto close = line.find(']');
            in_startup = close != std::string::npos && upper(trim(line.substr(1, close - 1))) == "STARTUP";
            continue;
        }
        const auto eq = line.find('=');
        if (!in_startup || eq == std::string::npos) continue;
        const std::string key = upper(trim(line.substr(0, eq))), value = trim(line.substr(eq + 1));
        if (key == "PORT" && !saved.port) saved.port = number(value);
        else if (key == "PORT_NAME_STRING" && saved.port_name.empty()) saved.port_name = value;
        else if (key == "INTERFACE_SELECTION" && !saved.interface_type) saved.interface_type = number(value);
    }
    return saved;
}

}  // namespace cfbdm::cli
