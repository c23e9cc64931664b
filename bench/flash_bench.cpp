// Flash programming throughput against the flash's own limit, for each flash kind (the flash
// module of an MCF52259, the CFI NOR chip of an MCF5208 board) and each link (the parallel cable,
// the USB pod, the FTDI pod, the embedded open-source pod, each with its modelled latency), with
// the RAM routine and with every command over the debug link.
//
// The limit is the sum of the flash's own program and erase times for the image: pages or sectors
// erased times the erase time, longwords or words programmed times the program time, as the
// simulated flash takes them (the device table's typical values). The fraction is that limit over
// the time the tool took from its first command to the flash until all of them completed (the
// set-up before, the routine loaded into SRAM and taken out again included; the read-back verify
// after left out, and shown apart as the whole load's time).
//
// The simulated core runs at the simulator's default 5 million instructions a second, and at 10
// million: the routine's own instructions between two flash words count against the limit, and a
// real core (an MCF5208 at 166 MHz) runs far faster than either. (The simulator runs some 19
// million a second flat out on these machines; a core near that rate would time the simulator.)
//
// A plain program: it runs the built cfbdm with a world of its own for each case, so it leaves the
// user's background world alone. Usage: flash_bench [--quick] (--quick: the RAM routine over the
// parallel cable, the USB pod and the FTDI pod only).
#include "parts.h"
#include "srecords.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Kind {
    const char *name, *profile;
    uint32_t address;         // where the images go
    uint32_t routine_bytes;   // the image for the RAM routine
    uint32_t fallback_bytes;  // the smaller one for the commands over the link
};
const Kind kinds[] = {
    {"flash module (MCF52259)", "mcf52259", 0x10000, 128 * 1024, 4 * 1024},
    {"CFI NOR (MCF5208 board)", "mcf5208", 0x20000, 128 * 1024, 4 * 1024},
};

struct Link {
    const char *name, *key;
};
const Link links[] = {
    {"parallel cable", "lpt"},
    {"USB pod", "usb_pods"},
    {"FTDI pod", "ftdi_pods"},
    {"open-source pod", "osbdm_pods"},
};

// The flash's own time for `bytes` of random data at `address`, as the simulated flash takes it.
double limit_seconds(const Kind &k, const std::vector<uint8_t> &bytes) {
    using namespace cfbdm::flash;
    const Part &part = *find_part_by_profile(k.profile);
    if (part.on_chip) {
        const OnChipFlash &m = *part.on_chip;
        const uint64_t pages = (bytes.size() + m.page.value - 1) / m.page.value;
        uint64_t longs = 0;
        for (std::size_t i = 0; i < bytes.size(); i += 4)
            longs += !(bytes[i] == 0xFF && bytes[i + 1] == 0xFF && bytes[i + 2] == 0xFF && bytes[i + 3] == 0xFF);
        return static_cast<double>(pages * m.page_erase_ns.value + longs * m.program_ns.value) / 1e9;
    }
    const NorChip &chip = *find_nor_chip(part.external->chip);
    // The images lie in the 64 KiB sectors above the boot block.
    const uint64_t sectors = (bytes.size() + 65535) / 65536;
    uint64_t words = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) words += !(bytes[i] == 0xFF && bytes[i + 1] == 0xFF);
    return static_cast<double>(sectors * chip.sector_erase_ns.value + words * chip.word_program_ns.value) / 1e9;
}

struct Result {
    bool ok = false;
    double program = 0, whole = 0;
    bool ram_routine = false;
    std::string error;
};

Result run(const fs::path &dir, const Kind &k, const Link &l, const std::string &image, bool fallback, uint32_t rate) {
    const fs::path world = dir / "world.json";
    std::ofstream(world) << R"({"instructions_per_second": )" << rate << R"(, ")" << l.key
                         << R"(": [{"target": {"profile": ")" << k.profile << R"("}}]})";
    const std::string port = std::string(l.key) == "lpt" ? "LPT1" : "USB1";
    const std::string command = std::string(CFBDM_TOOL) + " --sim-config " + world.string() + " --port " + port +
                                " --json load " + image + (fallback ? " --no-ram-routine" : "") + " >" +
                                (dir / "out").string() + " 2>" + (dir / "err").string();
    const int status = std::system(command.c_str());
    std::ifstream out(dir / "out"), err(dir / "err");
    const std::string text{std::istreambuf_iterator<char>(out), {}};
    Result r;
    if (status != 0) {
        r.error = std::string{std::istreambuf_iterator<char>(err), {}};
        return r;
    }
    const auto j = nlohmann::json::parse(text);
    r.ok = true;
    r.program = j.at("program_seconds").get<double>();
    r.whole = j.at("seconds").get<double>();
    r.ram_routine = j.at("ram_routine").get<bool>();
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    setenv("CFBDM_SIM_WORLD", "local", 1);
    char pattern[] = "/tmp/flash-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;
    std::printf("%-24s %-16s %-13s %5s %8s %9s %9s %8s %9s %8s\n", "flash", "link", "path", "MIPS", "image",
                "limit s", "program s", "fraction", "whole s", "fraction");
    uint32_t seed = 1;
    // The simulator's default core rate, and a faster core (still far below the parts' own).
    const struct {
        uint32_t rate;
        bool fallback;
    } paths[] = {{5000000, false}, {10000000, false}, {5000000, true}};
    for (const Kind &k : kinds) {
        for (const Link &l : links) {
            for (const auto &[rate, fallback] : paths) {
                if (quick && (fallback || std::string(l.key) == "osbdm_pods")) continue;
                std::vector<uint8_t> bytes(fallback ? k.fallback_bytes : k.routine_bytes);
                for (auto &b : bytes) {
                    seed = seed * 1103515245 + 12345;
                    b = static_cast<uint8_t>(seed >> 16);
                }
                const std::string image = (dir / "image.s19").string();
                std::ofstream(image) << cfbdm::test::srecords({{k.address, bytes}});
                const double limit = limit_seconds(k, bytes);
                const Result r = run(dir, k, l, image, fallback, rate);
                const char *path = fallback ? "debug link" : "RAM routine";
                if (!r.ok) {
                    std::printf("%-24s %-16s %-13s %5u failed: %s", k.name, l.name, path, rate / 1000000,
                                r.error.c_str());
                    continue;
                }
                std::printf("%-24s %-16s %-13s %5u %4u KiB %9.3f %9.3f %8.3f %9.3f %8.3f%s\n", k.name, l.name, path,
                            rate / 1000000, static_cast<unsigned>(bytes.size() / 1024), limit, r.program,
                            limit / r.program, r.whole,
                            limit / r.whole, r.ram_routine == !fallback ? "" : "  (the other path ran)");
                std::fflush(stdout);
            }
        }
    }
    fs::remove_all(dir);
    return 0;
}
