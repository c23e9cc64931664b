/*
 * Simulates two kinds of debug pods on their host link. An FtdiPod takes a byte stream in write()
 * and cuts it into tagged frames. It runs each frame on its firmware and queues the reply with a
 * delay worked out from link latency and reply size; take() hands replies out once their time has
 * come. An OsbdmPod takes whole exchanges and boot-loader commands on a small flash array, whose
 * reset vector and version bytes decide what it reports and whether it starts in its boot loader.
 * Both draw ids from one shared counter and use up their configured faults as they fire.
 */
#include "cfbdm_sim/pod_links.h"

#include "cfbdm_sim/pod_link_calls.h"

#include <algorithm>
#include <atomic>

namespace cfbdm::sim {
namespace {

// A frame is 0xAA 0x55, a big-endian payload length, then the payload.
constexpr std::size_t frame_header = 4;
constexpr std::size_t max_frame_payload = 4096;  // a longer length field is no frame

std::unique_ptr<Target> make_target(const std::optional<TargetConfig> &config, uint32_t per_access) {
    return config ? std::make_unique<Target>(*config, per_access) : nullptr;
}

// Ids come from one atomic counter shared by every pod and start at 1, so a renewed id does not
// match an older PodRef.
uint64_t next_id() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

// The version bytes sit at positions 2 and 5 of the configured record.
PodVersion version_of(const OsbdmPodDeviceConfig &c) { return PodVersion{c.version[2], c.version[5]}; }

// Counts one packet against the unplug fault: true when the pod goes away now.
bool unplug_due(PodLinkFaults &f) {
    // With no limit set, the fault is off. A limit of 2 lets two packets through, unplugs on the
    // third, and then clears the fault.
    if (!f.unplug_after_packets) return false;
    if (*f.unplug_after_packets == 0) {
        f.unplug_after_packets.reset();
        return true;
    }
    --*f.unplug_after_packets;
    return false;
}

}  // namespace

FtdiPod::FtdiPod(int number, const FtdiPodConfig &config, uint32_t instructions_per_access)
    : number_(number), id_(next_id()), config_(config),
      target_(make_target(config.target, instructions_per_access)),
      firmware_(target_.get(), PodVersion{config.version_major, config.version_minor}, config.boot,
                config.update_faults) {}

FtdiPod::~FtdiPod() = default;

// Drops both the buffered input and the queued replies.
void FtdiPod::unplug() {
    attached_ = false;
    received_.clear();
    replies_.clear();
}

void FtdiPod::set_identity(std::string serial, std::string description) {
    config_.serial = std::move(serial);
    config_.description = std::move(description);
}

std::chrono::microseconds FtdiPod::reply_delay(std::size_t out, std::size_t in) const {
    // With no latency configured, replies are ready at once whatever their size.
    if (config_.latency_us == 0) return std::chrono::microseconds(0);
    auto delay = std::chrono::microseconds(config_.latency_us + (out + in) * wire_us_per_byte);
    // A reply that is not a whole multiple of usb_packet_data bytes also waits for the latency
    // timer; an empty reply does not.
    if (in % usb_packet_data != 0) delay += std::chrono::milliseconds(latency_timer_ms_);
    return delay;
}

void FtdiPod::write(std::span<const uint8_t> bytes) {
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    take_frames();
}

void FtdiPod::take_frames() {
    for (;;) {
        // Skip to the next frame tag.
        std::size_t at = 0;
        while (at + 1 < received_.size() && !(received_[at] == 0xAA && received_[at + 1] == 0x55)) ++at;
        // Drops everything before the tag 0xAA 0x55. If no tag is found, the last byte stays,
        // since it may be the first half of one. For example, 00 AA 55 00 02 07 0E drops the 00
        // and yields the payload 07 0E.
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(at));
        if (received_.size() < frame_header) return;
        const std::size_t length = received_[2] << 8 | received_[3];
        if (length > max_frame_payload) {
            // An impossible length means this was no frame: only the two tag bytes are dropped,
            // and the scan starts again.
            received_.erase(received_.begin(), received_.begin() + 2);
            continue;
        }
        // Waits for more bytes while the payload has not fully arrived.
        if (received_.size() < frame_header + length) return;
        const std::vector<uint8_t> payload(received_.begin() + frame_header,
                                           received_.begin() + static_cast<std::ptrdiff_t>(frame_header + length));
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(frame_header + length));
        const Clock::time_point arrived = Clock::now();
        // The unplug fault counts every complete frame, even one that is then lost to a power cut.
        if (unplug_due(config_.faults)) {
            unplug();
            return;
        }
        if (arrived < powered_again_) continue;  // no power: the frame is lost
        std::vector<uint8_t> reply = firmware_.execute(payload);
        // A power loss or a reboot: no answer, and nothing until the power is back; a pod that
        // never comes back is unplugged for good.
        if (const auto absence = firmware_.flash().take_absence()) {
            // An absence of an hour or more, such as the 24-hour reboot fault, unplugs the pod. A
            // shorter one drops frames until arrived + absence.
            if (*absence >= std::chrono::hours(1)) {
                unplug();
                return;
            }
            powered_again_ = arrived + *absence;
            continue;
        }
        if (config_.faults.silent) continue;
        // Replies pass the silent and ack faults in that order: a silent pod queues nothing, and
        // an ack fault replaces the first reply byte.
        if (config_.faults.ack && !reply.empty()) reply[0] = *config_.faults.ack;
        const auto delay = reply_delay(frame_header + payload.size(), reply.size());
        // Each reply keeps its own ready time, measured from the arrival of its frame.
        replies_.push_back({arrived + delay, std::move(reply)});
    }
}

