// What the fuzz targets share: a file in memory that code taking a path can open, and a private
// folder for code that keeps files of its own.
#pragma once
#include "temp_dir.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace cfbdm::fuzz {

// An anonymous file: rewritten for each input, opened by the code under test through its path.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("cfbdm-fuzz", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    const std::string &write(std::string_view data) {
        if (ftruncate(fd_, 0) != 0 ||
            (!data.empty() && pwrite(fd_, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())))
            std::abort();
        return path_;
    }

private:
    int fd_;
    std::string path_ = "/proc/self/fd/" + std::to_string(fd_);
};

// A folder of the fuzzing process's own, in memory where /dev/shm exists (the settings file and
// the store flush every write to the disk), removed at exit.
inline const test::TempDir &scratch_dir() {
    static const test::TempDir dir = [] {
        if (std::filesystem::exists("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
        return test::TempDir();
    }();
    return dir;
}

inline void empty_dir(const std::filesystem::path &dir) {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(entry.path(), ec);
}

// Writes a file whole, making its folders.
inline void write_file(const std::filesystem::path &path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The part of `rest` before the first `separator`, which is taken off `rest` with it.
inline std::string_view take_until(std::string_view &rest, char separator) {
    const auto end = rest.find(separator);
    const auto part = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return part;
}

// A text the code under test bounds: longer is a finding.
inline void check_bound(std::string_view text, std::size_t bound) {
    if (text.size() > bound) std::abort();
}

inline std::string_view as_text(const uint8_t *data, std::size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

}  // namespace cfbdm::fuzz
