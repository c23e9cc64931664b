// USB devices emulated at the kernel's interface for the real driver libraries: umockdev shows them in
// sysfs and the udev data, and serves the ioctls of their usbfs device nodes, so that libusb (and
// what sits on it) finds, opens and drives them as it would real ones. What a device does with the
// transfers it gets is an `EmulatedDevice`: a simulated pod behind it.
//
// The tests run under umockdev-wrapper (its preload library redirects /sys and /dev into the test
// bed); a test run without it starts itself again under it (`ran_under_umockdev`).
#pragma once
#include "program_run.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace cfbdm::test {

inline bool under_umockdev() {
    const char *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

// A full-speed device behind a usbfs node. Results: 0 done (`done` bytes moved), -EAGAIN not yet
// (a bulk read asked again later), any other negative errno ends the transfer with that status.
class EmulatedDevice {
public:
    virtual ~EmulatedDevice() = default;
    virtual uint16_t vendor() const = 0;
    virtual uint16_t product() const = 0;
    virtual uint16_t release() const = 0;
    // The device and configuration descriptors as sysfs shows them.
    virtual std::vector<uint8_t> descriptors() const = 0;
    virtual long bulk_out(std::span<const uint8_t> data, std::size_t &done) = 0;
    virtual long bulk_in(std::span<uint8_t> buffer, std::size_t &done) = 0;
    // A control transfer: its setup packet and data stage. Stalls unless the device knows it.
    virtual long control(const usb_ctrlrequest &, std::span<uint8_t>, std::size_t &) { return -EPIPE; }
};

// One usbfs device node served by an emulated device. The handler runs on a GLib main loop of its
// own thread; URBs complete when their data is there and are handed back by the reap ioctls (libusb
// polls the node, which umockdev keeps always ready, so it reaps until one is done).
class EmulatedUsbfs {
public:
    explicit EmulatedUsbfs(EmulatedDevice &device) : device_(device) {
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
        case USBDEVFS_IOCTL:  // a driver asks to detach a kernel driver: none is bound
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
        const bool control = f.type == USBDEVFS_URB_TYPE_CONTROL;
        if ((f.type != USBDEVFS_URB_TYPE_BULK && !control) || f.buffer_length < (control ? 8 : 0)) {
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
        const std::span<uint8_t> bytes(buffer->data, static_cast<std::size_t>(f.buffer_length));
        std::size_t done = 0;
        if (control) {
            // The setup packet leads the buffer; the data stage follows it.
            usb_ctrlrequest setup;
            std::memcpy(&setup, bytes.data(), sizeof setup);
            const long r = device_.control(setup, bytes.subspan(sizeof setup), done);
            finish(u, r, done);
        } else if (f.endpoint & 0x80) {
            submitted_.push_back(u);  // filled when the device has something to send
            take_replies();
        } else {
            const long r = device_.bulk_out(bytes, done);
            finish(u, r, done);
        }
        return 0;
    }

    void finish(const Urb &u, long result, std::size_t done) {
        usbdevfs_urb &f = fields(u);
        f.actual_length = static_cast<int>(done);
        f.status = static_cast<int>(result);
        finished_.push_back(u);
    }

    // Reads, in the order they were submitted, as far as the device has something for them.
    void take_replies() {
        while (!submitted_.empty()) {
            const Urb u = submitted_.front();
            std::size_t done = 0;
            const long r = device_.bulk_in({u.buffer->data, static_cast<std::size_t>(fields(u).buffer_length)}, done);
            if (r == -EAGAIN) break;  // not yet: libusb asks again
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

    EmulatedDevice &device_;
    std::mutex lock_;
    GMainContext *context_ = nullptr;
    UMockdevIoctlBase *handler_ = nullptr;
    std::thread loop_;
    std::atomic<bool> stopping_{false};
    std::deque<Urb> submitted_, finished_;
};

// A test bed holding full-speed devices on bus 1 (device numbers 2, 3, ...), as the kernel shows
// them.
class TestBed {
public:
    explicit TestBed(const std::vector<EmulatedDevice *> &devices) : bed_(umockdev_testbed_new()) {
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
    void add(const std::filesystem::path &root, std::size_t i, EmulatedDevice &device) {
        const std::string product = hex4(device.product()), release = hex4(device.release()),
                          vendor = hex4(device.vendor());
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
        auto descriptors = device.descriptors();
        umockdev_testbed_set_attribute_binary(bed_, sys, "descriptors", descriptors.data(),
                                              static_cast<gint>(descriptors.size()));
        g_free(sys);
        // The device node the driver opens; its ioctls go to the handler.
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

    UMockdevTestbed *bed_;
    std::vector<std::unique_ptr<EmulatedUsbfs>> usbfs_;
    std::string why_;
};

// Little-endian halves of a 16-bit descriptor field.
inline uint8_t low_byte(unsigned v) { return static_cast<uint8_t>(v & 0xFF); }
inline uint8_t high_byte(unsigned v) { return static_cast<uint8_t>((v >> 8) & 0xFF); }

// umockdev's library must be preloaded before the program starts: run the current test again
// under its wrapper, and say so.
inline bool ran_under_umockdev() {
    if (under_umockdev()) return false;
    const TempDir dir;
    const auto *test = testing::UnitTest::GetInstance()->current_test_info();
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto run = run_command(std::string(UMOCKDEV_WRAPPER) + " '" + self + "' --gtest_filter=" +
                                     test->test_suite_name() + "." + test->name(),
                                 dir);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return true;
}

}  // namespace cfbdm::test
