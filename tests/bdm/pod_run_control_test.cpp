// Run control and core detection on the pod path: the port lines, the reset pulses, freeze tests,
// the step sequence, the CSR probe and device identification.
#include "engine_fixture.h"

#include "bdm/core_detect.h"
#include "bdm/run_control.h"

#include <cfbdm/cfbdm.h>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

using RunControlOnPod = PodPathTest;

constexpr uint32_t csr_bkpt = 0x01000000, csr_halt = 0x02000000;

// Keeps the events that start with prefix, in their original order; rfind at position 0 acts as a
// prefix test.
std::vector<std::string> only(const std::vector<std::string> &events, const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &e : events)
        if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
}

// Which of the events are reset pulses (RESET asserted) and freeze tests, in order.
std::string reset_and_freeze_sequence(const std::vector<std::string> &events) {
    // One letter per matching event: 'R' for a port-100 write with bit 3 (0x08) clear, such as
    // "port 100 F0", and 'F' for a freeze-test packet; "port 100 F8" adds nothing.
    std::string out;
    for (const auto &e : events) {
        // substr(9) skips "port 100 " and parses the rest as hex.
        if (e.rfind("port 100 ", 0) == 0 && !(std::stoul(e.substr(9), nullptr, 16) & 0x08)) out += 'R';
        if (e == "packet 07 12") out += 'F';
    }
    return out;
}

TEST_F(RunControlOnPod, FreezeTestAsksThePod) {
    TraceCapture trace;
    // While the pod runs, the test returns false; each call traces its entry and then a verdict
    // indented by five spaces.
    EXPECT_FALSE(test_for_freeze());
    pod.halted = true;
    EXPECT_TRUE(test_for_freeze());
    EXPECT_EQ(pod.packets.at(0).bytes, bytes({0x07, 0x12}));
    EXPECT_EQ(trace.lines(), (std::vector<std::string>{"TEST_FOR_FREEZE_ONLY", "     False.", "TEST_FOR_FREEZE_ONLY",
                                                        "     True."}));
}

TEST_F(RunControlOnPod, GoWritesThePcBackAndReleasesBkptInTheGoFrame) {
    pod.control[0x080F] = 0x00400010;
    library_state.target_halted = true;
    // GO reads the PC, writes the same value back and then sends the GO frame, three packets in
    // that order.
    bdm::GO();
    ASSERT_EQ(pod.packets.size(), 3u);
    EXPECT_EQ(pod.packets[0].bytes, bytes({0x07, 0x11, 0x29, 0x80, 0, 0, 0x08, 0x0F}));
    EXPECT_EQ(pod.packets[1].bytes, bytes({0x07, 0x14, 0x28, 0x80, 0, 0, 0x08, 0x0F, 0x00, 0x40, 0x00, 0x10}));
    EXPECT_EQ(pod.packets[2].bytes, bytes({0x07, 0x02, 0xFC, 0x0C, 0x00}));
    // After the GO frame the engine no longer considers the target halted.
    EXPECT_FALSE(library_state.target_halted);
}

TEST_F(RunControlOnPod, ResumeSetsCsrBit14ByHandThenGoes) {
    // Answers the exchange packets (0x10) in order with 0xFFFF, 0x0090 and then 0x0021, and
    // std::min repeats 0x0021 for any later exchange; returning false keeps the normal handling.
    pod.intercept = [n = 0](const Bytes &p, FakePod &pod_) mutable {
        if (p[1] != 0x10) return false;
        const uint16_t answers[] = {0xFFFF, 0x0090, 0x0021};  // frame after RDMREG: CSR high, low
        pod_.exchange_response = answers[std::min(n++, 2)];
        return false;
    };
    resume();
    std::vector<Bytes> exchanges;
    for (const auto &p : pod.packets)
        if (p.bytes[1] == 0x10) exchanges.push_back(p.bytes);
    // Six exchanges: the RDMREG word 0x2D80 with its two reply frames, then the WDMREG word 0x2C80
    // with the high and low halves of CSR.
    ASSERT_EQ(exchanges.size(), 6u);
    EXPECT_EQ(exchanges[0], bytes({0x07, 0x10, 0x00, 0x2D, 0x80}));
    EXPECT_EQ(exchanges[3], bytes({0x07, 0x10, 0x00, 0x2C, 0x80}));
    EXPECT_EQ(exchanges[4], bytes({0x07, 0x10, 0x00, 0x00, 0x90}));
    // The low half goes back as 0x0021 | 0x4000 = 0x4021, which sets bit 14, while the high half
    // 0x0090 is unchanged.
    EXPECT_EQ(exchanges[5], bytes({0x07, 0x10, 0x00, 0x40, 0x21}));
    EXPECT_EQ(pod.packets.back().bytes, bytes({0x07, 0x02, 0xFC, 0x0C, 0x00}));
}

