// The real USB kit end to end: libusb-1.0 finds, opens and drives a pod that umockdev emulates at
// the kernel's interface (sysfs, the udev data, and the usbfs device node's ioctls), and the bulk
// transfers it submits reach a simulated pod with its target. So the path a user's pod takes,
// from the library through the kit and libusb down to usbfs, runs here without hardware.
//
// Runs under umockdev-wrapper (its preload library redirects /sys and /dev into the test bed); run
// without it, the test starts itself again under it.
#include "library_host.h"
#include "umockdev_bed.h"

#include "cfbdm_sim/config.h"
#include "cfbdm_sim/world.h"

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

// A simulated pod of the maker's behind the node: its bulk pipes carry the pod's frames.
class UsbPod final : public EmulatedDevice {
public:
    explicit UsbPod(sim::UsbDevice &pod) : pod_(pod) {}
    uint16_t vendor() const override { return CFBDM_USB_VENDOR_ID; }
    uint16_t product() const override { return pod_.config().product_id; }
    uint16_t release() const override { return pod_.config().release; }
    std::vector<uint8_t> descriptors() const override {
        const uint16_t p = product(), r = release(), v = vendor();
        return {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64,                                               // device
                low_byte(v), high_byte(v), low_byte(p), high_byte(p), low_byte(r), high_byte(r), 0, 0, 0, 1,
                9, 2, 32, 0, 1, 1, 0, 0x80, 50,                                                  // configuration
                9, 4, pod_.interface_number(), 0, 2, 0xFF, 0, 0, 0,                              // interface
                7, 5, sim::usb_pipe_out, 2, 64, 0, 0,                                            // bulk out
                7, 5, sim::usb_pipe_in, 2, 64, 0, 0};                                            // bulk in
    }
    long bulk_out(std::span<const uint8_t> data, std::size_t &done) override {
        return result(pod_.write(data, done));
    }
    long bulk_in(std::span<uint8_t> buffer, std::size_t &done) override {
        const auto r = pod_.read(buffer, done);
        return r == sim::UsbResult::timeout ? -EAGAIN : result(r);
    }

private:
    static long result(sim::UsbResult r) {
        return r == sim::UsbResult::gone ? -ENODEV : r == sim::UsbResult::refused ? -EPIPE : 0;
    }
    sim::UsbDevice &pod_;
};

void use_real_kit(const TempDir &settings) {
    unsetenv("CFBDM_DRIVER_PATH");  // the real kit, beside the built library
    // Not below /dev, where umockdev would take every failed open of the settings for a device.
    setenv("CFBDM_SETTINGS_DIR", settings.path().c_str(), 1);
}

}  // namespace

// Long frames whole and in chunks: a 1700-byte block goes out and comes back through libusb.
TEST(UsbKitUmockdev, APodIsFoundOpenedAndDrivenThroughLibusbAndUsbfs) {
    if (ran_under_umockdev()) return;
    const TempDir settings;
    use_real_kit(settings);
    struct Case {
        const char *what, *pod;
    };
    const Case cases[] = {
        {"whole frames", R"({"usb_pods": [{"product_id": 6, "latency_us": 0, "serial": "U00001", "target": {"profile": "mcf5208"}}]})"},
        {"chunks", R"({"usb_pods": [{"product_id": "0x40", "latency_us": 0, "serial": "U00002", "target": {"profile": "mcf5208"}}]})"},
    };
    std::vector<uint8_t> data(1700);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 29 + 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::World world(sim::parse_world_config(c.pod));
        sim::UsbDevice &pod = *world.usb_devices().at(0);
        UsbPod device(pod);
        TestBed bed({&device});
        ASSERT_TRUE(bed.attached()) << bed.why();
        Library lib;
        ASSERT_EQ(lib.get_enumerated_number_of_ports(3), 1);
        EXPECT_EQ(std::string(lib.get_port_descriptor(3, 1)),
                  "USB1 : USB-QN-CF REV C (" + pod.config().serial + ")");
        lib.init_port(usb_pod_port(lib, pod.config().serial));  // USB1: no FTDI pods here
        ASSERT_TRUE(lib.force_background_mode());
        ASSERT_TRUE(lib.put_data_block(0x80000400, static_cast<uint32_t>(data.size()), 4, data.data()));
        std::vector<uint8_t> back(data.size()), errors(data.size());
        ASSERT_TRUE(lib.get_data_block(0x80000400, static_cast<uint32_t>(back.size()), 4, back.data(), errors.data()));
        EXPECT_EQ(back, data);
        EXPECT_EQ(lib.check_critical_error(), 0);
        EXPECT_GT(pod.frames_in(), 4u) << "the frames reached the simulated pod";
    }
}

// The device table holds nineteen devices: the twentieth to attach is asked who it is like the
// others, but left out, and nothing breaks.
TEST(UsbKitUmockdev, TheTwentiethDeviceIsNotAdded) {
    if (ran_under_umockdev()) return;
    const TempDir settings;
    use_real_kit(settings);
    std::vector<std::unique_ptr<sim::UsbDevice>> pods;
    std::vector<std::unique_ptr<UsbPod>> emulated;
    std::vector<EmulatedDevice *> devices;
    for (int i = 1; i <= 20; ++i) {
        sim::UsbPodConfig c;
        c.serial = "T" + std::to_string(10000 + i);
        c.identity = "Tavix,USB-QN-CF REV C," + c.serial;
        c.latency_us = 0;
        pods.push_back(std::make_unique<sim::UsbDevice>(i, c, 1));
        emulated.push_back(std::make_unique<UsbPod>(*pods.back()));
        devices.push_back(emulated.back().get());
    }
    TestBed bed(devices);
    ASSERT_TRUE(bed.attached()) << bed.why();
    Library lib;
    EXPECT_EQ(lib.get_enumerated_number_of_ports(3), 19);
    EXPECT_TRUE(lib.open_port(3, 19));
    const auto asked = std::count_if(pods.begin(), pods.end(), [](const auto &p) { return p->frames_in() > 0; });
    EXPECT_EQ(asked, 20) << "every device attached and was asked who it is";
}
