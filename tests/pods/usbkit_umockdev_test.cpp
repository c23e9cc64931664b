// The real USB kit end to end: libusb-1.0 finds, opens and drives a pod that umockdev emulates at
// the kernel's interface (sysfs, the udev data, and the usbfs device node's ioctls), and the bulk
// transfers it submits reach a simulated pod with its target. So the path a user's pod takes,
// from the library through the kit and libusb down to usbfs, runs here without hardware.
//
// Runs under umockdev-wrapper (its preload library redirects /sys and /dev into the test bed); run
// without it, the test starts itself again under it.
#include "library_host.h"
#include "program_run.h"
#include "temp_dir.h"

#include "cfbdm_sim/config.h"
#include "cfbdm_sim/world.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

bool under_umockdev() {
    const char *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

// One usbfs device node served by a simulated USB device. The handler runs on a GLib main loop of
// its own thread; URBs complete when their data is there and are handed back by the reap ioctls
// (libusb polls the node, which umockdev keeps always ready, so it reaps until one is done).
class EmulatedUsbfs {
public:
    explicit EmulatedUsbfs(sim::UsbDevice &device) : device_(device) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        handler_ = umockdev_ioctl_base_new();
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
        g_main_context_pop_thread_default(context_);
    }
    ~EmulatedUsbfs() {
        stopping_ = true;
        g_main_context_wakeup(context_);
        if (loop_.joinable()) loop_.join();
        for (const Urb &u : submitted_) release(u);
        for (const Urb &u : finished_) release(u);
        g_object_unref(handler_);
        g_main_context_unref(context_);
    }
    EmulatedUsbfs(const EmulatedUsbfs &) = delete;
    EmulatedUsbfs &operator=(const EmulatedUsbfs &) = delete;

    UMockdevIoctlBase *handler() const { return handler_; }
    void start() {
        loop_ = std::thread([this] {
            while (!stopping_) g_main_context_iteration(context_, TRUE);
        });
    }

private:
    struct Urb {
        UMockdevIoctlData *urb, *buffer;
    };

    static void release(const Urb &u) {
        umockdev_ioctl_data_unref(u.buffer);
        umockdev_ioctl_data_unref(u.urb);
    }
    static usbdevfs_urb &fields(const Urb &u) { return *reinterpret_cast<usbdevfs_urb *>(u.urb->data); }

    static gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self) {
        auto *fs = static_cast<EmulatedUsbfs *>(self);
        std::lock_guard lock(fs->lock_);
        const long result = fs->handle(umockdev_ioctl_client_get_request(client), umockdev_ioctl_client_get_arg(client));
        umockdev_ioctl_client_complete(client, result < 0 ? -1 : result, result < 0 ? static_cast<int>(-result) : 0);
        return TRUE;
    }

    // The ioctl's result, or the negative errno.
    long handle(gulong request, UMockdevIoctlData *arg) {
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData *out = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            if (!out) return -EFAULT;
            const uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            std::memcpy(out->data, &caps, sizeof caps);
            umockdev_ioctl_data_unref(out);
            return 0;
        }
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:  // the kit asks to detach a kernel driver: none is bound
            return -ENODATA;
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_CLEAR_HALT:
            return 0;
        case USBDEVFS_SUBMITURB: return submit(arg);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: return reap(arg);
        case USBDEVFS_DISCARDURB: return discard(arg->client_addr);
        default: return -ENOTTY;
        }
    }

    long submit(UMockdevIoctlData *arg) {
        UMockdevIoctlData *urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!urb) return -EFAULT;
        auto &f = *reinterpret_cast<usbdevfs_urb *>(urb->data);
        if (f.type != USBDEVFS_URB_TYPE_BULK || f.buffer_length < 0) {
            umockdev_ioctl_data_unref(urb);
            return -EINVAL;
        }
        UMockdevIoctlData *buffer = umockdev_ioctl_data_resolve(
            urb, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(f.buffer_length), nullptr);
        if (!buffer) {
            umockdev_ioctl_data_unref(urb);
            return -EFAULT;
        }
        const Urb u{urb, buffer};
        if (f.endpoint & 0x80) {
            submitted_.push_back(u);  // filled when the device has a reply
            take_replies();
        } else {
            std::size_t done = 0;
            const auto r = device_.write({buffer->data, static_cast<std::size_t>(f.buffer_length)}, done);
            finish(u, r, done);
        }
        return 0;
    }

    void finish(const Urb &u, sim::UsbResult r, std::size_t done) {
        usbdevfs_urb &f = fields(u);
        f.actual_length = static_cast<int>(done);
        f.status = r == sim::UsbResult::gone ? -ENODEV : r == sim::UsbResult::refused ? -EPIPE : 0;
        finished_.push_back(u);
    }

    // Reads, in the order they were submitted, as far as the device has replies for them.
    void take_replies() {
        while (!submitted_.empty()) {
            const Urb u = submitted_.front();
            usbdevfs_urb &f = fields(u);
            std::size_t done = 0;
            const auto r = device_.read({u.buffer->data, static_cast<std::size_t>(f.buffer_length)}, done);
            if (r == sim::UsbResult::timeout) break;  // not yet: libusb asks again
            submitted_.pop_front();
            finish(u, r, done);
        }
    }

    long reap(UMockdevIoctlData *arg) {
        take_replies();
        if (finished_.empty()) return -EAGAIN;
        const Urb u = finished_.front();
        finished_.pop_front();
        UMockdevIoctlData *out = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
        if (!out) {
            release(u);
            return -EFAULT;
        }
        umockdev_ioctl_data_set_ptr(out, 0, u.urb);  // the caller's URB, with its buffer, written back
        umockdev_ioctl_data_unref(out);
        release(u);
        return 0;
    }

    // A transfer that timed out in libusb: it is cancelled and reaped with -ENOENT.
    long discard(gulong client_urb) {
        for (auto it = submitted_.begin(); it != submitted_.end(); ++it) {
            if (it->urb->client_addr != client_urb) continue;
            const Urb u = *it;
            submitted_.erase(it);
            fields(u).status = -ENOENT;
            fields(u).actual_length = 0;
            finished_.push_back(u);
            return 0;
        }
        return -EINVAL;
    }

    sim::UsbDevice &device_;
    std::mutex lock_;
    GMainContext *context_ = nullptr;
    UMockdevIoctlBase *handler_ = nullptr;
    std::thread loop_;
    std::atomic<bool> stopping_{false};
    std::deque<Urb> submitted_, finished_;
};

