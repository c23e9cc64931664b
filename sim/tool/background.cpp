#include "background.h"

#include "cfbdm_sim/config.h"
#include "cfbdm_sim/remote.h"
#include "cfbdm_sim/world.h"
#include "cfbdm_sim/world_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace cfbdm::sim;

struct Failure {
    std::string message;
};

// The user's folder for the world: created private, and refused when someone else could reach
// into it (another owner, a symbolic link, group or other rights).
void prepare_folder(const std::string &dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure{"cannot create " + dir + ": " + std::strerror(errno)};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) throw Failure{"cannot use " + dir + ": " + std::strerror(errno)};
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077))
        throw Failure{dir + " is not a private folder of this user; remove it or set XDG_RUNTIME_DIR"};
}

// Held by the running world for its whole life: a second start finds it taken.
int take_lock(const std::string &socket) {
    const std::string path = socket + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw Failure{"cannot open " + path + ": " + std::strerror(errno)};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when a socket is at `socket`, false when nothing is. Anything else at that path
// (CFBDM_SIM_WORLD may name any file) is the user's, and is refused.
bool socket_there(const std::string &socket) {
    struct stat st {};
    if (::lstat(socket.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw Failure{"cannot use " + socket + ": " + std::strerror(errno)};
    }
    if (!S_ISSOCK(st.st_mode))
        throw Failure{socket + " exists and is not a socket; remove it or name another path in CFBDM_SIM_WORLD"};
    return true;
}

// Removes the socket a world left when it did not end cleanly (the lock says none runs); only a
// socket.
void remove_stale_socket(const std::string &socket) {
    if (socket_there(socket)) ::unlink(socket.c_str());
}

int listen_at(const std::string &socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket.size() >= sizeof addr.sun_path) throw Failure{"socket path too long: " + socket};
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    remove_stale_socket(socket);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Failure{std::string("cannot create a socket: ") + std::strerror(errno)};
    const mode_t old = ::umask(077);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(fd, 16) != 0) {
        const int e = errno;
        ::close(fd);
        throw Failure{"cannot listen at " + socket + ": " + std::strerror(e)};
    }
    return fd;
}

// A world runs already. Asked for the built-in one (as `cfbdm --sim` does on its first run), that
// is no failure; asked for a world file, it is, unless that very file's world is the one running:
// the caller would otherwise go on against a world it did not ask for.
int report_running(const std::string &socket, const remote::Status &s, const std::string &config_path) {
    const std::string origin = config_path.empty() ? std::string() : std::filesystem::absolute(config_path).string();
    if (!origin.empty() && s.text.rfind("world: " + origin + ", ", 0) != 0) {
        std::fprintf(stderr,
                     "cfbdm-sim: another simulated world already runs (process %d) at %s; 'cfbdm-sim stop' ends it "
                     "first\n",
                     static_cast<int>(s.pid), socket.c_str());
        return 1;
    }
    std::printf("cfbdm-sim: a simulated world already runs (process %d) at %s\n", static_cast<int>(s.pid),
                socket.c_str());
    return 0;
}

