// Port opening and the direct path against the simulated world: the stand-in port driver serves
// the default world's cables and card, and this test sees the very same world.
#include "child_process.h"
#include "temp_dir.h"
#include "trace_reader.h"

#include "cfbdm_sim/world.h"
#include "core/library_state.h"
#include "core/trace.h"
#include "parallel/port_access.h"
#include "ports/port_open.h"

#include <cfbdm/cfbdm.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace cfbdm;
using cfbdm::test::in_child;
using cfbdm::test::TempDir;

namespace {

// Each test meets a fresh library and a fresh default world.
void simulated(const std::function<void()> &body) {
    // The child gives each test a library loaded for the first time; the driver path is set before
    // any export runs, and the world is reset after clearing CFBDM_SIM_CONFIG, so the body starts
    // from the default world of three LPT cables and one card.
    in_child([&] {
        setenv("CFBDM_DRIVER_PATH", CFBDM_TEST_SIM_DRIVER_DIR, 1);
        unsetenv("CFBDM_SIM_CONFIG");
        sim::reset_world();
        body();
    });
}

// Reads LPT data straight from the simulated cable rather than through the library; the tests
// check bit 0x04 of this byte, which writing 0xF8 instead of 0xFC clears to assert BKPT.
uint8_t cable_data(int lpt) { return sim::world().lpt(lpt)->read(sim::world().lpt(lpt)->base()); }

}  // namespace

TEST(DirectPath, InitPortOpensLpt1WithItsLinesIdle) {
    simulated([] {
        init_port(1);
        const auto &st = library_state;
        EXPECT_TRUE(st.port_open);
        EXPECT_EQ(st.port_number, 1);
        EXPECT_EQ(st.port_class, 0);
        // Status and control registers always sit at base+1 and base+2, so LPT1's 0x378 gives
        // 0x379 and 0x37A.
        EXPECT_EQ(st.port_base_address, 0x378u);
        EXPECT_EQ(st.port_status_address, 0x379u);
        EXPECT_EQ(st.port_control_address, 0x37Au);
        auto *cable = sim::world().lpt(1);
        // 0xFC on the data lines and 0x07 on control are the idle state left by init_port.
        EXPECT_EQ(cable->read(0x378), 0xFC);
        EXPECT_EQ(cable->read(0x37A), 0x07);
        // One raw frame reaches the target: RDMREG CSR, then a NOP brings CSR's high word,
        // whose hardware revision (bits 20-23 of CSR) is the profile's 9.
        EXPECT_FALSE(data_xchng(0x2D80, 0));
        // data_xchng returns false when the frame succeeds; the second exchange is the NOP that
        // brings back the high word of CSR.
        EXPECT_FALSE(data_xchng(0x0000, 1));
        // Bits 20-23 of CSR are bits 4-7 of its high word, so mask 0x00F0 and revision 9 give
        // 0x0090.
        EXPECT_EQ(data_from_cpu_value() & 0x00F0, 0x0090u);
    });
}

TEST(DirectPath, OnlyTheGoFrameReleasesBkpt) {
    simulated([] {
        init_port(1);
        write_port(0x378, 0xF8);  // BKPT asserted
        // A NOP frame keeps BKPT as written: asserted here, released after 0xFC.
        data_xchng(0x0000, 0);
        EXPECT_EQ(cable_data(1) & 0x04, 0);
        write_port(0x378, 0xFC);
        data_xchng(0x0000, 0);
        EXPECT_EQ(cable_data(1) & 0x04, 0x04);
        write_port(0x378, 0xF8);
        // Entering background mode with BKPT held must leave it low; only resume's GO frame raises
        // it.
        ASSERT_TRUE(force_background_mode());
        EXPECT_EQ(cable_data(1) & 0x04, 0);  // halted with BKPT held
        resume();                               // its GO frame raises BKPT
        EXPECT_EQ(cable_data(1) & 0x04, 0x04);
    });
}

