#include "cfbdm_sim/usb_device.h"

#include "cfbdm_sim/programmer.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace cfbdm::sim {
namespace {

constexpr std::size_t short_frame = 256;
constexpr std::size_t long_frame = 1280;
constexpr std::size_t header = 4;

bool release_variant(uint16_t release) { return release >= 0x0910 && release <= 0x0939; }

// The identity request: the only payload that is not a pod command.
bool identity_request(std::span<const uint8_t> payload) {
    return payload.size() == 2 && payload[0] == 0x01 && payload[1] == 0x0B;
}

std::unique_ptr<Target> make_target(const std::optional<TargetConfig> &config, uint32_t per_access) {
    return config ? std::make_unique<Target>(*config, per_access) : nullptr;
}

// The FX pods switch their target's supply; their identity's model field names them
// ("Tavix,USB-QN-CF FX REV A,...").
bool fx_pod(const std::string &identity) {
    const auto first = identity.find(',');
    if (first == std::string::npos) return false;
    std::string model = identity.substr(first + 1, identity.find(',', first + 1) - first - 1);
    for (char &c : model) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return model.find("FX") != std::string::npos;
}

}  // namespace

UsbDevice::UsbDevice(int number, const UsbPodConfig &config, uint32_t instructions_per_access, Programmer *programmer)
    : number_(number), config_(config), target_(make_target(config.target, instructions_per_access)),
      firmware_(target_.get(), PodVersion{config.version_major, config.version_minor}, config.boot,
                config.update_faults),
      programmer_(programmer) {
    firmware_.set_power_control(fx_pod(config_.identity));
    firmware_.set_logic_device(fx_pod(config_.identity));
}

UsbDevice::~UsbDevice() = default;

uint8_t UsbDevice::interface_number() const {
    return config_.product_id >= 0x80 && config_.product_id <= 0x8F ? 2 : 0;
}

bool UsbDevice::whole_transfers() const {
    const uint16_t p = config_.product_id;
    return (p >= 1 && p <= 8) || (p >= 136 && p <= 141) || release_variant(config_.release);
}

void UsbDevice::reset_pipes() {
    received_.clear();
    replies_.clear();
}

void UsbDevice::unplug(std::chrono::milliseconds for_how_long) {
    detached_ = true;
    back_at_ = Clock::now() + for_how_long;
    ++generation_;
    reset_pipes();
}

bool UsbDevice::detach_now() {
    ++transfers_;
    auto &when = config_.faults.detach_after_transfers;
    if (when && transfers_ > *when) {
        when.reset();
        unplug(std::chrono::milliseconds(config_.faults.reattach_ms));
        return true;
    }
    return !attached();
}

UsbResult UsbDevice::write(std::span<const uint8_t> data, std::size_t &transferred) {
    transferred = 0;
    if (detach_now()) return UsbResult::gone;
    // Chunked devices take at most 256 bytes a transfer; the others take a long frame whole.
    const bool starts_long = received_.empty() && data.size() >= 2 && (data[0] == 0xBB || data[0] == 0xBC);
    if (whole_transfers() ? starts_long && data.size() != long_frame : data.size() > short_frame)
        return UsbResult::refused;
    received_.insert(received_.end(), data.begin(), data.end());
    transferred = data.size();
    take_frames();
    return UsbResult::ok;
}

