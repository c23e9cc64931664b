// Runs a test body in a forked child, so that it meets the library freshly loaded: the library
// keeps process-wide state from load to unload, and some behaviour only shows on a first call.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace cfbdm::test {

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

}  // namespace cfbdm::test
