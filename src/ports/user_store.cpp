#include "ports/user_store.h"

#include "core/text.h"
#include "platform/files.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

namespace cfbdm::user_store {
namespace {

constexpr std::string_view parallel_port_key = "Parallel Port";
constexpr std::string_view ethernet_ip_key = "Ethernet IP";
constexpr std::string_view network_card_key = "NetworkCardIP";

bool is_blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string lower_name(std::string_view name) {
    std::string s(name);
    for (char &c : s) c = lower(c);
    return s;
}

std::string numbered(std::string_view stem, int64_t n) { return std::string(stem) + std::to_string(n); }

// ---- One line of a key file -----------------------------------------------------------------

using Data = std::variant<uint32_t, std::string>;  // DWORD or string

struct Value {
    std::string name;
    Data data;
};

void append_quoted(std::string &out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += "\\x";
                    out.push_back(hex[u >> 4]);
                    out.push_back(hex[u & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string format_value(const Value &value) {
    std::string line;
    append_quoted(line, value.name);
    line.push_back('=');
    if (const auto *dword = std::get_if<uint32_t>(&value.data)) {
        static constexpr char hex[] = "0123456789abcdef";
        line += "dword:";
        for (int shift = 28; shift >= 0; shift -= 4) line.push_back(hex[(*dword >> shift) & 0xF]);
    } else {
        append_quoted(line, std::get<std::string>(value.data));
    }
    return line;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Reads a quoted text at the front of `rest` and moves past it.
std::optional<std::string> take_quoted(std::string_view &rest) {
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    std::string text;
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] != '\\') {
            text.push_back(rest[i]);
            continue;
        }
        if (++i == rest.size()) return std::nullopt;
        switch (rest[i]) {
            case '\\': text.push_back('\\'); break;
            case '"': text.push_back('"'); break;
            case 'n': text.push_back('\n'); break;
            case 'r': text.push_back('\r'); break;
            case 't': text.push_back('\t'); break;
            case 'x': {
                if (i + 2 >= rest.size()) return std::nullopt;
                int high = hex_digit(rest[i + 1]), low = hex_digit(rest[i + 2]);
                if (high < 0 || low < 0) return std::nullopt;
                text.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                break;
            }
            default: return std::nullopt;
        }
    }
    if (i == rest.size()) return std::nullopt;  // no closing quote
    rest.remove_prefix(i + 1);
    return text;
}

std::optional<Value> parse_value(std::string_view line) {
    line = trim(line);
    auto name = take_quoted(line);
    line = trim(line);
    if (!name || line.empty() || line.front() != '=') return std::nullopt;
    line = trim(line.substr(1));
    if (line.size() > 6 && same_name(line.substr(0, 6), "dword:")) {
        auto digits = line.substr(6);
        if (digits.empty() || digits.size() > 8) return std::nullopt;
        uint32_t dword = 0;
        for (char c : digits) {
            int d = hex_digit(c);
            if (d < 0) return std::nullopt;
            dword = dword << 4 | static_cast<uint32_t>(d);
        }
        return Value{std::move(*name), dword};
    }
    auto text = take_quoted(line);
    if (!text || !trim(line).empty()) return std::nullopt;
    return Value{std::move(*name), std::move(*text)};
}

// ---- A key file -----------------------------------------------------------------------------

enum class Open { existing_only, create };

// One key, read whole. Lines that are not values (the heading, comments, a line spoilt by hand)
// are kept as they are; the values keep the order of the file, which is the order they are
// listed in, so that renumbering is well defined.
class Key {
public:
    static std::optional<Key> open(std::string_view key_path, Open mode) {
        Key key;
        key.path_ = key_file(key_path);
        if (key.path_.empty()) return std::nullopt;
        auto file = platform::read_small_file(key.path_);
        if (file.status == platform::FileText::failed) return std::nullopt;
        if (file.status == platform::FileText::missing) {
            if (mode == Open::existing_only) return std::nullopt;
            key.lines_.push_back({"; HKEY_CURRENT_USER\\Software\\Tavix\\" + std::string(key_path), {}});
            if (!platform::make_dirs(store_dir(), 0700) || !key.save()) return std::nullopt;
            return key;
        }
        key.original_ = file.text;
        std::string_view text = file.text;
        std::unordered_set<std::string> names;  // lower-case, so a long file reads in linear time
        const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        key.lines_.reserve(lines);
        names.reserve(lines);
        while (!text.empty()) {
            auto end = text.find('\n');
            std::string_view line = text.substr(0, end);
            auto value = parse_value(line);
            bool shadowed = false;
            // A second value of a name (edited by hand) is not read: the first one counts, here
            // and in every rewrite, which turns the second into a comment.
            if (value && !names.insert(lower_name(value->name)).second) {
                value.reset();
                shadowed = true;
            }
            // Only lines without a value are written back as they were.
            key.lines_.push_back({value ? std::string() : std::string(line), std::move(value), shadowed});
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
        return key;
    }

    std::vector<Value *> values() {
        std::vector<Value *> list;
        for (auto &line : lines_)
            if (line.value) list.push_back(&*line.value);
        return list;
    }

    Value *find(std::string_view name) {
        for (auto &line : lines_)
            if (line.value && same_name(line.value->name, name)) return &*line.value;
        return nullptr;
    }

    std::optional<uint32_t> dword(std::string_view name) {
        Value *v = find(name);
        if (v == nullptr || !std::holds_alternative<uint32_t>(v->data)) return std::nullopt;
        return std::get<uint32_t>(v->data);
    }

    // A missing value or one of another type reads as empty, as a failed read does.
    std::string text(std::string_view name) {
        Value *v = find(name);
        return v ? std::string(read_as(*v)) : std::string();
    }

    // What a read gives of a value: texts are cut to the library's text bound, other types are
    // empty. Comparisons go through this too, so that add and remove see what a read sees.
    static std::string_view read_as(const Value &v) {
        const auto *s = std::get_if<std::string>(&v.data);
        return s ? std::string_view(*s).substr(0, max_text) : std::string_view();
    }

    // Replaces a value in its place, or adds it at the end.
    void set(std::string_view name, Data data) {
        if (Value *v = find(name)) {
            v->data = std::move(data);
            return;
        }
        lines_.push_back({{}, Value{std::string(name), std::move(data)}});
    }

    void remove(std::string_view name) {
        for (auto it = lines_.begin(); it != lines_.end(); ++it)
            if (it->value && same_name(it->value->name, name)) {
                lines_.erase(it);
                return;
            }
    }

    // Writes the key back when it changed; false when it could not be stored.
    bool save() {
        std::string text;
        for (const auto &line : lines_) {
            if (line.value)
                text += format_value(*line.value);
            else if (line.shadowed)
                text.append(shadowed_prefix).append(line.raw);
            else
                text += line.raw;
            text.push_back('\n');
        }
        if (original_ && text == *original_) return true;
        if (!platform::replace_file(path_, text)) return false;
        original_ = std::move(text);
        return true;
    }

private:
    struct Line {
        std::string raw;             // the line as read, when it holds no value
        std::optional<Value> value;  // the value it holds
        bool shadowed = false;       // a value whose name an earlier line already holds
    };
    static constexpr std::string_view shadowed_prefix = "; not read, the name is used above: ";
    std::string path_;
    std::vector<Line> lines_;
    std::optional<std::string> original_;  // the file as read
};

// Names every value of the key virtualip1, virtualip2, ... in the order they are listed. All
// are renamed at once, so no value can take the name of one not yet renamed.
void renumber_network_addresses(Key &key) {
    int64_t position = 0;
    for (Value *v : key.values()) v->name = numbered("virtualip", ++position);
}

// True when the values are named virtualip1 ... virtualipN, in any order, N being their number:
// then every value is read by its position and the next number is free.
bool numbered_without_gaps(const std::vector<Value *> &values) {
    constexpr std::string_view stem = "virtualip";
    std::vector<bool> seen(values.size() + 1);
    for (const Value *v : values) {
        const std::string_view name = v->name;
        if (name.size() <= stem.size() || name.size() > stem.size() + 9 ||
            !same_name(name.substr(0, stem.size()), stem) || name[stem.size()] == '0')
            return false;
        std::size_t k = 0;
        for (char c : name.substr(stem.size())) {
            if (c < '0' || c > '9') return false;
            k = k * 10 + static_cast<std::size_t>(c - '0');
        }
        if (k > values.size() || seen[k]) return false;
        seen[k] = true;
    }
    return true;
}

std::string home_dir() {
    if (const char *home = std::getenv("HOME"); home != nullptr && *home != 0) return home;
    struct passwd entry {};
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return {};
}

// Runs an operation with every failure kept inside it.
template <class F, class R = std::invoke_result_t<F>>
R caught(F &&body, R fallback) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

template <class F>
void caught(F &&body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

std::string store_dir() {
    // A relative XDG_CONFIG_HOME is invalid and is ignored, as the XDG rules ask.
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/tavix";
    std::string home = home_dir();
    return home.empty() ? std::string() : home + "/.config/tavix";
}

std::string key_file(std::string_view key_path) {
    std::string dir = store_dir();
    if (dir.empty() || key_path.empty()) return {};
    std::string name;
    for (char c : key_path) {
        c = lower(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        name.push_back(plain ? c : '-');
    }
    return dir + "/" + name;
}

int32_t read_lpt_address(uint16_t slot) {
    return caught([&] {
        auto key = Key::open(parallel_port_key, Open::existing_only);
        return key ? static_cast<int32_t>(key->dword(numbered("virtuallpt", slot)).value_or(0)) : 0;
    }, 0);
}

void write_lpt_address(uint16_t slot, int32_t address) {
    caught([&] {
        auto key = Key::open(parallel_port_key, Open::create);
        if (!key) return;
        key->set(numbered("virtuallpt", slot), static_cast<uint32_t>(address));
        key->save();
    });
}

int32_t count_network_addresses() {
    return caught([] {
        auto key = Key::open(ethernet_ip_key, Open::create);
        return key ? static_cast<int32_t>(key->values().size()) : 0;
    }, 0);
}

std::string read_network_address(int32_t position) {
    return caught([&] {
        auto key = Key::open(ethernet_ip_key, Open::existing_only);
        return key ? key->text(numbered("virtualip", position)) : std::string();
    }, std::string());
}

// Add and remove look at every stored value, wherever a hand edit numbered it, so that an address
// beyond a gap is neither stored twice, nor left out of the list, nor impossible to remove.
void add_network_address(std::string_view address) {
    caught([&] {
        auto key = Key::open(ethernet_ip_key, Open::create);
        if (!key) return;
        const auto wanted = trim(address).substr(0, max_text);
        const auto values = key->values();
        for (const Value *v : values)
            if (Key::read_as(*v) == wanted) {
                for (std::size_t k = 1; k <= values.size(); ++k)
                    if (key->text(numbered("virtualip", static_cast<int64_t>(k))) == wanted) return;
                // Stored under a name the list does not read (a hand edit): number the list anew,
                // so that the address the user added is listed.
                renumber_network_addresses(*key);
                key->save();
                return;
            }
        // A list with a gap may already use the next number: close the gap first rather than
        // overwrite that value.
        if (!numbered_without_gaps(values)) renumber_network_addresses(*key);
        key->set(numbered("virtualip", static_cast<int64_t>(values.size()) + 1), std::string(wanted));
        key->save();
    });
}

void remove_network_address(std::string_view address) {
    caught([&] {
        auto key = Key::open(ethernet_ip_key, Open::create);
        if (!key) return;
        const auto wanted = trim(address).substr(0, max_text);
        for (const Value *v : key->values())
            if (Key::read_as(*v) == wanted) {
                const std::string name = v->name;
                key->remove(name);
                break;
            }
        renumber_network_addresses(*key);
        key->save();
    });
}

void write_network_card_address(std::string_view address) {
    caught([&] {
        auto key = Key::open(network_card_key, Open::create);
        if (!key) return;
        key->set("ip", std::string(address));
        key->save();
    });
}

std::string read_network_card_address() {
    return caught([] {
        auto key = Key::open(network_card_key, Open::create);
        return key ? key->text("ip") : std::string();
    }, std::string());
}

}  // namespace cfbdm::user_store