// Whole frames out of what arrived; a long frame waits for all its chunks. Bytes that begin no
// frame are dropped, as the pod's firmware skips them.
void UsbDevice::take_frames() {
    const bool variant = release_variant(config_.release);
    const std::array<uint8_t, 2> short_tag = variant ? std::array<uint8_t, 2>{0xAB, 0x56} : std::array<uint8_t, 2>{0xAA, 0x55};
    const std::array<uint8_t, 2> long_tag = variant ? std::array<uint8_t, 2>{0xBC, 0x67} : std::array<uint8_t, 2>{0xBB, 0x66};
    while (received_.size() >= short_frame) {
        const uint8_t t0 = received_[0], t1 = received_[1];
        std::size_t size = 0;
        if ((t0 == short_tag[0] && t1 == short_tag[1]) || (t0 == 0xAA && t1 == 0x55))
            size = short_frame;
        else if (t0 == long_tag[0] && t1 == long_tag[1])
            size = long_frame;
        if (size == 0) {
            received_.clear();
            return;
        }
        if (received_.size() < size) return;
        // Devices of the other tags take the ordinary tag for the identity request only.
        const bool plain_tag = variant && t0 == 0xAA && t1 == 0x55;
        const std::size_t n = std::min<std::size_t>(received_[2] << 8 | received_[3], size - header);
        ++frames_in_;
        const std::vector<uint8_t> payload(received_.begin() + header, received_.begin() + static_cast<std::ptrdiff_t>(header + n));
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(size));
        if (plain_tag && !identity_request(payload)) continue;
        if (payloads_.size() == 256) payloads_.pop_front();
        payloads_.push_back(payload);
        answer(payload);
    }
}

void UsbDevice::answer(std::span<const uint8_t> payload) {
    UsbFaults &f = config_.faults;
    if (f.silent) return;  // the packet is lost: nothing comes back for it, now or later
    // The round trip counts from the packet's arrival: the pod's own work is part of it.
    const Clock::time_point arrived = Clock::now();
    std::vector<uint8_t> reply;
    if (programmer_) {
        if (payload.empty()) return;
        auto answer = programmer_->execute(payload[0], payload.subspan(1));
        // A restart or a power loss: the device leaves the bus, and its answer with it.
        if (const auto absence = programmer_->take_absence()) {
            unplug(*absence);
            return;
        }
        if (!answer) return;
        reply = std::move(*answer);
    } else if (identity_request(payload)) {
        const std::string &id = config_.identity;
        reply.assign(id.begin(), id.end());
    } else {
        reply = firmware_.execute(payload);
        if (f.missing_acks > 0) {
            --f.missing_acks;
            reply.clear();
        } else if (f.ack && !reply.empty()) {
            reply[0] = *f.ack;
        }
    }
    // A reboot or a power loss: the pod leaves the bus, and its answer with it.
    if (const auto absence = firmware_.flash().take_absence()) {
        unplug(*absence);
        return;
    }
    if (reply.size() > long_frame - header) reply.resize(long_frame - header);
    const bool is_long = reply.size() > short_frame - header;
    std::vector<uint8_t> frame(is_long ? long_frame : short_frame, 0);
    frame[0] = is_long ? 0x88 : 0x99;
    frame[1] = is_long ? 0xA5 : 0x66;
    if (f.unknown_tags > 0) {
        --f.unknown_tags;
        frame[1] = 0x67;
    }
    frame[2] = static_cast<uint8_t>(reply.size() >> 8);
    frame[3] = static_cast<uint8_t>(reply.size());
    std::copy(reply.begin(), reply.end(), frame.begin() + header);
    replies_.insert(replies_.end(), frame.begin(), frame.end());
    if (programmer_) {
        const std::vector<uint8_t> raw = programmer_->take_raw_output();
        replies_.insert(replies_.end(), raw.begin(), raw.end());
    }
    ready_at_ = arrived + std::chrono::microseconds(config_.latency_us);
}

UsbResult UsbDevice::read(std::span<uint8_t> data, std::size_t &transferred) {
    transferred = 0;
    if (detach_now()) return UsbResult::gone;
    UsbFaults &f = config_.faults;
    if (f.silent || replies_.empty()) return UsbResult::timeout;
    if (f.timeout_reads > 0) {
        --f.timeout_reads;
        replies_.clear();
        return UsbResult::timeout;
    }
    std::size_t n = std::min(data.size(), replies_.size());
    bool cut = false;
    if (f.short_reads > 0) {
        --f.short_reads;
        n /= 2;
        cut = true;
    }
    std::copy_n(replies_.begin(), n, data.begin());
    replies_.erase(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(n));
    if (cut) replies_.clear();  // the rest of that frame is lost
    transferred = n;
    return n < data.size() ? UsbResult::short_transfer : UsbResult::ok;
}

}  // namespace cfbdm::sim
