#include "cfbdm_sim/programmer.h"

#include <fmt/format.h>

#include <algorithm>

namespace cfbdm::sim {
namespace {

constexpr uint8_t done = 1;
constexpr uint8_t trace_pod_model = 2;
constexpr uint32_t primary_checks = 0xF003FFF8;
// A restart takes the device off the bus this long (a USB carrier sees it leave and come back).
constexpr std::chrono::milliseconds restart_time{100};

std::vector<uint8_t> text_reply(const std::string &text) { return {text.begin(), text.end()}; }

void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t be(std::span<const uint8_t> p, std::size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | (at + static_cast<std::size_t>(i) < p.size() ? p[at + static_cast<std::size_t>(i)] : 0);
    return v;
}

// The pod's reply (0xEE first) as the programmer link carries it: the values, then 0xEE.
std::vector<uint8_t> ack_last(std::vector<uint8_t> reply) {
    if (!reply.empty() && reply.front() == pod_ack) {
        reply.erase(reply.begin());
        reply.push_back(pod_ack);
    }
    return reply;
}

}  // namespace

Programmer::Programmer(int number, const ProgrammerConfig &config, uint32_t instructions_per_access)
    : number_(number), config_(config),
      target_(config.target ? std::make_unique<Target>(*config.target, instructions_per_access) : nullptr),
      pod_(target_.get(), PodVersion{config.version_major, config.version_minor}),
      flash_(config.model, static_cast<uint16_t>(config.version_major * 100 + config.version_minor), config_.faults),
      fpga_version_(config.fpga_version), fpga_pending_(config.fpga_pending) {
    pod_.set_power_control(true);  // the programmer's relays
}

Programmer::~Programmer() = default;

std::string Programmer::identification() const { return fmt::format("TVX,{},{}", config_.model, config_.serial); }

std::vector<uint8_t> Programmer::take_raw_output() {
    std::vector<uint8_t> out;
    out.swap(raw_output_);
    return out;
}

bool Programmer::absent() const { return std::chrono::steady_clock::now() < back_at_; }

std::optional<std::chrono::milliseconds> Programmer::take_absence() {
    auto a = absence_;
    absence_.reset();
    return a;
}

// The device restarts (a reset, an FPGA load, the power back after a loss) and is off the bus
// meanwhile; a device that does not come back stays off for a day.
void Programmer::go_away(std::chrono::milliseconds how_long) {
    flash_.power_up();
    back_at_ = std::chrono::steady_clock::now() + how_long;
    absence_ = how_long;
}

std::optional<std::vector<uint8_t>> Programmer::execute(uint8_t channel, std::span<const uint8_t> payload) {
    if (absent()) return std::nullopt;
    ++command_count_;
    if (commands_.size() == 256) commands_.pop_front();
    commands_.push_back({channel});
    commands_.back().insert(commands_.back().end(), payload.begin(), payload.end());
    switch (channel) {
    case 1: return query(payload);
    case 2: return control(payload);
    case 8: return pod_packet(payload, 100);
    case 26: return bootloader_packet(payload);
    case 127: return config_.model == trace_pod_model ? trace_capture(payload) : std::vector<uint8_t>{};
    default: return std::vector<uint8_t>{};
    }
}

std::vector<uint8_t> Programmer::query(std::span<const uint8_t> p) {
    if (p.empty()) return {};
    const bool trace_pod = config_.model == trace_pod_model;
    switch (p[0]) {
    case 0x0B: return text_reply(identification());
    case 0x1D: return text_reply(flash_.version_text());
    case 0x1F: return text_reply(fpga_version_);
    case 0x24: return text_reply(fpga_pending_);
    case 0x1E: return text_reply("ColdFire");
    case 0x10:
    case 0x11: {
        std::vector<uint8_t> out;
        put32(out, p[0] == 0x10 ? 3 * 3600 + 7 * 60 : 17 * 86400);
        return out;
    }
    case 0x0A: return {0x00, 0x1B, 0x2C, 0x3D, 0x4E, static_cast<uint8_t>(number_)};
    case 0x20:
        // Its name as the device reports it, then what it is.
        return text_reply(fmt::format("TVX,{},{},Simulated {} {},0,0,C,D,Rev. C,00:1B:2C:3D:4E:{:02X},{},{},E,{},G",
                                      config_.model, config_.name, trace_pod ? "Sentrel" : "Vorlan", config_.serial,
                                      number_, 3 * 3600 + 7 * 60, 17 * 86400, config_.architecture));
    case 0x2F: return text_reply(flash_.region_name());
    case 0x30: return {static_cast<uint8_t>(p.size() > 1 && flash_.unlock(p[1]) ? done : 0)};
    default: return {};
    }
}

std::optional<std::vector<uint8_t>> Programmer::control(std::span<const uint8_t> p) {
    if (p.empty()) return std::vector<uint8_t>{};
    switch (p[0]) {
    case 0x03:  // reset: the device restarts and answers nothing
        ++resets_;
        go_away(config_.faults.gone_after_reset ? std::chrono::hours(24) : restart_time);
        return std::nullopt;
    case 0x05: return std::vector<uint8_t>{static_cast<uint8_t>(p.size() > 1 && flash_.erase_sector(p[1]) ? done : 0)};
    case 0x07: {
        if (p.size() < 7) return std::vector<uint8_t>{0};
        const uint32_t address = be(p, 1, 4);
        const uint32_t count = be(p, 5, 2);
        if (p.size() < 7 + count) return std::vector<uint8_t>{0};
        bool power_lost = false;
        const bool ok = flash_.write(address, p.subspan(7, count), power_lost);
        if (power_lost) {
            go_away(std::chrono::milliseconds(config_.faults.power_off_ms));
            return std::nullopt;
        }
        return std::vector<uint8_t>{static_cast<uint8_t>(ok ? done : 0)};
    }
    case 0x28: {
        std::vector<uint8_t> out;
        put32(out, flash_.crc(be(p, 1, 4), be(p, 5, 4)));
        return out;
    }
    case 0x29: {  // the primary kernel's stored length and CRC
        std::vector<uint8_t> out;
        put32(out, flash_.be32(primary_checks));
        put32(out, flash_.be32(primary_checks + 4));
        return out;
    }
    case 0x1D:
        shift_speed_ = static_cast<uint16_t>((p.size() > 1 ? p[1] & 0x1F : 0) | (p.size() > 2 ? (p[2] & 0x7F) << 5 : 0));
        return std::vector<uint8_t>{done};
    case 0x1F:  // load the pending FPGA design: the device restarts once it has answered
        fpga_version_ = fpga_pending_;
        go_away(restart_time);
        return std::vector<uint8_t>{};
    case 0x20: return text_reply("FPGA updated successfully");
    default: return std::vector<uint8_t>{};
    }
}

// Channel 8 carries the command code raised by 100; channel 26 the information commands as they
// are. Either way the pod firmware gets its packet back as the host queued it.
std::vector<uint8_t> Programmer::pod_packet(std::span<const uint8_t> p, uint8_t offset) {
    if (p.empty()) return {pod_ack};
    std::vector<uint8_t> packet = {7, static_cast<uint8_t>(p[0] - offset)};
    packet.insert(packet.end(), p.begin() + 1, p.end());
    if (packet[1] == 162 && packet.size() >= 3) {
        // On this link the information query answers a number and a text: the versions of the
        // Bootstrap (MicroBoot), BootloaderPP, running firmware and eMMC Boot1 application.
        uint32_t value = 0;
        switch (packet[2]) {
        case 0: value = flash_.region_version(5); break;
        case 1: value = flash_.region_version(0); break;
        case 2: value = running_version(); break;
        case 3: value = flash_.region_version(1); break;
        default: break;
        }
        std::vector<uint8_t> out;
        put32(out, value);
        const std::string text = (config_.model == 2 ? "2," : "0,") + config_.architecture;
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(pod_ack);
        return out;
    }
    return ack_last(pod_.execute(packet));
}

// Channel 26: the information queries, and the universal bootloader's commands on the
// programmer's own regions.
std::optional<std::vector<uint8_t>> Programmer::bootloader_packet(std::span<const uint8_t> p) {
    if (!p.empty() && p[0] == 161) {  // reboot: no answer
        go_away(config_.faults.gone_after_reset ? std::chrono::hours(24) : restart_time);
        return std::nullopt;
    }
    std::vector<uint8_t> packet = {7};
    packet.insert(packet.end(), p.begin(), p.end());
    bool power_lost = false;
    if (auto reply = flash_.bootloader(packet, power_lost)) {
        reply->push_back(pod_ack);
        return reply;
    }
    if (power_lost) {
        go_away(std::chrono::milliseconds(config_.faults.power_off_ms));
        return std::nullopt;
    }
    return pod_packet(p, 0);
}

uint32_t Programmer::running_version() const {
    const std::string t = flash_.version_text();
    return static_cast<uint32_t>((t[0] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0'));
}

// The trace pod's capture: 7,1 start (mode, size code), 7,2 stop, 7,3 the capture position,
// 7,5 rewind, 7,4 the next 1024 bytes, 7,7 n bytes at once. While it captures, the pod records the
// target's program flow in 8-byte records: the event's code (FlowEvent, a PST value), three zero
// bytes, the address (big-endian). A full buffer records nothing more.
std::vector<uint8_t> Programmer::trace_capture(std::span<const uint8_t> p) {
    if (p.empty()) return {pod_ack};
    std::vector<uint8_t> out;
    switch (static_cast<uint8_t>(p[0] - 100)) {
    case 1: start_capture(p.size() > 2 ? p[2] : 0); break;
    case 2: stop_capture(); break;
    case 3: put32(out, static_cast<uint32_t>(capture_.size())); break;
    case 5: read_position_ = 0; break;
    case 4: out = capture_bytes(1024); break;
    case 7: raw_output_ = capture_bytes(std::min<uint32_t>(be(p, 1, 4), capture_size_)); break;
    default: break;
    }
    out.push_back(pod_ack);
    return out;
}

void Programmer::start_capture(uint8_t size_code) {
    capture_size_ = 0x20000u << (2 * std::min<uint8_t>(size_code, 5));
    capture_.clear();
    read_position_ = 0;
    capturing_ = true;
    if (!target_) return;
    target_->set_flow_observer([this](FlowEvent event, uint32_t address) { record(event, address); });
    if (target_->state() == RunState::running) record(FlowEvent::start, target_->core().pc);
}

void Programmer::stop_capture() {
    capturing_ = false;
    if (target_) target_->set_flow_observer(nullptr);
}

void Programmer::record(FlowEvent event, uint32_t address) {
    if (!capturing_ || capture_.size() + 8 > capture_size_) return;
    capture_.insert(capture_.end(), {static_cast<uint8_t>(event), 0, 0, 0});
    put32(capture_, address);
}

// The next bytes from the read position; past the recorded ones the memory reads 0.
std::vector<uint8_t> Programmer::capture_bytes(uint32_t n) {
    std::vector<uint8_t> out(n, 0);
    if (read_position_ < capture_.size()) {
        const std::size_t count = std::min<std::size_t>(n, capture_.size() - read_position_);
        std::copy_n(capture_.begin() + static_cast<std::ptrdiff_t>(read_position_), count, out.begin());
    }
    read_position_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{read_position_} + n, 0xFFFFFFFFu));
    return out;
}

}  // namespace cfbdm::sim
