// The USB kit over libusb-1.0, with no device of the maker's attached: it starts and ends
// instances cleanly, announces nothing, refuses transfers on handles it never gave out, and the
// library finds it (and the FTDI library) beside itself and enumerates no USB devices.
#include "child_process.h"
#include "host_library.h"
#include "temp_dir.h"
#include "trace_reader.h"

#include "usbkit/wdu_api.h"

#include <cfbdm/cfbdm.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace cfbdm::test;

namespace {

std::atomic<int> attaches{0};

int count_attach(WDU_DEVICE_HANDLE, const WDU_DEVICE_INFO *, void *) {
    ++attaches;
    return 0;
}
void ignore_detach(WDU_DEVICE_HANDLE, void *) {}

}  // namespace

TEST(UsbKitLibusb, StartsAndEndsAnInstanceWithNoDeviceAttached) {
    const HostLibrary kit(REAL_USB_KIT);
    for (const char *name : {"Stat2Str", "EventRegister", "EventUnregister", "EventAlloc", "EventFree", "EventDup",
                             "WDU_Init", "WDU_Uninit", "WDU_GetDeviceInfo", "WDU_SetInterface", "WDU_ResetPipe",
                             "WDU_ResetDevice", "WDU_Wakeup", "WDU_Transfer", "WDU_HaltTransfer",
                             "WDU_TransferDefaultPipe", "WDU_TransferBulk", "WDU_TransferIsoch",
                             "WDU_TransferInterrupt", "ThreadStart", "ThreadWait", "ThreadStop", "OsEventCreate",
                             "OsEventClose", "OsEventWait", "OsEventSignal", "FreeDllPtr"})
        EXPECT_NE(kit.symbol(name), nullptr) << name;
    auto init = kit.get("WDU_Init", static_cast<decltype(&WDU_Init)>(nullptr));
    auto uninit = kit.get("WDU_Uninit", static_cast<decltype(&WDU_Uninit)>(nullptr));
    auto stat2str = kit.get("Stat2Str", static_cast<decltype(&Stat2Str)>(nullptr));

    const WDU_MATCH_TABLE match{CFBDM_USB_VENDOR_ID, 0};
    const WDU_EVENT_TABLE events{count_attach, ignore_detach, nullptr, nullptr};
    EXPECT_EQ(init(nullptr, &match, 1, &events, "", 1), WDU_STATUS_INVALID_PARAMETER);
    WDU_DRIVER_HANDLE driver = nullptr;
    const uint32_t status = init(&driver, &match, 1, &events, "", 1);
    if (status != 0) {
        // A machine without a USB bus (some containers): the kit says so and hands out nothing.
        EXPECT_EQ(driver, nullptr);
        EXPECT_STRNE(stat2str(status), "");
        GTEST_SKIP() << "no USB here: " << stat2str(status);
    }
    ASSERT_NE(driver, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past a bus poll
    uninit(driver);
    EXPECT_EQ(attaches, 0) << "no device of the vendor is attached";

    auto transfer = kit.get("WDU_TransferBulk", static_cast<decltype(&WDU_TransferBulk)>(nullptr));
    uint8_t buffer[256] = {};
    uint32_t done = 7;
    EXPECT_EQ(transfer(nullptr, 0x81, 1, 0, buffer, sizeof buffer, &done, 10), WDU_STATUS_DEVICE_GONE);
    EXPECT_EQ(done, 0u);
}

TEST(UsbKitLibusb, TheLibraryLoadsTheKitBesideItselfAndListsNoDevices) {
    in_child([] {
        TempDir empty;
        setenv("CFBDM_DRIVER_PATH", empty.path().c_str(), 1);
        HostLibrary lib;
        const auto trace = empty.file("t.trc");
        CFBDM_EXPORT(lib, open_debug_file)(trace.c_str());
        EXPECT_EQ(CFBDM_EXPORT(lib, get_enumerated_number_of_ports)(3), 0);
        EXPECT_EQ(CFBDM_EXPORT(lib, get_enumerated_number_of_ports)(5), 0);
        EXPECT_FALSE(CFBDM_EXPORT(lib, open_port)(3, 1));
        CFBDM_EXPORT(lib, close_debug_file)();
        auto lines = cfbdm::read_trace_file(trace);
        for (auto &l : lines) l.erase(0, std::min(l.find_first_not_of(' '), l.size()));
        const auto has = [&](const std::string &line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
        EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("USB kit not loaded", 0) == 0; }));
        EXPECT_TRUE(has("TOTAL USB Devices Enumerated = 0"));
        EXPECT_TRUE(has("wdusb_number_of_devices_usbquenlo=0"));
        // The FTDI library over libftdi1 lies beside it too, and finds no FTDI pod.
        EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("libtavixusbv1.so not loaded", 0) == 0; }));
        EXPECT_TRUE(has("tavixusb2_number_of_devices_enumerated=0"));
    });
}