TEST_F(RunControlOnPod, SingleStepSetsStepModeGoesWaitsAndRestoresCsr) {
    pod.debug[0] = 0x00910100;  // bits 16 and 8 set by the host
    pod.halted = true;
    // The low three port bits start set, so the check after the step shows the engine drove them
    // low again.
    pod.data_port = 0xFC;
    single_step();
    std::vector<Bytes> csr_writes;
    for (const auto &p : pod.packets)
        if (p.bytes[1] == 0x16) csr_writes.push_back(p.bytes);
    ASSERT_EQ(csr_writes.size(), 2u);
    // The step write adds bit 14 and bits 5 and 4 to the host's value: 0x0100 | 0x4000 | 0x0030 =
    // 0x4130. The second write puts back the original 0x00910100.
    EXPECT_EQ(csr_writes[0], bytes({0x07, 0x16, 0x2C, 0x80, 0x00, 0x91, 0x41, 0x30}));
    EXPECT_EQ(csr_writes[1], bytes({0x07, 0x16, 0x2C, 0x80, 0x00, 0x91, 0x01, 0x00}))
        << "only bits 14 and 4 are cleared after the step";
    EXPECT_EQ(pod.data_port & 0x07, 0) << "BKPT asserted again after the step";
    // The saved-CSR flag is cleared once CSR has been restored.
    EXPECT_FALSE(library_state.step_csr_saved);
    const auto seq = only(pod.events, "packet 07 ");
    // The freeze test right after the GO frame is the wait for the step to finish.
    const auto go = std::find(seq.begin(), seq.end(), "packet 07 02 FC 0C 00");
    ASSERT_NE(go, seq.end());
    EXPECT_EQ(*(go + 1), "packet 07 12") << "the freeze wait follows the GO frame";
}

TEST_F(RunControlOnPod, GoToBackgroundAssertsBkptAndWaitsForTheHalt) {
    pod.halted = true;
    library_state.device_detected = true;
    EXPECT_TRUE(go_to_background());
    const auto ports = only(pod.events, "port 100");
    ASSERT_GE(ports.size(), 1u);
    // The first port write is 0xF8, with bit 2 clear, and bit 2 of the port is still low once the
    // halt has been seen.
    EXPECT_EQ(ports.front(), "port 100 F8");
    EXPECT_EQ(pod.data_port & 0x04, 0);
}

TEST_F(RunControlOnPod, ResetPulsesRepeatOnlyWhenNoDeviceIsForced) {
    struct Case {
        uint32_t forced;
        uint16_t reset_delay;
        std::string head;  // reset pulses (R) and freeze tests (F) before the 500 polls
    };
    // As traced: forced 0 with no delay gives three resets separated by freeze tests, and a reset
    // delay of 3 cuts that to two. Forcing 25 behaves like 0, while forcing 27, or 3 with a delay
    // of 5, gives one reset.
    const Case cases[] = {{0, 0, "RFRFR"}, {0, 3, "RFR"}, {25, 0, "RFRFR"}, {27, 0, "R"}, {3, 5, "R"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.forced);
        pod.events.clear();
        library_state.forced_device = c.forced;
        library_state.reset_delay = c.reset_delay;
        // The fake core never halts, so every case ends with 500 freeze polls.
        bdm::WAIT_4_FREEZE(true);
        const auto seq = reset_and_freeze_sequence(pod.events);
        EXPECT_EQ(seq.substr(0, c.head.size()), c.head);
        EXPECT_EQ(seq.substr(c.head.size()), std::string(500, 'F')) << "then 500 polls of a core that never halts";
    }
}

TEST_F(RunControlOnPod, ResetPulseHoldsBkptThroughReset) {
    // Forcing 27 gives a single reset pulse, as the table above shows, so the first three port
    // writes belong to that pulse.
    library_state.forced_device = 27;
    pod.halted = true;
    bdm::WAIT_4_FREEZE(true);
    const auto ports = only(pod.events, "port 100");
    ASSERT_GE(ports.size(), 3u);
    EXPECT_EQ(ports[0], "port 100 F8");  // BKPT, DSCLK, DSI low
    EXPECT_EQ(ports[1], "port 100 F0");  // RESET too
    EXPECT_EQ(ports[2], "port 100 F8");  // RESET released, BKPT still held
}

