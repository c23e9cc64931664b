// The state of a simulated interface as bytes, to move it between the processes that share a
// persistent world (see remote.h). Both ends run the same build on the same machine, so values go
// in their native layout; a reader that runs short throws, so a damaged message cannot leave a
// half-restored target behind unnoticed.
#pragma once
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cfbdm::sim {

class __attribute__((visibility("default"))) StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StateWriter {
public:
    template <class T>
    void put(const T &value) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes(&value, sizeof value);
    }
    void bytes(const void *data, std::size_t n) {
        const auto *p = static_cast<const uint8_t *>(data);
        out_.insert(out_.end(), p, p + n);
    }
    void text(std::string_view s) {
        put<uint32_t>(static_cast<uint32_t>(s.size()));
        bytes(s.data(), s.size());
    }
    std::vector<uint8_t> &data() { return out_; }

private:
    std::vector<uint8_t> out_;
};

class StateReader {
public:
    explicit StateReader(std::span<const uint8_t> in) : in_(in) {}
    template <class T>
    T get() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        bytes(&value, sizeof value);
        return value;
    }
    template <class T>
    void get(T &value) {
        value = get<T>();
    }
    void bytes(void *data, std::size_t n) {
        if (n > in_.size()) throw StateError("simulator state: message too short");
        if (n == 0) return;  // an empty buffer may have no address, which memcpy must not get
        std::memcpy(data, in_.data(), n);
        in_ = in_.subspan(n);
    }
    std::string text() {
        const auto n = get<uint32_t>();
        if (n > in_.size()) throw StateError("simulator state: message too short");
        std::string s(reinterpret_cast<const char *>(in_.data()), n);
        in_ = in_.subspan(n);
        return s;
    }
    std::span<const uint8_t> rest() {
        auto r = in_;
        in_ = {};
        return r;
    }
    bool done() const { return in_.empty(); }
    std::size_t remaining() const { return in_.size(); }

private:
    std::span<const uint8_t> in_;
};

}  // namespace cfbdm::sim