std::vector<uint8_t> FtdiPod::take(Clock::time_point now) {
    std::vector<uint8_t> bytes;
    // Hands out replies in queue order and stops at the first one not yet ready, so a later reply
    // never overtakes an earlier one.
    while (!replies_.empty() && replies_.front().ready <= now) {
        const auto &chunk = replies_.front().bytes;
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        replies_.pop_front();
    }
    return bytes;
}

std::optional<FtdiPod::Clock::time_point> FtdiPod::next_ready() const {
    if (replies_.empty()) return std::nullopt;
    return replies_.front().ready;
}

OsbdmPod::OsbdmPod(int number, const OsbdmPodConfig &config, uint32_t instructions_per_access)
    : number_(number), id_(next_id()), config_(config),
      target_(make_target(config.target, instructions_per_access)), firmware_(target_.get(), version_of(config)),
      jumper_(config.bootloader) {
    // The firmware it left the factory with: its version, and a reset vector to start it.
    flash_.fill(0xFF);
    // Writes the version bytes and a reset vector pointing at firmware_start + 2, big-endian.
    // firmware_valid() takes any reset vector other than FF FF as firmware present.
    flash_[version_at] = config.version[2];
    flash_[version_at + 1] = config.version[5];
    flash_[reset_vector_at] = static_cast<uint8_t>((firmware_start + 2) >> 8);
    flash_[reset_vector_at + 1] = static_cast<uint8_t>(firmware_start + 2);
    power_up();
}

OsbdmPod::~OsbdmPod() = default;

bool OsbdmPod::firmware_valid() const { return flash_[reset_vector_at] != 0xFF || flash_[reset_vector_at + 1] != 0xFF; }

// The boot loader runs when the jumper is set or the reset vector is erased.
void OsbdmPod::power_up() { boot_loader_ = jumper_ || !firmware_valid(); }

void OsbdmPod::replug(bool jumper) {
    jumper_ = jumper;
    // A new id makes PodRefs taken before the replug stop matching.
    id_ = next_id();
    powered_again_ = {};
    // Under the reboot fault, a replug without the jumper leaves the pod detached.
    if (config_.update_faults.gone_after_reboot && !jumper) {
        attached_ = false;
        return;
    }
    power_up();
}