TEST_F(RunControlOnPod, ForceBackgroundModeJudgesByTheD0TestAndResetsThePodFirst) {
    // A static counter lets the captureless lambda count pod-interface resets; it is zeroed
    // because a static keeps its value between runs.
    static int resets = 0;
    resets = 0;
    bdm::set_pod_interface_reset([] { ++resets; });
    // A left-over sticky bit and bus error that a successful forced entry clears.
    library_state.csr_sticky_bits = 0x01000000;
    library_state.error_flags = error_bus;
    pod.halted = true;
    // D0 holds a known value that the entry check overwrites and must put back.
    pod.registers[0] = 0xDEADBEEF;
    EXPECT_TRUE(force_background_mode());
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(pod.registers[0], 0xDEADBEEFu) << "D0 put back";
    EXPECT_EQ(library_state.csr_sticky_bits, 0u);
    EXPECT_EQ(library_state.error_flags, 0);

    // Register writes (0x16) are acknowledged but not applied, so the D0 check fails and the
    // forced entry reports failure.
    pod.intercept = [](const Bytes &p, FakePod &pod_) {
        if (p[1] != 0x16) return false;
        pod_.replies.push_back(0);  // register writes are lost
        return true;
    };
    TraceCapture trace;
    EXPECT_FALSE(force_background_mode());
    EXPECT_EQ(trace.count("ERROR  $1F"), 1) << "the first forced entry failed";
    EXPECT_EQ(trace.count("Failed."), 1);
    // Removes the hook so that later tests do not count through it.
    bdm::set_pod_interface_reset(nullptr);
}

TEST_F(RunControlOnPod, TargetStateReportsNotRespondingRunningOrHalted) {
    int32_t state = 0;
    EXPECT_TRUE(get_target_state(&state));
    // State codes: 2 while the core runs, 3 once it is halted and 1 when not ready.
    EXPECT_EQ(state, 2);
    pod.halted = true;
    EXPECT_TRUE(get_target_state(&state));
    EXPECT_EQ(state, 3);
    pod.packets.clear();
    // With error_not_ready set, the state is 1 and no packet goes out.
    library_state.error_flags = error_not_ready;
    EXPECT_TRUE(get_target_state(&state));
    EXPECT_EQ(state, 1);
    EXPECT_TRUE(pod.packets.empty()) << "not ready: the target is not asked";
    library_state.error_flags = 0;
    // With the interface marked as not responding, a null state pointer is accepted and
    // error_interface_lost is raised.
    library_state.interface_responding = 0;
    EXPECT_TRUE(get_target_state(nullptr));
    EXPECT_EQ(library_state.error_flags, error_interface_lost);
}

// ---- Freeze detection through CSR ----

TEST_F(RunControlOnPod, CsrFreezeProbeResumesACoreItHaltedItself) {
    // With this option the freeze test probes CSR, which happens on every fifth call.
    library_state.freeze_by_debug_module = true;
    // CSR reads 0 until BKPT is asserted; then the core halts with BKPT (or HALT) status.
    for (uint32_t status : {csr_bkpt, csr_halt}) {
        SCOPED_TRACE(status);
        library_state.target_halted = false;
        library_state.freeze_poll_count = 0;
        pod.debug[0] = 0;
        // Port bit 2 starts set, so BKPT is not yet asserted.
        pod.data_port = 0xFC;
        pod.intercept = [status](const Bytes &p, FakePod &pod_) {
            // The core halts with the given status only when a debug read (0x13) arrives while
            // port bit 2 is low and CSR is still 0.
            if (p[1] == 0x13 && (pod_.data_port & 0x04) == 0 && pod_.debug[0] == 0) pod_.debug[0] = status;
            return false;
        };
        pod.packets.clear();
        int calls = 0;
        bool halted = false;
        while (calls < 5 && !halted) halted = bdm::TEST_FOR_FREEZE_ONLY(), ++calls;
        EXPECT_EQ(calls, 5) << "the probe runs on every fifth call";
        // HALT status counts as a halt. With BKPT status the probe treats the halt as its own
        // doing and resumes the core, so it reports no halt.
        EXPECT_EQ(halted, status == csr_halt);
        const bool resumed = std::any_of(pod.packets.begin(), pod.packets.end(),
                                         [](const Packet &p) { return p.bytes == bytes({0x07, 0x02, 0xFC, 0x0C, 0x00}); });
        // The GO frame in the packets shows whether the probe resumed the core.
        EXPECT_EQ(resumed, status == csr_bkpt);
    }
}

