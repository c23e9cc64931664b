// Settings access: read and write a text, an integer or a flag by file, section and key.
//
// When the host installed a settings read callback, every access goes to the host's own
// configuration store (writes through its write callback, dropped when it gave none); otherwise
// to an initialisation file. Every access opens and closes the file by itself; nothing is cached.
//
// A file name without a directory part lives in the library's folder, or in the folder named by
// CFBDM_SETTINGS_DIR when that is set (for a library installed where the user cannot write).
// Sections and keys match without regard to letter case. Integers are decimal, or hexadecimal
// after a "$"; flags are integers, not 0 meaning true. Reads never fail: anything missing or
// unreadable gives the caller's default. Writes replace the file at once (a crash leaves the old
// file or the new one) and keep every other line of it as it was; a write that cannot be stored
// is lost without a message.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace cfbdm {

// The file an access with this name reads and writes.
std::string resolve_settings_file(std::string_view file);

std::string GET_INI_STRING(std::string_view file, std::string_view section, std::string_view key,
                           std::string_view default_value);
int32_t GET_INI_INTEGER(std::string_view file, std::string_view section, std::string_view key,
                        int32_t default_value) noexcept;
bool GET_INI_BOOLEAN(std::string_view file, std::string_view section, std::string_view key,
                     bool default_value) noexcept;
void PUT_INI_STRING(std::string_view file, std::string_view section, std::string_view key,
                    std::string_view value) noexcept;
void PUT_INI_INTEGER(std::string_view file, std::string_view section, std::string_view key,
                     int32_t value) noexcept;

}  // namespace cfbdm
