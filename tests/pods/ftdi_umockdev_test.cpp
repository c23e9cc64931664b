// The real FTDI library end to end: libftdi1 (on libusb-1.0) finds, opens and drives an FTDI pod that
// umockdev emulates at the kernel's interface, an FT245R chip in front of a simulated pod with its
// target. The chip answers what libftdi1 asks of it (string descriptors, reset and purges, latency
// timer, baud rate, modem status) and moves the pod's bytes in 64-byte bulk packets that each begin
// with its two status bytes, holding a short rest, or nothing, for its latency timer.
#include "library_host.h"
#include "umockdev_bed.h"

#include "cfbdm_sim/config.h"
#include "cfbdm_sim/world.h"

#include <algorithm>
#include <chrono>
#include <optional>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

constexpr uint16_t ftdi_vendor = 0x0403, ft245r_product = 0x6001, ft245r_release = 0x0600;
constexpr std::size_t packet_size = 64, status_bytes = 2;
constexpr uint8_t modem_status = 0x31, line_status = 0x60;  // CTS, DSR; transmitter empty

// FTDI vendor requests (bRequest) and the values of the reset request.
enum : uint8_t { sio_reset = 0, sio_set_latency = 9, sio_get_latency = 10, sio_poll_modem = 5, sio_read_pins = 12,
                 sio_read_eeprom = 0x90 };
enum : uint16_t { reset_all = 0, purge_to_chip = 1, purge_to_host = 2 };

class FtdiChip final : public EmulatedDevice {
public:
    using Clock = std::chrono::steady_clock;

    explicit FtdiChip(sim::FtdiPod &pod) : pod_(pod) {}
    uint16_t vendor() const override { return ftdi_vendor; }
    uint16_t product() const override { return ft245r_product; }
    uint16_t release() const override { return ft245r_release; }
    std::vector<uint8_t> descriptors() const override {
        return {18, 1, 0x00, 0x02, 0, 0, 0, 8,                                                  // device
                low_byte(ftdi_vendor), high_byte(ftdi_vendor), low_byte(ft245r_product), high_byte(ft245r_product),
                low_byte(ft245r_release), high_byte(ft245r_release), 1, 2, 3, 1,
                9, 2, 32, 0, 1, 1, 0, 0xA0, 45,                                                 // configuration
                9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 2,                                             // interface
                7, 5, 0x81, 2, low_byte(packet_size), high_byte(packet_size), 0,                // bulk in
                7, 5, 0x02, 2, low_byte(packet_size), high_byte(packet_size), 0};               // bulk out
    }

    long bulk_out(std::span<const uint8_t> data, std::size_t &done) override {
        if (!pod_.attached()) return -ENODEV;
        pod_.write(data);
        done = data.size();
        return 0;
    }

    // Whole packets of what the pod has sent, the last one short; with nothing to send, the status
    // bytes alone once the latency timer has run out.
    long bulk_in(std::span<uint8_t> buffer, std::size_t &done) override {
        if (!pod_.attached()) return -ENODEV;
        const auto now = Clock::now();
        const auto arrived = pod_.take(now);
        to_host_.insert(to_host_.end(), arrived.begin(), arrived.end());
        if (to_host_.empty()) {
            if (!empty_since_) empty_since_ = now;
            if (now - *empty_since_ < std::chrono::milliseconds(pod_.latency_timer())) return -EAGAIN;
        }
        empty_since_.reset();
        ++bulk_reads_;
        done = 0;
        while (done + status_bytes <= buffer.size()) {
            buffer[done++] = modem_status;
            buffer[done++] = line_status;
            const std::size_t n = std::min({packet_size - status_bytes, to_host_.size(), buffer.size() - done});
            std::copy_n(to_host_.begin(), n, buffer.begin() + static_cast<std::ptrdiff_t>(done));
            to_host_.erase(to_host_.begin(), to_host_.begin() + static_cast<std::ptrdiff_t>(n));
            done += n;
            if (n < packet_size - status_bytes) break;  // a short packet ends the transfer
        }
        return 0;
    }

    long control(const usb_ctrlrequest &setup, std::span<uint8_t> data, std::size_t &done) override {
        const uint8_t value = static_cast<uint8_t>(setup.wValue);
        const auto answer = [&](std::initializer_list<uint8_t> bytes) {
            done = std::min<std::size_t>({bytes.size(), data.size(), setup.wLength});
            std::copy_n(bytes.begin(), done, data.begin());
            return 0L;
        };
        if (setup.bRequestType == (USB_DIR_IN | USB_TYPE_STANDARD) && setup.bRequest == USB_REQ_GET_DESCRIPTOR)
            return descriptor(setup, data, done);
        if (setup.bRequestType == (USB_DIR_OUT | USB_TYPE_VENDOR)) {
            requests_.push_back(setup.bRequest);
            if (setup.bRequest == sio_reset) reset(setup.wValue);
            if (setup.bRequest == sio_set_latency) {
                if (value == 0) return -EPIPE;
                pod_.set_latency_timer(value);
            }
            return 0;
        }
        if (setup.bRequestType == (USB_DIR_IN | USB_TYPE_VENDOR)) {
            switch (setup.bRequest) {
            case sio_poll_modem: return answer({modem_status, line_status});
            case sio_get_latency: return answer({pod_.latency_timer()});
            case sio_read_pins: return answer({0xFF});
            case sio_read_eeprom: return answer({0xFF, 0xFF});  // a blank EEPROM
            default: break;
            }
        }
        return -EPIPE;
    }