TEST_F(RunControlOnPod, CsrFreezeProbeGivesUpWithoutADebugModule) {
    library_state.freeze_by_debug_module = true;
    pod.intercept = [](const Bytes &p, FakePod &pod_) {
        // CSR reads are 0 and writes are only acknowledged, so CSR looks absent.
        if (p[1] == 0x13) pod_.replies = {0, 0, 0};  // CSR always reads 0, writes do not stick
        else if (p[1] == 0x16) pod_.replies = {0};
        else return false;
        return true;
    };
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(bdm::TEST_FOR_FREEZE_ONLY());
    std::vector<Bytes> csr_writes;
    for (const auto &p : pod.packets)
        if (p.bytes[1] == 0x16) csr_writes.push_back(p.bytes);
    // On its one probe the engine writes 0x00000300 to CSR and then 0 to undo it; that probe and
    // all the other calls return false.
    ASSERT_EQ(csr_writes.size(), 2u);
    EXPECT_EQ(csr_writes[0], bytes({0x07, 0x16, 0x2C, 0x80, 0, 0, 0x03, 0x00}));
    EXPECT_EQ(csr_writes[1], bytes({0x07, 0x16, 0x2C, 0x80, 0, 0, 0, 0}));
}

// ---- Core detection ----

struct DetectCase {
    const char *name;
    // Placed in CSR from bit 20 upwards, where detection reads the revision.
    uint32_t hrl;
    std::map<uint32_t, uint16_t> words;  // identification words; other addresses fail
    // Part number returned by the V4e read behind MBAR.
    uint32_t v4e_part;
    // Expected device index.
    uint8_t device;
};

TEST_F(RunControlOnPod, DetectsTheDeviceFromRevisionAndPartNumber) {
    const DetectCase cases[] = {
        {"5307", 1, {}, 0, 21},
        {"5407", 2, {}, 0, 24},
        {"5445x", 11, {}, 0, 26},
        {"5441x", 15, {}, 0, 25},
        {"548x", 3, {}, 0x4800C01D, 28},
        {"547x", 3, {}, 0x0801501D, 27},
        {"unknown V4e", 3, {}, 0x0123456, 31},
        {"5208", 9, {{0xFC0A000A, 68 << 6}}, 0, 3},
        {"5329", 9, {{0xFC0A000A, 97 << 6 | 0x3F}}, 0, 22},
        {"5301x", 9, {{0xFC0A000A, 128 << 6}}, 0, 20},
        {"52259", 9, {{0x4011000A, 140 << 6}}, 0, 9},
        {"52235", 9, {{0xFC0A000A, 1 << 6}, {0x4011000A, 74 << 6}}, 0, 8},
        {"5235 on class 0", 0, {{0x4011000A, 47 << 6}}, 0, 11},
        {"5213 not on class 0", 0, {{0x4011000A, 66 << 6}}, 0, 29},
        {"5282", 0, {{0x4011000A, 0x2000}}, 0, 19},
        {"nothing answers", 9, {}, 0, 29},
        {"class 4 part on another revision", 4, {{0x4011000A, 74 << 6}}, 0, 29},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from fresh engine state and a fresh fixture, and TearDown closes it at
        // the end of the loop body.
        reset_engine_state();
        SetUp();
        pod.memory.clear();
        pod.debug[0] = c.hrl << 20;
        // An address faults unless it holds one of the listed words (either of its bytes) or lies
        // in the 4 KiB at 0x20000000.
        pod.bus_error_at = [&c](uint32_t a) {
            const uint32_t word = a & ~1u;
            return !c.words.count(word) && !(a >= 0x20000000 && a < 0x20001000);
        };
        for (const auto &[address, word] : c.words) {
            // Words are stored high byte first: 68 << 6 = 0x1100 puts 0x11 at the address and 0x00
            // after it.
            pod.memory[address] = static_cast<uint8_t>(word >> 8);
            pod.memory[address + 1] = static_cast<uint8_t>(word);
        }
        pod.intercept = [&c](const Bytes &p, FakePod &pod_) {
            // The V4e's part number sits behind MBAR, which the detection moves to 0x20000000.
            if (p[1] == 0x11 && p[2] == 0x19 && p[6] == 0x00 && p[7] == 0x50 && p[4] == 0x20) {
                // The reply is the high word, the low word and a zero status.
                pod_.replies = {static_cast<uint16_t>(c.v4e_part >> 16), static_cast<uint16_t>(c.v4e_part), 0};
                return true;
            }
            return false;
        };
        // Preset MBAR, so that the check below can show the detection restored it.
        pod.control[0x0C0F] = 0xF0000001;
        TraceCapture trace;
        // A flag set beforehand, which must survive the probing untouched.
        library_state.error_flags = 0x40;
        bdm::check_coldfire_core_version();
        EXPECT_EQ(library_state.device_index, c.device);
        EXPECT_TRUE(library_state.device_detected);
        EXPECT_EQ(library_state.error_flags, 0x40) << "probing failures are not the host's";
        EXPECT_EQ(pod.control[0x0C0F], 0xF0000001u) << "MBAR restored";
        // The detected device's name is announced exactly once.
        EXPECT_EQ(trace.count(std::string("Auto-detected device is ") + std::string(bdm::device_name(c.device)) + "."), 1);
        TearDown();
    }
}

