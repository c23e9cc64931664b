/*
 * Reads user-named files through one helper that opens without blocking, checks by fstat on that
 * descriptor that the file is regular and within a size limit, then reads up to a byte cap: no cap
 * for the whole file, `count` for its head. Each failure is a CliError naming the path.
 */
#include "files.h"

#include "target.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cfbdm::cli {
namespace {

// `limit` bounds the file's size and `most` the bytes read, so a head read still refuses a file
// over the limit.
std::string read_regular(const std::string &path, std::size_t most, uint64_t limit) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw CliError(fmt::format("{}: {}", path, std::strerror(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // fstat on the open descriptor, not the path, so the checks apply to the very file that is
    // read.
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw CliError(fmt::format("{}: {}", path, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) throw CliError(fmt::format("{}: not a regular file", path));
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > limit) throw CliError(fmt::format("{}: {} bytes, more than the {} bytes it may hold", path, size, limit));
    // What the file holds now; a file that grows meanwhile is read as it was.
    std::string data(static_cast<std::size_t>(std::min<uint64_t>(size, most)), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CliError(fmt::format("{}: {}", path, std::strerror(errno)));
        if (n == 0) break;  // it shrank
        got += static_cast<std::size_t>(n);
    }
    // Drops the tail that a shrunken file left unfilled.
    data.resize(got);
    return data;
}

}  // namespace

std::string read_regular_file(const std::string &path, uint64_t limit) {
    // The largest size_t as the cap, so the min in read_regular keeps the file's size.
    return read_regular(path, static_cast<std::size_t>(-1), limit);
}

std::string read_regular_head(const std::string &path, std::size_t count, uint64_t limit) {
    return read_regular(path, count, limit);
}

}  // namespace cfbdm::cli