int start(const std::string &config_path, bool foreground) {
    const bool named = !remote::local_only() && std::getenv("CFBDM_SIM_WORLD") && *std::getenv("CFBDM_SIM_WORLD");
    if (remote::local_only()) throw Failure{"CFBDM_SIM_WORLD=local: this environment uses no background world"};
    const std::string socket = remote::socket_path();
    if (!named) prepare_folder(remote::world_dir());
    // The description first: a broken one ends the command here, with nothing started.
    WorldConfig config = config_path.empty() ? parse_world_config(default_world_json())
                                             : load_world_config_file(config_path);
    socket_there(socket);  // refused before anything is made beside it
    const int lock = take_lock(socket);
    if (lock < 0) {
        for (int i = 0; i < 50; ++i) {  // it may still be starting
            if (auto s = remote::query(socket)) return report_running(socket, *s, config_path);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw Failure{"a simulated world holds " + socket + ".lock but does not answer"};
    }
    if (auto s = remote::query(socket)) return report_running(socket, *s, config_path);
    const int listener = listen_at(socket);
    // This process keeps the world itself: its own world() must never attach to a world.
    ::setenv("CFBDM_SIM_WORLD", "local", 1);
    load_world(std::move(config));
    const std::string origin = config_path.empty() ? "the built-in world" : std::filesystem::absolute(config_path).string();

    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    if (!foreground) {
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child < 0) throw Failure{std::string("cannot start the world: ") + std::strerror(errno)};
        if (child > 0) {
            std::printf("cfbdm-sim: started a simulated world (process %d) at %s; 'cfbdm-sim stop' ends it\n",
                        static_cast<int>(child), socket.c_str());
            return 0;
        }
        ::setsid();
        if (::chdir("/") != 0) std::_Exit(1);
        const int null = ::open("/dev/null", O_RDWR);
        const std::string log_path = socket + ".log";
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(log >= 0 ? log : null, 2);
    } else {
        std::printf("cfbdm-sim: serving a simulated world (process %d) at %s until Ctrl-C\n",
                    static_cast<int>(::getpid()), socket.c_str());
        std::fflush(stdout);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int stop_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    std::fprintf(stderr, "cfbdm-sim: process %d serves %s at %s\n", static_cast<int>(::getpid()), origin.c_str(),
                 socket.c_str());
    serve_world(listener, stop_fd, origin);
    ::close(listener);
    try {
        remove_stale_socket(socket);  // its own, unless something else took the path meanwhile
    } catch (const Failure &) {
    }
    ::close(lock);
    if (!foreground) std::_Exit(0);
    return 0;
}

int stop(bool force) {
    const std::string socket = remote::socket_path();
    const auto s = remote::query(socket);
    const auto answer = s ? remote::request_stop(socket, force) : remote::StopAnswer{};
    if (!answer.answered) {
        std::fprintf(stderr, "cfbdm-sim: no simulated world runs at %s\n", socket.c_str());
        return 1;
    }
    if (!answer.stopped) {
        std::fprintf(stderr, "cfbdm-sim: the simulated world is in use by %s; it ends when they have ended "
                             "('cfbdm-sim stop --force' ends it now, and what they do there is lost)\n",
                     answer.programs.c_str());
        return 1;
    }
    // Done when it let go of its lock, so that a start right after finds the place free.
    for (int i = 0; i < 100; ++i) {
        const int fd = ::open((socket + ".lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        const bool free = fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        if (free) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("cfbdm-sim: stopped the simulated world (process %d)\n", static_cast<int>(s->pid));
    return 0;
}

int show_status() {
    const std::string socket = remote::socket_path();
    const auto s = remote::query(socket);
    if (!s) {
        std::printf("no simulated world runs at %s; 'cfbdm-sim start' starts one\n", socket.c_str());
        return 3;
    }
    std::printf("simulated world: process %d at %s\n%s", static_cast<int>(s->pid), socket.c_str(), s->text.c_str());
    return 0;
}

template <class F>
int reported(F command) {
    try {
        return command();
    } catch (const Failure &f) {
        std::fprintf(stderr, "cfbdm-sim: %s\n", f.message.c_str());
    } catch (const ConfigError &e) {
        std::fprintf(stderr, "cfbdm-sim: %s\n", e.what());
    }
    return 1;
}

}  // namespace

void add_background_commands(CLI::App &app, const std::string &config_path, int &status_out) {
    auto *start_cmd = app.add_subcommand(
        "start", "Keep a simulated world running in the background; the stand-in drivers of every program use it");
    static bool foreground = false;
    start_cmd->add_flag("--foreground", foreground, "Serve from this process until Ctrl-C");
    start_cmd->callback([&config_path, &status_out] {
        std::string path = config_path;
        if (path.empty()) {
            if (const char *env = std::getenv("CFBDM_SIM_CONFIG")) path = env;
        }
        status_out = reported([&] { return start(path, foreground); });
    });
    auto *stop_cmd = app.add_subcommand("stop", "End the background world (not while programs use it, unless --force)");
    static bool force = false;
    stop_cmd->add_flag("--force", force, "End it even while programs use it (what they do there is lost)");
    stop_cmd->callback([&status_out] { status_out = reported([] { return stop(force); }); });
    app.add_subcommand("status", "Say whether a background world runs, and what it holds (exit status 3: none)")
        ->callback([&status_out] { status_out = reported(show_status); });
}
