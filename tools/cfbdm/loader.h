// Loading a program image into the target through the library's loaders, in pieces, so that a
// long load can show its progress and a malformed record can be named.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace cfbdm::cli {

struct LoadResult {
    uint64_t bytes = 0;
    double seconds = 0;
};

// `progress` is told the bytes done and the bytes in all after every piece.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// S-record and ELF files go to their own addresses plus `offset`; a binary file needs `address`.
// A malformed S-record stops the load after everything before it was written; the error names
// the file and line.
LoadResult load_image(const std::string &path, std::optional<uint32_t> address, uint32_t offset,
                      const Progress &progress);

}  // namespace cfbdm::cli
