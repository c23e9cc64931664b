/*
 * Reads small files and replaces files so that a crash leaves either the old or the new content,
 * on plain POSIX descriptors, and creates directory chains. read_small_file accepts only a regular
 * file within max_small_file and tells a missing file apart from other failures. replace_file
 * writes the new content to a uniquely named temporary file in the target's folder, flushes it to
 * disk, and renames it over the target, following a symlink so that the link itself survives. Fd
 * closes any descriptor it still holds when it goes out of scope.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

namespace cfbdm::platform {
namespace {

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Hands ownership back so the caller can close the descriptor itself and check the result.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Retries on EINTR and keeps going after short writes; a zero-byte write counts as failure so that
// the loop cannot spin for ever.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string file_name_of(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name beside the file that no other writer, in this process or another, picks at once.
int create_temp_beside(const std::string &dir, const std::string &name, std::string &temp) {
    // The process id and a process-wide counter make each name distinct, and O_EXCL refuses an
    // existing file; only EEXIST leads to another name, up to 100 of them, while any other error
    // returns -1 at once.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = dir + "/." + name + ".tmp." + std::to_string(::getpid()) + "." +
               std::to_string(counter++);
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void sync_dir(const std::string &dir) {
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd >= 0) ::fsync(d.fd);  // the rename is done; this only makes it last
}

}  // namespace

// Examples: "/etc/x" gives "/etc", "/x" gives "/", and "x" gives ".".
std::string parent_dir(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

FileText read_small_file(const std::string &path) {
    FileText result;
    // O_NONBLOCK keeps the open from blocking on a FIFO, which the S_ISREG check then rejects;
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0) {
        // Only these two errors count as missing; any other failure leaves the status at its
        // default.
        if (errno == ENOENT || errno == ENOTDIR) result.status = FileText::missing;
        return result;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > max_small_file)
        return result;
    std::string text;
    // The size only sizes the buffer; the loop reads until end of file whatever the size was.
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(f.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return result;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > max_small_file) return result;  // grew while we read
    }
    result.status = FileText::ok;
    result.text = std::move(text);
    return result;
}

bool replace_file(const std::string &path, std::string_view content) {
    std::string target = path;
    struct stat st {};
    // Resolving the whole link chain puts the temporary file beside the real file, so the rename
    // replaces that file and not the link; if resolving fails, the link's own path is used.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        auto resolved = std::filesystem::canonical(path, ec);
        if (!ec) target = resolved.string();
    }
    const bool existed = ::stat(target.c_str(), &st) == 0;
    // An existing target that is not a regular file, such as a directory, is refused.
    if (existed && !S_ISREG(st.st_mode)) return false;

    const std::string dir = parent_dir(target);
    std::string temp;
    Fd f{create_temp_beside(dir, file_name_of(target), temp)};
    if (f.fd < 0) return false;
    if (existed) ::fchmod(f.fd, st.st_mode & 07777);  // keep the user's permissions
    // fsync runs before the rename so the file that takes the target's name already has its data
    // on disk.
    bool ok = write_all(f.fd, content) && ::fsync(f.fd) == 0;
    // close's result counts because some filesystems report write errors only at close; release()
    // stops Fd from closing the descriptor a second time.
    ok = ::close(f.release()) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // A failed directory sync is ignored, because the replacement has already taken effect.
    sync_dir(dir);
    return true;
}

bool make_dirs(const std::string &path, unsigned mode) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string parent = parent_dir(path);
    // Parents are created first, by recursion that stops at ".", "/" or a path that is its own
    // parent, so "a/b/c" creates "a", then "a/b", then "a/b/c".
    if (parent != path && parent != "." && parent != "/" && !make_dirs(parent, mode)) return false;
    // EEXIST is accepted when another creator got there first; the stat that follows still
    // requires the result to be a directory.
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST)
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return false;
}

}  // namespace cfbdm::platform
