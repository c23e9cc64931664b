// The Linux port driver: finding the parallel ports the kernel publishes, and refusing port I/O
// to a process without the right to it.
#include "child_process.h"
#include "fuzz_inputs.h"
#include "host_library.h"
#include "temp_dir.h"
#include "trace_reader.h"

#include "parport_discovery.h"
#include "portdrv_api.h"
#include "ports/user_store.h"

#include <cfbdm/cfbdm.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using cfbdm::test::in_child;
using cfbdm::test::TempDir;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Gives up root, so that the kernel refuses port access as it does to an ordinary user.
void become_unprivileged() {
    if (getuid() == 0) {
        ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    }
}

}  // namespace

TEST(ParallelPortDiscovery, ReadsProcAndSysTrees) {
    TempDir root;
    write_file(root.path() / "proc/sys/dev/parport/parport0/base-addr", "888\t1912\n");
    write_file(root.path() / "proc/sys/dev/parport/parport1/base-addr", "632\t1656\n");
    write_file(root.path() / "sys/class/parport/parport2/device/resources",
               "state = active\nio 0x3bc-0x3be\nirq 7\n");
    // Neither a port nor a number the kernel would use: ignored.
    write_file(root.path() / "proc/sys/dev/parport/default/timeslice", "200\n");
    write_file(root.path() / "proc/sys/dev/parport/parport12/base-addr", "1000\n");
    write_file(root.path() / "proc/sys/dev/parport/parport3/base-addr", "garbage\n");
    write_file(root.path() / "proc/sys/dev/parport/parport4/base-addr", "99999999\n");
    EXPECT_EQ(cfbdm::portdrv::discover_parallel_ports(root.path().string()),
              (std::vector<uint16_t>{0x378, 0x278, 0x3BC}));
}

// Lines that do not read as a port are passed over, whatever they hold: an io value too long
// for any integer once threw out of the driver.
TEST(ParallelPortDiscovery, UnreadableResourceLinesAreIgnored) {
    const struct {
        std::string resources;
        std::vector<uint16_t> bases;
    } cases[] = {
        {cfbdm::test::fuzz_regression("parport_discovery", "io-too-long.txt"), {0x378}},
        {"io 0x-0x37f\nio 0x2bc\nio0x3bc-0x3be\nio 0x0-0x2\nio 0x10000-0x10002\n  io\t0x278-0x27a\n", {0x278}},
        {std::string(100000, ' ') + "io 0x3bc-0x3be\n", {0x3BC}},
        {"irq 7\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.resources.substr(0, 60));
        TempDir root;
        write_file(root.path() / "sys/class/parport/parport0/device/resources", c.resources);
        EXPECT_EQ(cfbdm::portdrv::discover_parallel_ports(root.path().string()), c.bases);
    }
}

TEST(ParallelPortDiscovery, NothingPublishedMeansNoPorts) {
    TempDir root;
    EXPECT_TRUE(cfbdm::portdrv::discover_parallel_ports(root.path().string()).empty());
}

TEST(RealPortDriver, RefusesPortAccessWithoutTheRight) {
    in_child([] {
        void *driver = dlopen(REAL_PORT_DRIVER, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(driver, nullptr) << dlerror();
        auto enable = reinterpret_cast<decltype(&portdrv_enable_port_io)>(dlsym(driver, "portdrv_enable_port_io"));
        auto in = reinterpret_cast<decltype(&portdrv_inb)>(dlsym(driver, "portdrv_inb"));
        auto out = reinterpret_cast<decltype(&portdrv_outb)>(dlsym(driver, "portdrv_outb"));
        auto open = reinterpret_cast<decltype(&portdrv_open_instance)>(dlsym(driver, "portdrv_open_instance"));
        become_unprivileged();
        // EPERM from a normal kernel; a sandbox's kernel may lack port I/O altogether (ENOSYS).
        const int32_t refusal = enable(0x378, 3);
        EXPECT_TRUE(refusal == EPERM || refusal == ENOSYS) << refusal;
        // Ports never granted are not touched at all, so nothing can fault.
        EXPECT_EQ(in(0x378), 0xFF);
        out(0x378, 0x00);
        portdrv_instance *instance = nullptr;
        EXPECT_EQ(open(1, &instance), PORTDRV_CANNOT_OPEN);
    });
}

TEST(RealPortDriver, OpeningAParallelPortWithoutTheRightFailsCleanly) {
    TempDir home;  // made and removed by this process, which keeps its rights
    in_child([&] {
        setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
        unsetenv("CFBDM_DRIVER_PATH");
        // A user-given LPT1, so that the catalogue lists it whatever this machine has.
        cfbdm::user_store::write_lpt_address(1, 0x378);
        for (const auto &p : fs::recursive_directory_iterator(home.path()))
            fs::permissions(p.path(), fs::perms::all, fs::perm_options::add);
        fs::permissions(home.path(), fs::perms::all, fs::perm_options::add);
        become_unprivileged();
        cfbdm::test::HostLibrary lib;
        CFBDM_EXPORT(lib, open_debug_file)(home.file("t.trc").c_str());
        EXPECT_STREQ(CFBDM_EXPORT(lib, get_port_descriptor)(1, 1), "LPT1 : Parallel Port 1 (Address 0378)");
        EXPECT_FALSE(CFBDM_EXPORT(lib, open_port)(1, 1));
        EXPECT_EQ(CFBDM_EXPORT(lib, inp)(0x378), 0xFF);
        CFBDM_EXPORT(lib, close_debug_file)();
        const auto lines = cfbdm::read_trace_file(home.file("t.trc"));
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
            return line.rfind("No access to the port registers at $0378 (", 0) == 0;
        }));
    });
}

// Port rights belong to a thread: a host thread that was already running when another thread
// enabled the port must still reach it, not fault.
TEST(RealPortDriver, AThreadStartedBeforeTheGrantReachesThePort) {
    in_child([] {
        void *driver = dlopen(REAL_PORT_DRIVER, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(driver, nullptr) << dlerror();
        auto enable = reinterpret_cast<decltype(&portdrv_enable_port_io)>(dlsym(driver, "portdrv_enable_port_io"));
        auto in = reinterpret_cast<decltype(&portdrv_inb)>(dlsym(driver, "portdrv_inb"));
        std::promise<void> granted;
        std::thread early([&, ready = granted.get_future()]() mutable {
            ready.wait();
            in(0x80);  // the POST port: reading it has no effect on any machine
        });
        const int32_t status = enable(0x80, 1);
        granted.set_value();
        early.join();
        if (status == EPERM || status == ENOSYS) GTEST_SKIP() << "no port I/O on this machine: " << status;
        ASSERT_EQ(status, 0);
    });
}
