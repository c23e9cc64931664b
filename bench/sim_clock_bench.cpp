// The simulated cores against the wall clock. Prints:
//   - how fast the core executes on this machine, flat out (a busy loop, no clock);
//   - the rate a busy core keeps at its stated instructions_per_second, and the share of one host
//     CPU that costs, when it is brought up to the clock every 10 ms as the background world does;
//   - the background world itself (`cfbdm-sim start` in a private runtime folder): its share of
//     one host CPU over `seconds` (default 60) while every core runs its idle loop and nobody is
//     attached, then how far the idle counter of LPT1's core (D0) got in that time.
//
//   sim_clock_bench [seconds]
#include "cfbdm_sim/world.h"

#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using namespace cfbdm::sim;

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// A halted MCF5208 behind LPT1 with a loop that never ends and touches memory:
// loop: move.l d0,(a0); addq.l #1,d0; subq.l #1,d1; bra.s loop
Target &busy_target(uint32_t per_second, uint32_t per_access) {
    load_world(R"({"instructions_per_access": )" + std::to_string(per_access) + R"(, "instructions_per_second": )" +
               std::to_string(per_second) +
               R"(, "lpt": [{"base": "0x378", "target": {"profile": "mcf5208", "state": "halted"}}]})");
    Target &t = *world().target("lpt1");
    const uint8_t code[] = {0x20, 0x80, 0x52, 0x80, 0x53, 0x81, 0x60, 0xF8};
    t.load(0x40000000, code);
    t.core().pc = 0x40000000;
    t.core().a[0] = 0x80000100;
    t.go();
    return t;
}

int run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string output_of(const std::string &command) {
    std::string text;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
        pclose(p);
    }
    return text;
}

// utime + stime of a process, in seconds.
double cpu_seconds_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    {
        Target &t = busy_target(0, 1000000);
        const double start = now();
        while (now() - start < 2) t.tick();
        std::printf("flat out: %.1f million instructions a second\n", static_cast<double>(t.instructions()) / (now() - start) / 1e6);
    }
    {
        Target &t = busy_target(default_instructions_per_second, 8);
        const double start = now(), cpu = cpu_seconds();
        while (now() - start < 3) {
            {
                std::lock_guard lock(world_mutex());
                t.keep_up();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double elapsed = now() - start;
        std::printf("busy core at %u a second: %.2f million instructions a second, %.1f %% of a CPU\n",
                    default_instructions_per_second, static_cast<double>(t.instructions()) / elapsed / 1e6,
                    100 * (cpu_seconds() - cpu) / elapsed);
    }

    char dir_template[] = "/tmp/sim-clock-bench-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string runtime = dir + "/run";
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv("CFBDM_SIM_WORLD");
    if (run({CFBDM_SIM_TOOL_PATH, "start"}) != 0) {
        std::fprintf(stderr, "cfbdm-sim start failed\n");
        return 1;
    }
    const double started = now();
    const std::string status = output_of(std::string(CFBDM_SIM_TOOL_PATH) + " status");
    const int pid = std::atoi(status.substr(status.find("process ") + 8).c_str());
    const double cpu0 = cpu_seconds_of(pid), start = now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpu_seconds_of(pid) - cpu0, elapsed = now() - start;
    std::printf("background world, every core in its idle loop, nobody attached: %.3f %% of a CPU over %.0f s\n",
                100 * cpu / elapsed, elapsed);
    // The idle loop is addq.l #1,d0; bra.s: two instructions a count.
    const std::string regs = output_of(std::string(CFBDM_TOOL) + " --sim --port LPT1 halt >/dev/null 2>&1; " +
                                       CFBDM_TOOL + " --sim --port LPT1 reg D0 2>/dev/null");
    const double alive = now() - started;
    const auto at = regs.find("D0");
    const double count = at == std::string::npos ? 0 : static_cast<double>(std::strtoul(regs.c_str() + at + 2, nullptr, 16));
    std::printf("LPT1's idle counter after %.1f s: %s  = %.2f million instructions a second\n", alive,
                regs.substr(0, regs.find('\n')).c_str(), 2 * count / alive / 1e6);
    run({CFBDM_SIM_TOOL_PATH, "stop"});
    std::filesystem::remove_all(dir);
    return 0;
}
