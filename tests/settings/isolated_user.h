// A user of our own for each test: HOME, XDG_CONFIG_HOME and CFBDM_SETTINGS_DIR point into a
// temporary folder, so that no test reads or writes the real home, and no host callbacks.
#pragma once
#include "temp_dir.h"

#include "core/host.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cfbdm::test {

class IsolatedUser : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", dir.file("home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        setenv("CFBDM_SETTINGS_DIR", dir.file("settings").c_str(), 1);
        install_host_callbacks({});
    }
    void TearDown() override { install_host_callbacks({}); }

    static std::string read_text(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void write_text(const std::string &path, const std::string &text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // The names in a folder, to see that no temporary file was left behind.
    static std::vector<std::string> names_in(const std::string &folder) {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    }

    TempDir dir;
};

// Makes every write past `bytes` into any file fail (EFBIG), as a full disk would, for the rest
// of the process: use it in a child.
inline void limit_file_size(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace cfbdm::test