std::array<uint8_t, 8> OsbdmPod::version_record() const {
    std::array<uint8_t, 8> v = config_.version;
    // Bytes 2 and 5 come from flash, so the version of a programmed image shows through.
    v[2] = flash_[version_at];
    v[5] = flash_[version_at + 1];
    return v;
}

uint8_t OsbdmPod::boot_erase(uint32_t first, uint32_t last) {
    using namespace osbdm_calls;
    // The range is inclusive at both ends and must lie within firmware_start..firmware_end - 1.
    if (first > last || first < firmware_start || last >= firmware_end) return bad_argument;
    if (config_.update_faults.erase_failures > 0) {
        --config_.update_faults.erase_failures;
        return failed;
    }
    std::fill(flash_.begin() + first, flash_.begin() + last + 1, uint8_t{0xFF});
    return done;
}

uint8_t OsbdmPod::boot_program(uint32_t address, std::span<const uint8_t> data) {
    using namespace osbdm_calls;
    if (address < firmware_start || uint64_t{address} + data.size() > firmware_end) return bad_argument;
    auto &f = config_.update_faults;
    // Checked before counting: a limit of 3 lets three writes through and cuts power on the
    // fourth, which writes nothing.
    if (f.power_loss_after_writes && boot_writes_ >= *f.power_loss_after_writes) {
        // The power goes: nothing of this call is written, and the pod is away for a while.
        f.power_loss_after_writes.reset();
        // A new id makes the caller's PodRef stale, so later calls find the pod gone until it is
        // listed again.
        id_ = next_id();
        powered_again_ = Clock::now() + std::chrono::milliseconds(f.power_off_ms);
        power_up();
        return gone;
    }
    ++boot_writes_;
    // Flash: programming only clears bits.
    for (std::size_t i = 0; i < data.size(); ++i) flash_[address + i] &= data[i];
    // The mismatch fault flips bit 0 of the first byte, once per remaining count, for
    // boot_verify() to catch.
    if (f.verify_mismatches > 0 && !data.empty()) {
        --f.verify_mismatches;
        flash_[address] ^= 0x01;
    }
    return done;
}

uint8_t OsbdmPod::boot_verify(uint32_t address, std::span<const uint8_t> data) const {
    using namespace osbdm_calls;
    // Bounded by the whole flash array, not by the firmware range that erase and program use.
    if (uint64_t{address} + data.size() > flash_.size()) return bad_argument;
    return std::equal(data.begin(), data.end(), flash_.begin() + address) ? done : failed;
}

bool OsbdmPod::call() {
    // Every call while attached counts against the unplug fault; once detached, this keeps
    // returning false.
    if (attached_ && unplug_due(config_.faults)) attached_ = false;
    return attached_;
}

std::optional<std::vector<uint8_t>> OsbdmPod::exchange(uint8_t code, std::span<const uint8_t> parameters) {
    ++exchanges_;
    // Wraps the call in the form the firmware expects: 7, the code, then the parameters.
    std::vector<uint8_t> packet{7, code};
    packet.insert(packet.end(), parameters.begin(), parameters.end());
    std::vector<uint8_t> reply = firmware_.execute(packet);
    if (config_.faults.silent) return std::nullopt;
    if (config_.faults.ack && !reply.empty()) reply[0] = *config_.faults.ack;
    // Only a reply led by pod_ack counts; the ack byte is stripped and the rest returned.
    if (reply.empty() || reply[0] != pod_ack) return std::nullopt;
    reply.erase(reply.begin());
    return reply;
}

uint32_t OsbdmPod::round_trips(uint32_t bytes) const {
    // Rounds up: with a chunk of 64, 130 bytes take 3 trips. Zero bytes still take 1, and a chunk
    // of 0 is treated as 1.
    const uint32_t chunk = std::max<uint32_t>(config_.block_chunk, 1);
    return std::max<uint32_t>(1, (bytes + chunk - 1) / chunk);
}

}  // namespace cfbdm::sim
