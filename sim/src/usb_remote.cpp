#include "cfbdm_sim/usb_remote.h"

#include "cfbdm_sim/remote.h"
#include "cfbdm_sim/world_server.h"
#include "usb_remote_calls.h"

#include <algorithm>

namespace cfbdm::sim {
namespace {

// The device of that arrival, or null when it went away since.
UsbDevice *device_at(World &w, std::size_t index, uint64_t generation) {
    auto &devices = w.usb_devices();
    if (index >= devices.size()) return nullptr;
    UsbDevice *d = devices[index].get();
    return d->attached() && d->generation() == generation ? d : nullptr;
}

std::vector<uint8_t> ask(const char *name, StateWriter &w) { return remote::call(name, w.data()); }

// A pod's replies wait a frame or two at a time; a read asks for at most this much of them.
constexpr uint32_t max_read = 1u << 16;

}  // namespace

void register_usb_calls() {
    register_call("usb.list", [](World &w, StateReader &) {
        StateWriter out;
        out.put<uint64_t>(w.usb_devices().size());
        for (auto &d : w.usb_devices()) {
            out.put(usb_remote::DeviceInfo{d->attached(), d->generation(), d->config().product_id,
                                           d->config().release, d->interface_number()});
        }
        return out.data();
    });
    register_call("usb.ready", [](World &w, StateReader &in) {
        const auto index = in.get<uint64_t>();
        const auto generation = in.get<uint64_t>();
        StateWriter out;
        UsbDevice *d = device_at(w, index, generation);
        out.put(d != nullptr);
        out.put<int64_t>(d ? d->reply_ready_at().time_since_epoch().count() : 0);
        return out.data();
    });
    register_call("usb.transfer", [](World &w, StateReader &in) {
        const auto index = in.get<uint64_t>();
        const auto generation = in.get<uint64_t>();
        const auto read = in.get<bool>();
        const auto size = in.get<uint32_t>();
        // The size is the caller's word: a write's bytes must all have arrived, and a read's
        // buffer is no larger than a transfer ever brings; nothing is allocated before that.
        if (!read && size > in.remaining()) throw StateError("simulator state: message too short");
        StateWriter out;
        UsbDevice *d = device_at(w, index, generation);
        std::vector<uint8_t> data(d ? std::min(size, read ? max_read : size) : 0);
        if (d && !read) in.bytes(data.data(), size);
        std::size_t done = 0;
        UsbResult r = !d ? UsbResult::gone : read ? d->read(data, done) : d->write(data, done);
        if (r == UsbResult::ok && data.size() < size) r = UsbResult::short_transfer;  // less than asked for
        out.put(r);
        out.put<uint64_t>(done);
        if (read) out.bytes(data.data(), done);
        return out.data();
    });
}

namespace usb_remote {

std::vector<DeviceInfo> list() {
    StateWriter w;
    const auto reply = ask("usb.list", w);
    StateReader r(reply);
    std::vector<DeviceInfo> devices(r.get<uint64_t>());
    for (DeviceInfo &d : devices) r.get(d);
    return devices;
}

std::optional<UsbDevice::Clock::time_point> reply_ready_at(std::size_t index, uint64_t generation) {
    StateWriter w;
    w.put<uint64_t>(index);
    w.put(generation);
    const auto reply = ask("usb.ready", w);
    StateReader r(reply);
    if (!r.get<bool>()) return std::nullopt;
    // steady_clock is CLOCK_MONOTONIC, one clock for every process of the machine.
    return UsbDevice::Clock::time_point(UsbDevice::Clock::duration(r.get<int64_t>()));
}

UsbResult transfer(std::size_t index, uint64_t generation, bool read, std::span<uint8_t> data, std::size_t &done) {
    StateWriter w;
    w.put<uint64_t>(index);
    w.put(generation);
    w.put(read);
    w.put<uint32_t>(static_cast<uint32_t>(data.size()));
    if (!read) w.bytes(data.data(), data.size());
    const auto reply = ask("usb.transfer", w);
    StateReader r(reply);
    const auto result = r.get<UsbResult>();
    done = std::min<std::size_t>(r.get<uint64_t>(), data.size());
    if (read) r.bytes(data.data(), done);
    return result;
}

}  // namespace usb_remote
}  // namespace cfbdm::sim
