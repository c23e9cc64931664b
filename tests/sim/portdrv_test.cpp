// The stand-in port driver, loaded with dlopen like the library loads it, over the same world the
// tests see through libcfbdm-sim.so.
#include "sim_host.h"

#include "portdrv/portdrv_api.h"

#include <dlfcn.h>

#include <cerrno>

namespace cfbdm::sim {
namespace {

// Each test gets the default world and a freshly dlopened driver whose entry points are reached
// only through the pointers bound in SetUp, each typed from the header's declaration.
class PortDriver : public ::testing::Test {
protected:
    void SetUp() override {
        load_world(default_world_json());
        // RTLD_NOW resolves every symbol at load, so a library that cannot link fails here with
        // dlerror's text instead of at a later call.
        handle = dlopen(CFBDM_SIM_PORTDRV, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        bind(abi_version, "portdrv_abi_version");
        bind(open_instance, "portdrv_open_instance");
        bind(close_instance, "portdrv_close_instance");
        bind(control_request, "portdrv_control_request");
        bind(bios_lpt_table, "portdrv_bios_lpt_table");
        bind(map_card_regions, "portdrv_map_card_regions");
        bind(region_read, "portdrv_region_read");
        bind(region_write, "portdrv_region_write");
        bind(list_parallel_ports, "portdrv_list_parallel_ports");
        bind(enable_port_io, "portdrv_enable_port_io");
        bind(inb, "portdrv_inb");
        bind(outb, "portdrv_outb");
    }
    void TearDown() override {
        // Only closed when dlopen succeeded; every bound pointer dangles afterwards.
        if (handle) dlclose(handle);
    }
    template <class F>
    void bind(F *&f, const char *name) {
        // F is deduced from the member's type, so the cast gives each symbol the signature of its
        // header declaration; a missing export fails with its name.
        f = reinterpret_cast<F *>(dlsym(handle, name));
        ASSERT_NE(f, nullptr) << name;
    }
    // Opens instance n; the status, and the instance (closed by the test).
    int32_t open(uint32_t n, portdrv_instance *&inst) { return open_instance(n, &inst); }

    void *handle = nullptr;
    decltype(&portdrv_abi_version) abi_version = nullptr;
    decltype(&portdrv_open_instance) open_instance = nullptr;
    decltype(&portdrv_close_instance) close_instance = nullptr;
    decltype(&portdrv_control_request) control_request = nullptr;
    decltype(&portdrv_bios_lpt_table) bios_lpt_table = nullptr;
    decltype(&portdrv_map_card_regions) map_card_regions = nullptr;
    decltype(&portdrv_region_read) region_read = nullptr;
    decltype(&portdrv_region_write) region_write = nullptr;
    decltype(&portdrv_list_parallel_ports) list_parallel_ports = nullptr;
    decltype(&portdrv_enable_port_io) enable_port_io = nullptr;
    decltype(&portdrv_inb) inb = nullptr;
    decltype(&portdrv_outb) outb = nullptr;
};

TEST_F(PortDriver, InstancesFollowTheCardsOfTheWorld) {
    EXPECT_EQ(abi_version(), uint32_t{PORTDRV_ABI_VERSION});
    portdrv_instance *inst = nullptr;
    ASSERT_EQ(open(1, inst), PORTDRV_OK);
    EXPECT_EQ(control_request(inst), PORTDRV_OK);
    // Preset to 1 so that the expectations prove each entry was written.
    uint16_t table[3] = {1, 1, 1};
    EXPECT_EQ(bios_lpt_table(inst, table), PORTDRV_OK);
    EXPECT_EQ(table[0], 0x378);
    EXPECT_EQ(table[1], 0x278);
    EXPECT_EQ(table[2], 0x3BC);
    uint32_t regions[4] = {};
    EXPECT_EQ(map_card_regions(inst, regions), PORTDRV_OK);
    EXPECT_EQ(regions[0], 0xFEB00000u);
    EXPECT_EQ(regions[3], 0xFEB03000u);
    close_instance(inst);

    // inst still holds the closed instance, so the null check proves a failed open clears it.
    for (uint32_t n : {0u, 2u, 6u, 7u}) {
        EXPECT_EQ(open(n, inst), PORTDRV_CANNOT_OPEN) << n;
        EXPECT_EQ(inst, nullptr);
    }
    EXPECT_EQ(control_request(nullptr), PORTDRV_NOT_AVAILABLE);
    EXPECT_EQ(bios_lpt_table(nullptr, table), PORTDRV_NOT_AVAILABLE);
}

TEST_F(PortDriver, InstanceOneOfAWorldWithoutCardsOnlyReadsTheLptTable) {
    load_world(R"({"lpt": [{"number": 2, "base": "0x278"}]})");
    portdrv_instance *inst = nullptr;
    ASSERT_EQ(open(1, inst), PORTDRV_OK);
    uint16_t table[3] = {};
    EXPECT_EQ(bios_lpt_table(inst, table), PORTDRV_OK);
    EXPECT_EQ(table[1], 0x278);
    // Preset to nonzero so the zeros prove a failed mapping clears the output.
    uint32_t regions[4] = {1, 2, 3, 4};
    EXPECT_EQ(map_card_regions(inst, regions), PORTDRV_REQUEST_FAILED);
    EXPECT_EQ(regions[0], 0u);
    EXPECT_EQ(regions[3], 0u);
    close_instance(inst);

    uint16_t bases[9] = {};
    // LPT2 is the highest port, so two slots are counted and LPT1's absent slot holds 0.
    EXPECT_EQ(list_parallel_ports(bases, 9), 2) << "up to LPT2";
    EXPECT_EQ(bases[0], 0);
    EXPECT_EQ(bases[1], 0x278);

    load_world(R"({})");
    // With neither ports nor cards, instance 1 no longer opens and no ports are listed.
    EXPECT_EQ(open(1, inst), PORTDRV_CANNOT_OPEN);
    EXPECT_EQ(list_parallel_ports(bases, 9), 0);
}

TEST_F(PortDriver, PortIoReachesTheCableAfterAccessIsGranted) {
    uint16_t bases[2] = {};
    EXPECT_EQ(list_parallel_ports(bases, 1), 1);
    EXPECT_EQ(bases[0], 0x378);
    // A range of 2 from 0xFFFF runs past the last 16-bit port and is refused.
    EXPECT_EQ(enable_port_io(0xFFFF, 2), EINVAL);
    // Covers 0x378 through 0x37A, so the status read at 0x379 below is reachable.
    ASSERT_EQ(enable_port_io(0x378, 3), 0);
    outb(0x378, 0xF8);  // BKPT asserted: the running core halts
    EXPECT_EQ(inb(0x378), 0xF8);
    EXPECT_EQ(inb(0x379) & 0x40, 0x40);
    EXPECT_TRUE(world().target("lpt1")->halted());
    ASSERT_EQ(enable_port_io(0x300, 1), 0);
    EXPECT_EQ(inb(0x300), 0xFF) << "nothing at a granted port without a cable";

    ::testing::internal::CaptureStderr();
    // Accesses to ungranted ports read 0xFF, never reach LPT2's cable, and are reported on stderr,
    // captured here.
    EXPECT_EQ(inb(0x279), 0xFF) << "LPT2 was never granted";
    outb(0x278, 0xF8);
    inb(0x279);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(world().target("lpt2")->halted());
    EXPECT_NE(err.find("port 0x0279 accessed without portdrv_enable_port_io"), std::string::npos) << err;
}

// Region bases stay usable after the instance is closed; region 0 takes the 0x88000000 | word << 3
// form CardHost writes, here without a speed field.
TEST_F(PortDriver, CardRegionsReachTheCardAndFaultsInjectedHereShowThere) {
    portdrv_instance *inst = nullptr;
    ASSERT_EQ(open(1, inst), PORTDRV_OK);
    uint32_t regions[4] = {};
    ASSERT_EQ(map_card_regions(inst, regions), PORTDRV_OK);
    close_instance(inst);
    region_write(regions[3], 0xF8);  // BKPT asserted
    EXPECT_TRUE(region_read(regions[3]) & card::halted);
    region_write(regions[0], 0x88000000u | (uint32_t{cmd::nop} << 3));
    uint32_t st = 0;
    // Polls at most 10 times while the card reports busy; st keeps the last read.
    for (int i = 0; i < 10 && ((st = region_read(regions[0])) & card::busy); ++i) {
    }
    // Bit 15 is S and bits 14 to 0 hold response bits 15 to 1, so a 0xFFFF response reads 0x7FFF.
    EXPECT_EQ(st & 0xFFFF, 0x7FFFu) << "S = 0, response 0xFFFF without its bit 0";

    // stuck_busy keeps the busy bit set, so every poll below still sees it.
    world().card(1)->faults().stuck_busy = true;
    region_write(regions[0], 0x88000000u);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(region_read(regions[0]) & card::busy);
    EXPECT_EQ(region_read(0x12345678), 0xFFFFFFFFu) << "no card there";
}

}  // namespace
}  // namespace cfbdm::sim
