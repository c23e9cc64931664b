// Sparse byte storage: pages are allocated on the first write, so a 32 MiB SDRAM costs nothing
// until a program or a debugger fills it. Unwritten bytes read as the fill value.
#pragma once
#include "cfbdm_sim/state_io.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace cfbdm::sim {

class SparseStore {
public:
    // fill is the value any unwritten byte reads as.
    explicit SparseStore(uint8_t fill = 0) : fill_(fill) {}

    // A missing page reads as fill_ and allocates nothing.
    uint8_t get(uint64_t offset) const {
        const uint8_t *page = find(offset >> page_bits);
        return page ? page[offset & page_mask] : fill_;
    }
    void set(uint64_t offset, uint8_t value) {
        uint64_t number = offset >> page_bits;
        uint8_t *page = const_cast<uint8_t *>(find(number));
        if (!page) {
            // Writing the fill value to an absent page allocates nothing, but writing it into an
            // existing page keeps that page resident.
            if (value == fill_) return;  // nothing to remember
            auto fresh = std::make_unique<uint8_t[]>(page_size);
            std::fill_n(fresh.get(), page_size, fill_);
            page = fresh.get();
            pages_.emplace(number, std::move(fresh));
            last_number_ = number;
            last_page_ = page;
        }
        page[offset & page_mask] = value;
    }
    // Counts whole 4 KiB pages, not written bytes.
    std::size_t resident() const { return pages_.size() * page_size; }

    void save(StateWriter &w) const {
        // Writes the page count, then each page number with its 4096 bytes; restore inserts by
        // number, so the map's iteration order does not matter.
        w.put<uint64_t>(pages_.size());
        for (const auto &[number, page] : pages_) {
            w.put(number);
            w.bytes(page.get(), page_size);
        }
    }
    void restore(StateReader &r) {
        pages_.clear();
        // clear frees every page, so the cached pointer is dropped before any later find could
        // return it.
        last_page_ = nullptr;
        for (auto n = r.get<uint64_t>(); n > 0; --n) {
            const auto number = r.get<uint64_t>();
            auto page = std::make_unique<uint8_t[]>(page_size);
            r.bytes(page.get(), page_size);
            pages_[number] = std::move(page);
        }
    }

private:
    // Offset 0x12345 lands in page 0x12 at byte 0x345.
    static constexpr unsigned page_bits = 12;
    static constexpr uint64_t page_size = uint64_t{1} << page_bits;
    static constexpr uint64_t page_mask = page_size - 1;

    // A one-entry cache of the last page looked up, mutable so the const get can refresh it.
    const uint8_t *find(uint64_t number) const {
        if (last_page_ && number == last_number_) return last_page_;
        auto it = pages_.find(number);
        if (it == pages_.end()) return nullptr;
        last_number_ = number;
        last_page_ = it->second.get();
        return last_page_;
    }

    uint8_t fill_;
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;
    mutable uint64_t last_number_ = 0;
    mutable uint8_t *last_page_ = nullptr;
};

}  // namespace cfbdm::sim
