// The inputs kept beside the fuzz corpus: tests/fuzz/regressions/<target>/<file> holds the
// smallest input of each fault the fuzzers found, and the regression test reads it from there.
#pragma once
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace cfbdm::test {

inline std::string fuzz_regression_path(const std::string &target, const std::string &file) {
    return std::string(CFBDM_FUZZ_DIR) + "/regressions/" + target + "/" + file;
}

inline std::string fuzz_regression(const std::string &target, const std::string &file) {
    std::ifstream in(fuzz_regression_path(target, file), std::ios::binary);
    if (!in) throw std::runtime_error("missing regression input " + target + "/" + file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace cfbdm::test
