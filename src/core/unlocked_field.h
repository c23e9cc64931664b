// A library_state field that the exports without the library lock read or write while a locked
// export may be using it (data_from_cpu while a transfer runs, say). Every access is a relaxed
// atomic one: the unlocked exports stay without a lock, and a single field needs no ordering
// with any other. Locked code uses the field as the plain value it holds.
#pragma once
#include <atomic>

namespace cfbdm {

template <class T>
class UnlockedField {
public:
    constexpr UnlockedField(T value = T{}) noexcept : value_(value) {}
    UnlockedField(const UnlockedField &other) noexcept : value_(other.load()) {}
    UnlockedField &operator=(const UnlockedField &other) noexcept {
        store(other.load());
        return *this;
    }
    UnlockedField &operator=(T value) noexcept {
        store(value);
        return *this;
    }
    operator T() const noexcept { return load(); }

    T load() const noexcept { return value_.load(std::memory_order_relaxed); }
    void store(T value) noexcept { value_.store(value, std::memory_order_relaxed); }

private:
    std::atomic<T> value_;
};

}  // namespace cfbdm
