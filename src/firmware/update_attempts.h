// Update files that were written whole but did not give the interface the version they name: a
// file whose content is not that firmware (damaged, or built wrong) would otherwise be written again
// at every connect, each time ending the same way. Such an attempt is remembered in the library's
// settings, per interface (its kind and serial number or address) and file, with the file's
// content (its size and CRC-32) and the version the interface reported after it. A later check
// passes the file over while the interface still reports that version and the file is unchanged;
// a new file, or an interface that now reports something else, is tried again.
//
// Kept in the settings rather than in the process: the check runs once per library lifetime, so
// every connect of a host that loads the library anew (a command-line tool) is a first one.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace cfbdm::firmware {

// The version the open interface reported after an earlier attempt with `file`, when the file is
// the same and the interface still reports `current`; nothing otherwise.
std::optional<uint16_t> earlier_attempt(const std::string &file, uint16_t current);
// Remembers that `file` left the open interface reporting `reported`.
void remember_attempt(const std::string &file, uint16_t reported);

}  // namespace cfbdm::firmware
