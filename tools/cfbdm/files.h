// Files the user hands the tool (program images, the library's settings file): regular files only,
// read as far as they reach when opened. A FIFO, a device (/dev/zero) or a folder is refused at
// once, never waited for nor read without end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace cfbdm::cli {

// The whole file; a CliError naming it when it cannot be read, is not a regular file or holds
// more than `limit` bytes.
std::string read_regular_file(const std::string &path, uint64_t limit);
// Its first `count` bytes (all of a shorter file), with the same checks.
std::string read_regular_head(const std::string &path, std::size_t count, uint64_t limit);

}  // namespace cfbdm::cli
