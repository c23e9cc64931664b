// Registers on the pod path: command words and packets, the host's register numbering, the
// register dump and the CSR capture and sticky rules.
#include "engine_fixture.h"

#include "bdm/registers.h"

#include <cfbdm/cfbdm.h>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

using RegistersOnPod = PodPathTest;

// Halt-status bits of CSR; the tests OR them onto a base value of 0x00900000 and then check
// whether the engine reports them again or has already dropped them.
constexpr uint32_t csr_bkpt = 0x01000000, csr_halt = 0x02000000;

TEST_F(RegistersOnPod, DataAndAddressRegistersUseTheirCommandWords) {
    TraceCapture trace;
    // Write first, then read back, so each of the four packets can be checked by index in send
    // order.
    put_data_reg(3, 0x11223344);
    put_add_reg(5, 0x55667788);
    EXPECT_EQ(get_data_reg(3), 0x11223344u);
    EXPECT_EQ(get_add_reg(5), 0x55667788u);
    ASSERT_EQ(pod.packets.size(), 4u);
    // A data or address register write carries a selector byte and then the value, high byte
    // first; D3 gives 0x83 and A5 gives 0x80 + 8 + 5 = 0x8D, matching the host-number table below.
    EXPECT_EQ(pod.packets[0].bytes, bytes({0x07, 0x16, 0x20, 0x83, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(pod.packets[1].bytes, bytes({0x07, 0x16, 0x20, 0x8D, 0x55, 0x66, 0x77, 0x88}));
    // A register read sends only the selector, and the value comes back through the fake pod's
    // replies.
    EXPECT_EQ(pod.packets[2].bytes, bytes({0x07, 0x13, 0x21, 0x83}));
    EXPECT_EQ(pod.packets[3].bytes, bytes({0x07, 0x13, 0x21, 0x8D}));
    // The engine caches the last value written to each kind of register in library_state.
    EXPECT_EQ(library_state.last_data_register, 0x11223344u);
    EXPECT_EQ(library_state.last_address_register, 0x55667788u);
    // The data-register exports trace a nested call indented by five spaces per level, while the
    // address-register exports trace at the outer level only.
    EXPECT_EQ(trace.lines(), (std::vector<std::string>{
                                 "DPR:put_data_reg($00000003,11223344)",
                                 "     put_data_reg(D3,$11223344)",
                                 "put_add_reg(A5,$55667788)",
                                 "DPR:get_data_reg($00000003)",
                                 "     get_data_reg (D3)",
                                 "          Result D3 = $11223344",
                                 "       Result=$11223344",
                                 "get_add_reg (A5)",
                                 "     Result A5 = $55667788",
                             }));
    // The depth is back where it started once the exports return.
    EXPECT_EQ(library_state.trace_depth, 0);
}

TEST_F(RegistersOnPod, ControlRegistersTravelAsMemoryCommandsWithTheNumberAsAddress) {
    put_control(0x0C0F, 0x20000001);
    EXPECT_EQ(get_control(0x0C0F), 0x20000001u);
    // A control register travels as a 32-bit address whose low word is the register number (0x0C0F
    // here), followed by the value; the read sends the same address with no value.
    EXPECT_EQ(pod.packets[0].bytes, bytes({0x07, 0x14, 0x28, 0x80, 0, 0, 0x0C, 0x0F, 0x20, 0, 0, 0x01}));
    EXPECT_EQ(pod.packets[1].bytes, bytes({0x07, 0x11, 0x29, 0x80, 0, 0, 0x0C, 0x0F}));

    // Replaces the pod's answer with two data words and then a 0x0200 status word.
    pod.intercept = [](const Bytes &, FakePod &p) {
        p.replies = {0x1234, 0x5678, 0x0200};
        return true;
    };
    // With that status the read yields 0 rather than the data words, and the failure shows both in
    // buss_error_value and as error_bus in error_flags.
    EXPECT_EQ(get_control(0x0801), 0u);
    EXPECT_TRUE(buss_error_value());
    EXPECT_EQ(library_state.error_flags, error_bus);
}

TEST_F(RegistersOnPod, PcSrAndVbrGoThroughTheirCells) {
    put_pc_value(0x4000);
    // The PC is control cell 0x080F.
    EXPECT_EQ(pod.control[0x080F], 0x4000u);
    // Changing the cell behind the engine's back shows that get_pc_value reads the pod and
    // refreshes library_state.pc_value from it.
    pod.control[0x080F] = 0x4010;
    EXPECT_EQ(get_pc_value(), 0x4010u);
    EXPECT_EQ(library_state.pc_value, 0x4010u);

    // The SR keeps what the core accepted, read back after the write.
    pod.intercept = [](const Bytes &p, FakePod &pod_) {
        // Matches only a control write (0x14) whose address low byte is 0x0E, the SR cell; p[10]
        // and p[11] are the low 16 bits of the written value.
        if (p[1] == 0x14 && p[7] == 0x0E) {
            // Writing 0xFFFF therefore leaves 0xFFFF & 0xF71F = 0xF71F in the cell.
            pod_.control[0x080E] = ((p[10] << 8) | p[11]) & 0xF71F;
            // One reply word of 0 acknowledges the write.
            pod_.replies.push_back(0);
            return true;
        }
        // Any other packet, including the SR read-back, gets the fake pod's normal handling.
        return false;
    };
    put_ccr_value(0xFFFF);
    // The cached value is 0xF71F rather than the 0xFFFF written, so the engine must read SR back
    // after writing it.
    EXPECT_EQ(library_state.ccr_value, 0xF71F);
    EXPECT_EQ(get_ccr_value(), 0xF71F);

    put_vbr_value(0x20000000);
    EXPECT_EQ(get_vbr_value(), 0x20000000u);
    // VBR is control cell 0x0801, and the read of that cell is the last packet sent.
    EXPECT_EQ(pod.packets.back().bytes, bytes({0x07, 0x11, 0x29, 0x80, 0, 0, 0x08, 0x01}));
}

TEST_F(RegistersOnPod, HostRegisterNumbers) {
    struct Case {
        uint32_t number;
        Bytes read_packet;  // empty: nothing is sent
        bool ok;
    };
    // Every address is made to fault, yet every supported number below still expects success.
    pod.bus_error_at = [](uint32_t) { return true; };
    // Table of the host's numbering: 0-7 select D0-D7 (0x80 + n), 8-15 select A0-A7, 16 the PC
    // cell 0x080F, 19 the SR cell 0x080E and 99 the VBR cell 0x0801. 0x1000xxxx selects the
    // control register given by the low 28 bits, and 0x2000xxxx a debug-module register; 17 and
    // 0x30000000 are unsupported.
    const Case cases[] = {
        {0, bytes({0x07, 0x13, 0x21, 0x80}), true},
        {7, bytes({0x07, 0x13, 0x21, 0x87}), true},
        {8, bytes({0x07, 0x13, 0x21, 0x88}), true},
        {15, bytes({0x07, 0x13, 0x21, 0x8F}), true},
        {16, bytes({0x07, 0x11, 0x29, 0x80, 0, 0, 0x08, 0x0F}), true},
        {19, bytes({0x07, 0x11, 0x29, 0x80, 0, 0, 0x08, 0x0E}), true},
        {99, bytes({0x07, 0x11, 0x29, 0x80, 0, 0, 0x08, 0x01}), true},
        {0x10000C0F, bytes({0x07, 0x11, 0x29, 0x80, 0, 0, 0x0C, 0x0F}), true},
        {0x1FFFFFFF, bytes({0x07, 0x11, 0x29, 0x80, 0x0F, 0xFF, 0xFF, 0xFF}), true},
        {0x20000006, bytes({0x07, 0x13, 0x2D, 0x86}), true},
        {0x2FFFFF00, bytes({0x07, 0x13, 0x2D, 0x80}), true},
        {17, {}, false},
        {0x30000000, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        pod.packets.clear();
        // Sentinel value that shows whether get_register wrote the cell.
        uint32_t cell = 0xCAFEF00D;
        EXPECT_EQ(get_register(c.number, &cell), c.ok);
        if (c.read_packet.empty()) {
            EXPECT_TRUE(pod.packets.empty());
            EXPECT_EQ(cell, 0xCAFEF00Du) << "an unsupported number leaves the cell";
            // An unsupported number must refuse a write as well as a read.
            EXPECT_FALSE(set_register(c.number, 1));
        } else {
            ASSERT_FALSE(pod.packets.empty());
            EXPECT_EQ(pod.packets[0].bytes, c.read_packet);
            // A supported number also accepts a write, even though every address faults.
            EXPECT_TRUE(set_register(c.number, 0x0BADCAFE));
        }
    }
    EXPECT_TRUE(get_register(5, nullptr)) << "a null cell is not written";
}

TEST_F(RegistersOnPod, NumberedAccessFailsForControlAndDebugRegistersOnly) {
    // Every read answers two data words and a 0x0200 status, and every write answers 0x0200 alone,
    // so each transfer reports a bus error.
    pod.intercept = [](const Bytes &p, FakePod &pod_) {
        if (p[1] == 0x11 || p[1] == 0x13) pod_.replies = {0, 0, 0x0200};
        if (p[1] == 0x14 || p[1] == 0x16) pod_.replies = {0x0200};
        return true;
    };
    uint32_t cell = 0;
    TraceCapture trace;
    EXPECT_TRUE(get_register(2, &cell)) << "D/A, PC, SR and VBR answer true whatever happened";
    EXPECT_TRUE(get_register(16, &cell));
    // Only the control (0x1000xxxx) and debug-module (0x2000xxxx) numbers pass the failure on, and
    // they do so for reads and writes alike.
    EXPECT_FALSE(get_register(0x10000002, &cell));
    EXPECT_FALSE(get_register(0x20000007, &cell));
    EXPECT_TRUE(set_register(99, 5));
    EXPECT_FALSE(set_register(0x10000002, 5));
    EXPECT_FALSE(set_register(0x20000007, 5));
    // Only the two failed reads trace a line containing "Result=False", each with a zero register
    // value; since both counts are 2, the failed writes trace no such text.
    EXPECT_EQ(trace.count("Result=False,Reg=$00000000"), 2);
    EXPECT_EQ(trace.count("Result=False"), 2);
    EXPECT_EQ(trace.plain().at(0), "DPR:get_register($00000002)");
}

TEST_F(RegistersOnPod, RegisterDumpIsOnePacketInCellOrder) {
    // D0-D7 hold 0x100-0x107 and A0-A7 hold 0x108-0x10F, so the source of each cell can be
    // recognised.
    for (uint32_t i = 0; i < 16; ++i) pod.registers[i] = 0x100 + i;
    pod.control = {{0x080F, 0x4000}, {0x0801, 0x8000}, {0x080E, 0x2704}};
    // Zeroed so that a skipped cell stays 0.
    uint32_t cells[19] = {};
    // The arguments run A7 down to A0, then D7 down to D0, then PC, VBR and SR; the VBR pointer is
    // null here.
    get_register_block(&cells[0], &cells[1], &cells[2], &cells[3], &cells[4], &cells[5], &cells[6], &cells[7],
                       &cells[8], &cells[9], &cells[10], &cells[11], &cells[12], &cells[13], &cells[14],
                       &cells[15], &cells[16], nullptr, &cells[18]);
    ASSERT_EQ(pod.packets.size(), 1u);
    // The whole dump is a single two-byte command sent with the long wait.
    EXPECT_EQ(pod.packets[0].bytes, bytes({0x07, 0x18}));
    EXPECT_TRUE(pod.packets[0].long_wait);
    for (uint32_t i = 0; i < 8; ++i) {
        // Cell i holds A(7-i) and cell 8+i holds D(7-i): cell 0 gets 0x108 + 7 = 0x10F from A7.
        EXPECT_EQ(cells[i], 0x108 + 7 - i) << "A" << 7 - i;
        EXPECT_EQ(cells[8 + i], 0x100 + 7 - i) << "D" << 7 - i;
    }
    EXPECT_EQ(cells[16], 0x4000u);
    EXPECT_EQ(cells[17], 0u) << "null cell skipped";
    EXPECT_EQ(cells[18], 0x2704u);
    // The dump leaves none of the pod's replies unread.
    EXPECT_TRUE(pod.replies.empty());
}

TEST_F(RegistersOnPod, OpenSourcePodDumpsRegisterByRegister) {
    // On this pod the engine makes one read per cell instead of the dump command, which gives 19
    // packets.
    use_osbdm();
    bdm::RegisterBlock cells{};
    bdm::get_register_block(cells);
    ASSERT_EQ(pod.packets.size(), 19u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(pod.packets[static_cast<std::size_t>(i)].bytes, bytes({0x07, 0x13, 0x21, 0x8F - i}));
    EXPECT_EQ(pod.packets[16].bytes, bytes({0x07, 0x11, 0x29, 0x80, 0, 0, 0x08, 0x0F}));
    EXPECT_EQ(pod.packets[17].bytes, bytes({0x07, 0x11, 0x29, 0x80, 0, 0, 0x08, 0x01}));
    EXPECT_EQ(pod.packets[18].bytes, bytes({0x07, 0x11, 0x29, 0x80, 0, 0, 0x08, 0x0E}));
}

TEST_F(RegistersOnPod, DebugModuleCommandWordsAddTheNumberPlus0x80) {
    write_debug_module(0x05, 0xAABBCCDD);
    // The write selector is 0x80 + 5 = 0x85.
    EXPECT_EQ(pod.packets[0].bytes, bytes({0x07, 0x16, 0x2C, 0x85, 0xAA, 0xBB, 0xCC, 0xDD}));
    read_debug_module(0x85);
    // Reading number 0x85 sends (0x85 + 0x80) mod 256 = 0x05, so the sum wraps within a byte.
    EXPECT_EQ(pod.packets[1].bytes, bytes({0x07, 0x13, 0x2D, 0x05})) << "(number + 0x80) mod 256";
}

TEST_F(RegistersOnPod, HaltStatusClearedByTheEngineIsShownToTheHostOnce) {
    pod.debug[0] = 0x00900000 | csr_halt;
    // bdm::read_debug_module is the engine's internal call, not the host export read_debug_module
    // used below.
    bdm::read_debug_module(0);  // the engine's own look, as a freeze test does
    // The internal read records the halt, and on the pod the status bit is cleared, so the engine
    // has to remember the bit for the host.
    EXPECT_TRUE(library_state.target_halted);
    EXPECT_EQ(pod.debug[0], 0x00900000u) << "the read cleared the status on the target";
    // The host's first read gets the remembered bit ORed back in; the second read sees the plain
    // value.
    EXPECT_EQ(read_debug_module(0), 0x00900000u | csr_halt);
    EXPECT_EQ(read_debug_module(0), 0x00900000u);

    pod.debug[0] = 0x00900000 | csr_bkpt;
    bdm::read_debug_module(0);
    uint32_t cell = 0;
    // The same one-time report applies to BKPT status read through get_register with number
    // 0x20000000.
    EXPECT_TRUE(get_register(0x20000000, &cell));
    EXPECT_EQ(cell, 0x00900000u | csr_bkpt);
    EXPECT_TRUE(get_register(0x20000000, &cell));
    EXPECT_EQ(cell, 0x00900000u);
}

TEST_F(RegistersOnPod, StickyHaltBitsLastUntilResume) {
    // With the sticky option on, a seen halt bit is reported on every host read until resume.
    library_state.csr_sticky_option = true;
    pod.debug[0] = 0x00900000 | csr_bkpt;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_debug_module(0), 0x00900000u | csr_bkpt) << i;
    resume();
    // resume empties the remembered bits.
    EXPECT_EQ(library_state.csr_sticky_bits, 0u);
    EXPECT_EQ(read_debug_module(0), 0x00900000u);

    library_state.csr_sticky_option = false;
    pod.debug[0] = 0x00900000 | csr_bkpt;
    // This read still shows BKPT once; the next one does not.
    read_debug_module(0);
    EXPECT_EQ(read_debug_module(0), 0x00900000u) << "without the option the bits show once";
}

}  // namespace