// A test bed holding full-speed devices of the maker's on bus 1 (device numbers 2, 3, ...), as
// the kernel shows them.
class TestBed {
public:
    explicit TestBed(const std::vector<sim::UsbDevice *> &devices) : bed_(umockdev_testbed_new()) {
        gchar *root_dir = umockdev_testbed_get_root_dir(bed_);
        const std::filesystem::path root = root_dir;
        g_free(root_dir);
        std::filesystem::create_directories(root / "dev/bus/usb/001");
        for (std::size_t i = 0; i < devices.size() && why_.empty(); ++i) add(root, i, *devices[i]);
        for (auto &usbfs : usbfs_) usbfs->start();
    }
    ~TestBed() {
        usbfs_.clear();
        g_object_unref(bed_);
    }
    TestBed(const TestBed &) = delete;
    TestBed &operator=(const TestBed &) = delete;

    bool attached() const { return why_.empty(); }
    const std::string &why() const { return why_; }

private:
    void add(const std::filesystem::path &root, std::size_t i, sim::UsbDevice &device) {
        const auto &c = device.config();
        const std::string product = hex4(c.product_id), release = hex4(c.release), vendor = hex4(CFBDM_USB_VENDOR_ID);
        const std::string name = "1-" + std::to_string(i + 1), devnum = std::to_string(i + 2);
        char number[24], node[48], major_minor[32];
        std::snprintf(number, sizeof number, "%03zu", i + 2);
        std::snprintf(node, sizeof node, "/dev/bus/usb/001/%s", number);
        std::snprintf(major_minor, sizeof major_minor, "189:%zu", i + 1);
        gchar *sys = umockdev_testbed_add_device(
            bed_, "usb", name.c_str(), nullptr,                                                   //
            "idVendor", vendor.c_str(), "idProduct", product.c_str(), "bcdDevice", release.c_str(),  //
            "busnum", "1", "devnum", devnum.c_str(), "speed", "12", "bConfigurationValue", "1",      //
            "dev", major_minor, nullptr,                                                           //
            "BUSNUM", "001", "DEVNUM", number, "DEVNAME", node, "DEVTYPE", "usb_device", nullptr);
        auto descriptors = descriptors_of(device);
        umockdev_testbed_set_attribute_binary(bed_, sys, "descriptors", descriptors.data(),
                                              static_cast<gint>(descriptors.size()));
        g_free(sys);
        // The device node the kit opens; its ioctls go to the handler.
        std::ofstream(root / ("dev/bus/usb/001/" + std::string(number))).flush();
        usbfs_.push_back(std::make_unique<EmulatedUsbfs>(device));
        GError *error = nullptr;
        if (!umockdev_testbed_attach_ioctl(bed_, node, usbfs_.back()->handler(), &error))
            why_ = error ? error->message : "cannot attach to " + std::string(node);
        if (error) g_error_free(error);
    }

