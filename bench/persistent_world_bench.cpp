// `cfbdm --sim` as a user runs it: a 64 KiB load, each run a process of its own: through
// the background world (cfbdm-sim start, in a private runtime folder) and through a world of the
// process (CFBDM_SIM_WORLD=local), on the parallel cable (LPT1) and on the USB pod (USB1, with
// its 1 ms link latency). Prints the median wall time of each; the load verifies what it wrote,
// so each figure is a write and a read-back of 64 KiB plus the start of the program. Then `step`:
// 100,000 steps on the cable, 200 on the pod.
//
//   persistent_world_bench [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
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

double median_seconds(int runs, const std::vector<std::string> &args) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double start = now();
        if (run(args) != 0) {
            std::fprintf(stderr, "failed: %s ...\n", args[1].c_str());
            return -1;
        }
        times.push_back(now() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char dir_template[] = "/tmp/persist-bench-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string runtime = dir + "/run", image = dir + "/image.bin";
    mkdir(runtime.c_str(), 0700);
    {
        std::ofstream out(image, std::ios::binary);
        for (uint32_t i = 0; i < 64 * 1024; ++i) out.put(static_cast<char>(i * 131 + (i >> 8)));
    }
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv("CFBDM_SIM_WORLD");
    if (run({CFBDM_SIM_TOOL_PATH, "start"}) != 0) {
        std::fprintf(stderr, "cfbdm-sim start failed\n");
        return 1;
    }
    std::printf("64 KiB load and verify, `cfbdm --sim load`, median of %d runs\n", runs);
    for (const char *port : {"LPT1", "USB1"}) {
        const std::vector<std::string> load = {CFBDM_TOOL, "--sim", "--port", port, "load", image, "--address",
                                               "0x40000000"};
        run(load);  // the world's first use of the port pays for nothing later
        const double background = median_seconds(runs, load);
        setenv("CFBDM_SIM_WORLD", "local", 1);
        const double local = median_seconds(runs, load);
        unsetenv("CFBDM_SIM_WORLD");
        std::printf("%s  background world %.3f s   world of the process %.3f s   (%.2fx)\n", port, background,
                    local, background / local);
    }
    // `step N`: one line per instruction, as a user steps through a program.
    const struct {
        const char *port;
        const char *steps;
    } stepping[] = {{"LPT1", "100000"}, {"USB1", "200"}};
    for (const auto &s : stepping) {
        const std::vector<std::string> step = {CFBDM_TOOL, "--sim", "--port", s.port, "step", s.steps, "--halt"};
        const double background = median_seconds(1, step);
        setenv("CFBDM_SIM_WORLD", "local", 1);
        const double local = median_seconds(1, step);
        unsetenv("CFBDM_SIM_WORLD");
        const double n = std::atof(s.steps);
        std::printf("%s  step %s: background world %.2f s (%.3f ms a step)   world of the process %.2f s (%.3f ms a step)\n",
                    s.port, s.steps, background, background / n * 1e3, local, local / n * 1e3);
    }
    run({CFBDM_SIM_TOOL_PATH, "stop"});
    run({"/bin/rm", "-rf", dir});
    return 0;
}
