// Reading the per-user store's key files when they have grown large: what one enumeration of the
// parallel ports and the network addresses costs with N stored values, up to the 16 MiB read
// limit. Runs in a folder of its own; nothing of the user's store is touched.
#include "ports/user_store.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace cfbdm;

namespace {

std::string make_store() {
    char dir[] = "/tmp/cfbdm-store-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return {};
    setenv("XDG_CONFIG_HOME", dir, 1);
    std::filesystem::create_directories(user_store::store_dir());
    return dir;
}

// A key file with `count` values, each line as the store writes it.
std::size_t write_key(const std::string &key, const char *stem, int64_t count, bool dword) {
    std::ofstream out(user_store::key_file(key), std::ios::trunc);
    out << "; HKEY_CURRENT_USER\\Software\\Tavix\\" << key << "\n";
    for (int64_t k = 1; k <= count; ++k) {
        out << '"' << stem << k << "\"=";
        if (dword)
            out << "dword:00000378\n";
        else
            out << "\"10." << (k >> 16 & 255) << '.' << (k >> 8 & 255) << '.' << (k & 255) << "\"\n";
    }
    out.flush();
    return static_cast<std::size_t>(out.tellp());
}

// The reads a catalogue build makes of the parallel-port key: one a slot.
void BM_ReadParallelPortKey(benchmark::State &state) {
    const std::string dir = make_store();
    const auto bytes = write_key("Parallel Port", "virtuallpt", state.range(0), true);
    for (auto _ : state)
        for (uint16_t slot = 1; slot <= 5; ++slot) benchmark::DoNotOptimize(user_store::read_lpt_address(slot));
    state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 5 * bytes));
    std::filesystem::remove_all(dir);
}
// 16,000 and 64,000 values as in the report of the stall; 480,000 is just under the 16 MiB limit.
BENCHMARK(BM_ReadParallelPortKey)->Arg(16000)->Arg(64000)->Arg(480000)->Unit(benchmark::kMillisecond);

// Counting the user-typed network addresses and adding one already stored.
void BM_NetworkAddressKey(benchmark::State &state) {
    const std::string dir = make_store();
    const auto bytes = write_key("Ethernet IP", "virtualip", state.range(0), false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(user_store::count_network_addresses());
        user_store::add_network_address("10.0.0.1");
    }
    state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_NetworkAddressKey)->Arg(16000)->Arg(500000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