TEST_F(RunControlOnPod, ForcedDeviceWinsAndDetectionRunsOncePerForcedEntry) {
    library_state.forced_device = 0x0117;  // the low byte counts
    // CSR bits 20 and up give 9 here (0x00900000 >> 20), which the engine maps to class 4;
    // 0x00B00000 gives 11 and class 5.
    pod.debug[0] = 0x00900000;
    TraceCapture trace;
    bdm::check_coldfire_core_version();
    EXPECT_EQ(library_state.device_index, 0x17);
    EXPECT_EQ(library_state.debug_revision_class, 4);
    EXPECT_EQ(trace.count("Forcing device to 537x_L."), 1);
    pod.packets.clear();
    pod.debug[0] = 0x00B00000;
    bdm::check_coldfire_core_version();
    EXPECT_EQ(library_state.debug_revision_class, 5) << "CSR is still read";
    // The second call sends only the CSR read.
    EXPECT_EQ(pod.packets.size(), 1u) << "but the device is not looked for again";
}

TEST_F(RunControlOnPod, SetUpAfterDetectionSetsTheClockBitsOfSomeDevices) {
    pod.debug[0] = 0x00900000;
    // The 0xFC0A000A identification read faults, so the word at 0x4011000A decides the device.
    pod.bus_error_at = [](uint32_t a) { return a >= 0xFC000000; };
    // 66 << 6 = 0x1080, stored high byte first.
    pod.memory[0x4011000A] = static_cast<uint8_t>((66 << 6) >> 8);
    pod.memory[0x4011000B] = static_cast<uint8_t>(66 << 6);
    // The byte starts at 0x30; with setup after detection it becomes 0x3F, and with the option off
    // it stays 0x30.
    pod.memory[0x40100051] = 0x30;
    bdm::check_coldfire_core_version();
    EXPECT_EQ(library_state.device_index, 4);
    EXPECT_EQ(pod.peek(0x40100051), 0x3F);

    reset_engine_state();
    SetUp();
    library_state.setup_after_detect = false;
    pod.memory[0x40100051] = 0x30;
    bdm::check_coldfire_core_version();
    EXPECT_EQ(pod.peek(0x40100051), 0x30);
}

TEST_F(RunControlOnPod, RevisionZeroCoresGetBit5AtC8BehindMbar) {
    pod.debug[0] = 0;
    // Only addresses at 0x20000000 and up answer, so no identification word is found.
    pod.bus_error_at = [](uint32_t a) { return a < 0x20000000; };
    // Zeroed longword at offset 0xC8 of MBAR's detection address.
    pod.memory[0x200000C8] = pod.memory[0x200000C9] = pod.memory[0x200000CA] = pod.memory[0x200000CB] = 0;
    pod.control[0x0C0F] = 0x10000001;
    bdm::check_coldfire_core_version();
    // 0x20 is bit 5, written at 0x200000C8, and MBAR is then put back to 0x10000001.
    EXPECT_EQ(pod.peek(0x200000C8, 4), 0x20u);
    EXPECT_EQ(pod.control[0x0C0F], 0x10000001u);
}

}  // namespace
