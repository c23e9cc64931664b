#include "stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace cfbdm::cli {
namespace {

int pipe_fds[2] = {-1, -1};
std::atomic<int> watcher{-1};  // the pipe's write end once a command watches
std::atomic<int> first_signal{0};

// Async-signal-safe: an atomic store and a write.
void note(int signal) {
    const int saved = errno;
    int none = 0;
    first_signal.compare_exchange_strong(none, signal);
    if (const int fd = watcher.load(); fd >= 0) {
        const char byte = static_cast<char>(signal);
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // a full pipe is readable already
    }
    errno = saved;
}

extern "C" void on_stop_signal(int signal) { note(signal); }

}  // namespace

int watch_stop_signals() {
    if (watcher.load() >= 0) return pipe_fds[0];
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    watcher.store(pipe_fds[1]);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the library's own waits go on; the command's polls see the pipe
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
    return pipe_fds[0];
}

bool pass_on_stop_signal(int signal) {
    if (watcher.load() < 0) return false;
    note(signal);
    return true;
}

int stop_signal_taken() { return first_signal.load(); }

}  // namespace cfbdm::cli
