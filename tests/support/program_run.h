// Running the built programs as a user would, through the shell, and looking at what they print.
#pragma once
#include "temp_dir.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace cfbdm::test {

struct ProgramRun {
    int status = -1;  // the exit status, -1 when ended by a signal
    std::string out, err;
};

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Runs the shell command line `command` with standard input from `input_path`; its output and
// errors go through files in `dir`.
inline ProgramRun run_command(const std::string &command, const TempDir &dir,
                              const std::string &input_path = "/dev/null") {
    const std::string line = command + " <" + input_path + " >" + dir.file("out") + " 2>" + dir.file("err");
    const int raw = std::system(line.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir.file("out")), slurp(dir.file("err"))};
}

}  // namespace cfbdm::test