    const std::vector<uint8_t> &requests() const { return requests_; }
    const std::vector<uint16_t> &resets() const { return resets_; }
    uint64_t bulk_reads() const { return bulk_reads_; }

private:
    void reset(uint16_t how) {
        resets_.push_back(how);
        if (how == reset_all || how == purge_to_host) {
            to_host_.clear();
            pod_.purge_receive();
        }
        if (how == reset_all || how == purge_to_chip) pod_.purge_transmit();
    }

    // String descriptors: the languages (US English), then the maker, the description, the serial.
    long descriptor(const usb_ctrlrequest &setup, std::span<uint8_t> data, std::size_t &done) {
        std::vector<uint8_t> d;
        const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8), index = static_cast<uint8_t>(setup.wValue);
        if (type == USB_DT_DEVICE) {
            const auto all = descriptors();
            d.assign(all.begin(), all.begin() + 18);
        } else if (type == USB_DT_STRING) {
            const std::string texts[] = {"", "Tavix", pod_.config().description, pod_.config().serial};
            if (index >= std::size(texts)) return -EPIPE;
            d = {0, USB_DT_STRING};
            if (index == 0) {
                d.insert(d.end(), {0x09, 0x04});
            } else {
                for (char c : texts[index]) d.insert(d.end(), {static_cast<uint8_t>(c), 0});
            }
            d[0] = static_cast<uint8_t>(d.size());
        } else {
            return -EPIPE;
        }
        done = std::min<std::size_t>({d.size(), data.size(), setup.wLength});
        std::copy_n(d.begin(), done, data.begin());
        return 0;
    }

    sim::FtdiPod &pod_;
    std::deque<uint8_t> to_host_;
    std::optional<Clock::time_point> empty_since_;
    std::vector<uint8_t> requests_;
    std::vector<uint16_t> resets_;
    uint64_t bulk_reads_ = 0;
};

std::vector<uint8_t> pattern(std::size_t n) {
    std::vector<uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 29 + 3);
    return data;
}

}  // namespace

// The pod is listed by its serial and description, opened by its serial, reset and purged, set to a
// 1 ms latency timer, and carries block writes and reads longer than one USB packet.
TEST(FtdiUmockdev, APodIsFoundOpenedAndDrivenThroughLibftdiAndUsbfs) {
    if (ran_under_umockdev()) return;
    const TempDir settings;
    unsetenv("CFBDM_DRIVER_PATH");  // the real FTDI library, beside the built library
    // Not below /dev, where umockdev would take every failed open of the settings for a device.
    setenv("CFBDM_SETTINGS_DIR", settings.path().c_str(), 1);
    sim::World world(sim::parse_world_config(
        R"({"ftdi_pods": [{"serial": "TAVIX4000042", "latency_us": 0, "target": {"profile": "mcf5208"}}]})"));
    sim::FtdiPod &pod = *world.ftdi_pods().at(0);
    FtdiChip chip(pod);
    TestBed bed({&chip});
    ASSERT_TRUE(bed.attached()) << bed.why();

    Library lib;
    const int32_t port = usb_pod_port(lib, "TAVIX4000042");
    ASSERT_NE(port, 0) << "the pod is listed";
    lib.init_port(port);
    ASSERT_TRUE(lib.force_background_mode());
    EXPECT_EQ(pod.latency_timer(), 1) << "the link's latency timer reached the chip";
    EXPECT_TRUE(std::count(chip.resets().begin(), chip.resets().end(), purge_to_host) >= 1 &&
                std::count(chip.resets().begin(), chip.resets().end(), purge_to_chip) >= 1)
        << "the reset purged both ways";

    const auto data = pattern(1500);
    for (uint32_t size : {4u, 2u, 1u}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(lib.put_data_block(0x80000400, static_cast<uint32_t>(data.size()), size, data.data()));
        std::vector<uint8_t> back(data.size()), errors(data.size(), 0xFF);
        ASSERT_TRUE(lib.get_data_block(0x80000400, static_cast<uint32_t>(back.size()), size, back.data(), errors.data()));
        EXPECT_EQ(back, data);
        EXPECT_TRUE(std::all_of(errors.begin(), errors.end(), [](uint8_t e) { return e == 0; }));
    }
    EXPECT_EQ(lib.check_critical_error(), 0);
    EXPECT_GT(pod.firmware().packets(), 6u) << "the packets reached the simulated pod";
}
