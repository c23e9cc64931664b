// Child processes of a test: a test body in a forked child, and a program started beside the test.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace cfbdm::test {

// Runs a test body in a forked child, so that it meets the library freshly loaded: the library
// keeps process-wide state from load to unload, and some behaviour only shows on a first call.
// The child's failed expectations print as usual and fail the parent's test.
inline void in_child(const std::function<void()> &body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "expectations failed in the child (see above)";
}

// Starts the program argv[0] (a path) in a process group of its own, so that the test can end it
// with everything it started. `in`, `out` and `err` become its standard descriptors (-1:
// /dev/null); descriptors the test wants to keep from it must be close-on-exec.
inline pid_t start_program(const std::vector<std::string> &argv, int in, int out, int err) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(in < 0 ? null : in, STDIN_FILENO);
    dup2(out < 0 ? null : out, STDOUT_FILENO);
    dup2(err < 0 ? null : err, STDERR_FILENO);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

}  // namespace cfbdm::test