TEST(DirectPath, CardRegistersAreEmulated) {
    simulated([] {
        // Port 11 is PCI1, so the library switches to class 1 with the card's base of 256.
        ASSERT_TRUE(LOAD_PORT_DRIVER(11));
        auto *card = sim::world().card(1);
        EXPECT_EQ(library_state.port_class, 1);
        EXPECT_EQ(library_state.port_base_address, 256u);
        EXPECT_EQ(read_port(256), 0xFF);  // nothing written yet
        write_port(256, 0x5A);
        EXPECT_EQ(read_port(256), 0x5A);
        // The low byte of the card's register 4 mirrors the byte written at the base.
        EXPECT_EQ(card->read(4) & 0xFF, 0x5Au);
        const uint32_t image = card->read(4) & 0xFFFF;
        // Base+2 is the control register; writing it must leave register 4's low 16 bits
        // unchanged, while read_port still returns 0x33.
        write_port(258, 0x33);  // the control register stays with the library
        EXPECT_EQ(card->read(4) & 0xFFFF, image);
        EXPECT_EQ(read_port(258), 0x33);
        // A whole frame through the card's shift register.
        init_brevon_port(1);
        EXPECT_FALSE(data_xchng(0x2D80, 0));
        EXPECT_FALSE(data_xchng(0x0000, 1));
        EXPECT_EQ(data_from_cpu_value() & 0x00F0, 0x0090u);
    });
}

TEST(DirectPath, InitPortAddressChangesOnlyTheAddresses) {
    simulated([] {
        init_port(1);
        // Only the three addresses move to 0x278, 0x279 and 0x27A; number, class and transport
        // kind stay as init_port left them, and the idle byte lands on LPT2's cable.
        init_port_address(0x278);
        const auto &st = library_state;
        EXPECT_EQ(st.port_base_address, 0x278u);
        EXPECT_EQ(st.port_status_address, 0x279u);
        EXPECT_EQ(st.port_control_address, 0x27Au);
        EXPECT_EQ(st.port_number, 1);
        EXPECT_EQ(st.port_class, 0);
        EXPECT_EQ(st.transport_kind, 0);
        EXPECT_EQ(cable_data(2), 0xFC);
    });
}

TEST(Catalogue, DescriptorsAndCounts) {
    simulated([] {
        struct Case {
            uint32_t kind;
            uint8_t index;
            const char *long_text;
            const char *short_text;
        };
        // Ports beyond a kind's range are named by number, as with kind 2 index 10 giving Port20
        // and kind 1 index 200 giving Port200; an unknown kind such as 12 gives empty texts.
        const Case cases[] = {
            {1, 1, "LPT1 : Parallel Port 1 (Address 0378)", "0378"},
            {1, 2, "LPT2 : Parallel Port 2 (Address 0278)", "0278"},
            {1, 3, "LPT3 : Parallel Port 3 (Address 03BC)", "03BC"},
            {1, 4, "LPT4 : Parallel Port 4 (Not Detected)", ""},
            {2, 1, "PCI1 : BDM Brevon Card 1 (Address 00000100)", "00000100"},
            {2, 2, "PCI2 : BDM Brevon Card 2 (Not Detected)", ""},
            {1, 0, "Port0 is Invalid.", ""},
            {2, 10, "Port20 is Invalid.", ""},
            {1, 200, "Port200 is Invalid.", ""},
            {12, 1, "", ""},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.long_text);
            EXPECT_STREQ(get_port_descriptor(c.kind, c.index), c.long_text);
            EXPECT_STREQ(get_port_descriptor_short(c.kind, c.index), c.short_text);
        }
        // Both exports share one buffer: the second text overwrites the first.
        const char *first = get_port_descriptor(1, 1);
        // Both exports return the same buffer, so first now holds LPT2's short text.
        EXPECT_EQ(get_port_descriptor_short(1, 2), first);
        EXPECT_EQ(get_enumerated_number_of_ports(1), 3);
        EXPECT_EQ(get_enumerated_number_of_ports(2), 1);
        EXPECT_EQ(get_enumerated_number_of_ports(12), 0);
        EXPECT_EQ(query_number_of_parallel_ports(), 3);
        EXPECT_EQ(query_number_of_brevon_ports(), 1);
    });
}

TEST(Catalogue, OpenPortByKindAndIndex) {
    simulated([] {
        EXPECT_TRUE(open_port(1, 2));
        EXPECT_EQ(library_state.port_base_address, 0x278u);
        EXPECT_TRUE(open_port(2, 1));
        EXPECT_EQ(library_state.port_class, 1);
        // A failed open leaves the already open PCI1 in place, so the class stays 1.
        EXPECT_FALSE(open_port(1, 4));   // not detected, although PCI1 stays open
        EXPECT_EQ(library_state.port_class, 1);
        EXPECT_FALSE(open_port(12, 1));  // no such kind
    });
}

