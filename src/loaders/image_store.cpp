/*
 * Holds the image runs in one file-level Store and sorts them lazily. image_store_add appends in
 * arrival order and clears `sorted` only when a run lands between the ends. image_store_runs sorts
 * once before returning the runs. The byte total enforces the size limit, and both CRC tables are
 * built at compile time.
 */
#include "loaders/image_store.h"

#include <algorithm>
#include <array>

namespace cfbdm::loaders {
namespace {

struct Store {
    std::vector<ImageRun> runs;
    bool sorted = true;
    std::size_t bytes = 0;
};
Store store;

int32_t as_signed(uint32_t address) { return static_cast<int32_t>(address); }

constexpr std::array<uint32_t, 256> crc32_table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}();

constexpr std::array<uint8_t, 256> crc8_table = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int k = 0; k < 8; ++k) c = c & 0x80 ? (c << 1) ^ 0x07 : c << 1;
        t[i] = static_cast<uint8_t>(c);
    }
    return t;
}();

}  // namespace

void image_store_clear() {
    store.runs.clear();
    store.sorted = true;
    store.bytes = 0;
}

bool image_store_add(uint32_t address, std::span<const uint8_t> bytes) {
    // Every check comes before any copy, so a rejected run leaves the store as it was.
    if (bytes.empty() || bytes.size() > 0xFFFF || store.bytes + bytes.size() > image_store_limit) return false;
    ImageRun run{address, std::vector<uint8_t>(bytes.begin(), bytes.end())};
    auto &runs = store.runs;
    // Files list their records mostly in order: the common cases go to an end without sorting.
    if (runs.empty() || as_signed(address) >= as_signed(runs.back().address)) {
        runs.push_back(std::move(run));
    } else if (as_signed(address) <= as_signed(runs.front().address)) {
        runs.insert(runs.begin(), std::move(run));
    } else {
        // A run between the ends is appended and only marked for sorting; the sort waits until the
        // runs are read.
        runs.push_back(std::move(run));
        store.sorted = false;
    }
    store.bytes += bytes.size();
    return true;
}

const std::vector<ImageRun> &image_store_runs() {
    if (!store.sorted) {
        std::stable_sort(store.runs.begin(), store.runs.end(), [](const ImageRun &a, const ImageRun &b) {
            return as_signed(a.address) < as_signed(b.address);
        });
        store.sorted = true;
    }
    return store.runs;
}

std::size_t image_store_bytes() { return store.bytes; }

uint16_t digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint16_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint16_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<uint16_t>(c - 'a' + 10);
    // 'H' gives 1, 'I' gives 2, and so on up to 'P', which gives 9.
    if (c >= 'H' && c <= 'P') return static_cast<uint16_t>(c - 'H' + 1);
    return 0xFFFF;
}

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
    // The table is indexed by the low byte because the polynomial is reflected; `crc` is returned
    // as it stands, with no final complement.
    for (uint8_t b : bytes) crc = crc32_table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint8_t crc8_update(uint8_t crc, std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) crc = crc8_table[crc ^ b];
    return crc;
}

}  // namespace cfbdm::loaders
