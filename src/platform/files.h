// Small text files the library keeps for the user (the settings file, the per-user store): read
// whole, and replaced whole so that a crash or a full disk never leaves half a file behind.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace cfbdm::platform {

// Our files are a few kilobytes; anything bigger is not ours and is left alone.
inline constexpr std::size_t max_small_file = 16u << 20;

struct FileText {
    enum Status { ok, missing, failed } status = failed;
    std::string text;  // the whole content when status is ok
};

// Reads a regular file of at most max_small_file bytes. A FIFO, a device or a folder in its
// place is a failure, never a wait.
FileText read_small_file(const std::string &path);

// Replaces the file's content at once: the new content goes to a temporary file beside it, is
// flushed to the disk and renamed over the file. On any failure the old file stays as it was
// (or absent) and the result is false. A symbolic link is followed, so the link stays a link.
bool replace_file(const std::string &path, std::string_view content);

// Creates a folder and its missing parents, new ones with `mode` (less the umask).
bool make_dirs(const std::string &path, unsigned mode);

// The part of a path before its last '/'; "." when it has none.
std::string parent_dir(const std::string &path);

}  // namespace cfbdm::platform