TEST(LoadPortDriver, SecondCallForTheOpenPortChangesNothing) {
    simulated([] {
        TempDir dir;
        ASSERT_TRUE(LOAD_PORT_DRIVER(1));
        // The trace opens after the first load, so every line found below was written by the
        // second call, which reports the open port and still logs the port address table.
        open_trace_file(dir.file("t.trc"));
        EXPECT_TRUE(LOAD_PORT_DRIVER(1));
        close_trace_file();
        auto lines = read_trace_file(dir.file("t.trc"));
        EXPECT_NE(std::find(lines.begin(), lines.end(), "LOAD_PORT_DRIVER : Port is already open! Exit!"),
                  lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "port(1)=$0378"), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "port(11)=$0100"), lines.end());
    });
}

TEST(LoadPortDriver, OutOfRangeAndAbsentPortsLeaveTheOpenPortOpen) {
    simulated([] {
        ASSERT_TRUE(LOAD_PORT_DRIVER(2));
        for (int port : {0, 190}) {
            // Ports 0 and 190 lie outside the range; the failed calls leave port_open and
            // opened_port_number as they were, and port_number reads 21 after them.
            EXPECT_FALSE(LOAD_PORT_DRIVER(static_cast<uint16_t>(port)));
            EXPECT_EQ(library_state.port_number, 21);
            EXPECT_TRUE(library_state.port_open);
            EXPECT_EQ(library_state.opened_port_number, 2);
        }
        // port_number is put back to 2 so the next check shows that a failed load of LPT4 leaves
        // both it and the 0x278 base alone.
        library_state.port_number = 2;
        EXPECT_FALSE(LOAD_PORT_DRIVER(4));  // LPT4 has no address
        EXPECT_EQ(library_state.port_number, 2);
        EXPECT_EQ(library_state.port_base_address, 0x278u);
    });
}

TEST(Speeds, BothSpeedExportsLeaveTheSameState) {
    simulated([] {
        set_bdm_shift_speed(5);
        const auto first = library_state.applied_shift_speeds;
        // Speed 5 shifted left by 22 is 0x01400000, the card's speed field.
        EXPECT_EQ(library_state.card_speed_field, 5u << 22);
        EXPECT_EQ(library_state.io_delay_cnt, 5);
        set_bdm_shift_speed(9);
        // The card speed export at 5, after shift speed 9, must restore exactly the state the
        // first call at 5 produced.
        set_bdm_brevon_speed(5);
        EXPECT_EQ(library_state.applied_shift_speeds, first);
        EXPECT_EQ(library_state.card_speed_field, 5u << 22);
        init_port(1);
        // init_port sets the delay count back to 0.
        EXPECT_EQ(check_io_delay_cnt_value(), 0);  // a port initialisation starts fast again
    });
}

TEST(PortAccess, LowPortsAreNeverTouched) {
    in_child([] {
        setenv("CFBDM_DRIVER_PATH", COUNTING_DRIVER_DIR, 1);
        init_port(1);
        void *driver = dlopen(COUNTING_DRIVER_DIR "/libtavixdrv.so", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(driver, nullptr);
        auto writes = reinterpret_cast<uint64_t (*)()>(dlsym(driver, "counting_portdrv_writes"));
        auto reads = reinterpret_cast<uint64_t (*)()>(dlsym(driver, "counting_portdrv_reads"));
        // The driver's counters are taken after init_port, so only the accesses below are counted.
        const auto w = writes(), r = reads();
        outp(0x40, 0x12);
        outp(0x00, 0x12);
        // A dropped read gives 0xFF and reaches the driver no more than the dropped writes to 0x40
        // and 0x00.
        EXPECT_EQ(inp(0x40), 0xFF);
        EXPECT_EQ(writes(), w);
        EXPECT_EQ(reads(), r);
        outp(0x378, 0x12);
        EXPECT_EQ(writes(), w + 1);
        init_port_address(0x40);  // sets the addresses, and every access to them is dropped
        EXPECT_EQ(library_state.port_base_address, 0x40u);
        // A whole frame to base 0x40 adds no write to the count.
        data_xchng(0, 0);
        EXPECT_EQ(writes(), w + 1);
    });
}