    static std::string hex4(unsigned value) {
        char text[8];
        std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
        return text;
    }

    static std::vector<guint8> descriptors_of(sim::UsbDevice &device) {
        const auto &c = device.config();
        const auto lo = [](unsigned v) { return static_cast<guint8>(v & 0xFF); };
        const auto hi = [](unsigned v) { return static_cast<guint8>((v >> 8) & 0xFF); };
        return {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64,                                          // device
                lo(CFBDM_USB_VENDOR_ID), hi(CFBDM_USB_VENDOR_ID), lo(c.product_id), hi(c.product_id),
                lo(c.release), hi(c.release), 0, 0, 0, 1,                                   //
                9, 2, 32, 0, 1, 1, 0, 0x80, 50,                                             // configuration
                9, 4, device.interface_number(), 0, 2, 0xFF, 0, 0, 0,                        // interface
                7, 5, sim::usb_pipe_out, 2, 64, 0, 0,                                       // bulk out
                7, 5, sim::usb_pipe_in, 2, 64, 0, 0};                                       // bulk in
    }

    UMockdevTestbed *bed_;
    std::vector<std::unique_ptr<EmulatedUsbfs>> usbfs_;
    std::string why_;
};

// umockdev's library must be preloaded before the program starts: run the current test again
// under its wrapper, and say so.
bool ran_under_umockdev() {
    if (under_umockdev()) return false;
    const TempDir dir;
    const auto *test = testing::UnitTest::GetInstance()->current_test_info();
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto run = run_command(std::string(UMOCKDEV_WRAPPER) + " '" + self + "' --gtest_filter=" +
                                     test->test_suite_name() + "." + test->name(), dir);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return true;
}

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
        TestBed bed({&pod});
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
    std::vector<sim::UsbDevice *> devices;
    for (int i = 1; i <= 20; ++i) {
        sim::UsbPodConfig c;
        c.serial = "T" + std::to_string(10000 + i);
        c.identity = "Tavix,USB-QN-CF REV C," + c.serial;
        c.latency_us = 0;
        pods.push_back(std::make_unique<sim::UsbDevice>(i, c, 1));
        devices.push_back(pods.back().get());
    }
    TestBed bed(devices);
    ASSERT_TRUE(bed.attached()) << bed.why();
    Library lib;
    EXPECT_EQ(lib.get_enumerated_number_of_ports(3), 19);
    EXPECT_TRUE(lib.open_port(3, 19));
    const auto asked = std::count_if(pods.begin(), pods.end(), [](const auto &p) { return p->frames_in() > 0; });
    EXPECT_EQ(asked, 20) << "every device attached and was asked who it is";
}
