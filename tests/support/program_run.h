// Running the built programs as a user would, through the shell, and looking at what they print.
#pragma once
#include "temp_dir.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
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

// A row of `cfbdm ports` by its kind and index ("usb:2"): the port's number, its short and long
// descriptor; all empty when the listing has no such row.
struct PortRow {
    std::string number, short_name, description;
};
inline PortRow port_row(const std::string &listing, const std::string &label) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string first;
        PortRow row;
        if (!(fields >> first) || first != label) continue;
        fields >> row.number >> row.short_name;
        std::getline(fields >> std::ws, row.description);
        return row;
    }
    return {};
}

}  // namespace cfbdm::test
