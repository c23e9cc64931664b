// The word exchange, raw frames, the forced acknowledge and JTAG on the pod path, packet by packet.
#include "engine_fixture.h"

#include "bdm/exchange.h"
#include "bdm/jtag.h"

#include <cfbdm/cfbdm.h>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

using ExchangeOnPod = PodPathTest;

// Each call sends one short-wait packet: 0x07, command 0x10, then 0xFF or 0x00 for the boolean
// argument, then the word high byte first, so 0x1980 goes out as 0x19, 0x80. A false return means
// the exchange succeeded, and the pod's response 0xABCD is left in data_from_cpu.
TEST_F(ExchangeOnPod, SendsTheFlagAndWordAndReadsTheResponseAcrossTwoReplyWords) {
    pod.exchange_response = 0xABCD;
    EXPECT_FALSE(bdm::exchange_bdm_word(0x1980, true));
    EXPECT_FALSE(bdm::exchange_bdm_word(0x0000, false));
    ASSERT_EQ(pod.packets.size(), 2u);
    EXPECT_EQ(pod.packets[0].bytes, bytes({0x07, 0x10, 0xFF, 0x19, 0x80}));
    EXPECT_EQ(pod.packets[1].bytes, bytes({0x07, 0x10, 0x00, 0x00, 0x00}));
    EXPECT_FALSE(pod.packets[0].long_wait);
    EXPECT_EQ(library_state.data_from_cpu, 0xABCDu);
}

// Status bits map one by one: 0x01 gives not-ready ($18), 0x02 gives bus error ($19), 0x08 gives
// illegal command ($1B), and 0x04 only sets illegal_command_seen. For 0x0B (0x08|0x02|0x01), all
// three codes are traced, in the order $1B, $18, $19.
TEST_F(ExchangeOnPod, StatusByteMapsToErrorCodes) {
    struct Case {
        uint8_t status;
        uint8_t flags;
        bool illegal;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {0x00, 0, false, {}},
        {0x01, error_not_ready, false, {"ERROR  $18"}},
        {0x02, error_bus, false, {"ERROR  $19"}},
        {0x04, 0, true, {}},  // illegal command that cleared: failure, but no code
        {0x08, error_illegal_command, true, {"ERROR  $1B"}},
        {0x0B, error_illegal_command | error_not_ready | error_bus, true, {"ERROR  $1B", "ERROR  $18", "ERROR  $19"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int{c.status});
        library_state.error_flags = 0;
        // The flag is preset to the opposite of its expected value, so each case proves that the
        // exchange writes it rather than leaving it alone.
        library_state.illegal_command_seen = !c.illegal;
        pod.exchange_status = c.status;
        TraceCapture trace;
        // The call reports failure for any nonzero status, including 0x04, which sets no error
        // flag and traces no code.
        EXPECT_EQ(bdm::exchange_bdm_word(0x2D80, false), c.status != 0);
        EXPECT_EQ(library_state.error_flags, c.flags);
        EXPECT_EQ(library_state.illegal_command_seen, c.illegal);
        EXPECT_EQ(trace.plain(), c.errors);
    }
}

// A raw frame uses command 0x02 and carries its drive byte ahead of the word. SWAP passes 0xFC,
// and force_ta sends 0xF8 with the word 0x0002.
TEST_F(ExchangeOnPod, RawFrameCarriesTheDriveBitsAndTracesEveryFrame) {
    pod.exchange_response = 0x0001;
    pod.exchange_status = 1;
    TraceCapture trace;
    bdm::SWAP(0x0C00, 0xFC, 0xFE);
    force_ta();
    ASSERT_EQ(pod.packets.size(), 2u);
    EXPECT_EQ(pod.packets[0].bytes, bytes({0x07, 0x02, 0xFC, 0x0C, 0x00}));
    EXPECT_EQ(pod.packets[1].bytes, bytes({0x07, 0x02, 0xF8, 0x00, 0x02}));
    // A status of 1 lands in status_bit and shows as S=1 in both traced frames, but it does not
    // raise error_flags as it would after a word exchange.
    EXPECT_EQ(library_state.status_bit, 1);
    EXPECT_EQ(trace.plain(), (std::vector<std::string>{"SWAP($0C00) = $0001   S=1", "SWAP($0002) = $0001   S=1"}));
    EXPECT_EQ(library_state.error_flags, 0) << "a raw frame is never classified";
}

TEST_F(ExchangeOnPod, DataXchngExportAnswersTrueOnFailureWithTheResponseKept) {
    pod.exchange_response = 0x1234;
    // The export returns false on success, and the response 0x1234 can be read back through
    // data_from_cpu_value.
    EXPECT_FALSE(data_xchng(0x0000, 0));
    EXPECT_EQ(data_from_cpu_value(), 0x1234u);
    pod.exchange_status = 0x02;
    // A status of 0x02 makes the export return true, and the argument 1 becomes the 0xFF flag byte
    // in the packet.
    EXPECT_TRUE(data_xchng(0x0000, 1));
    EXPECT_EQ(pod.packets.back().bytes, bytes({0x07, 0x10, 0xFF, 0x00, 0x00}));
}

// Starting from 0xFB, bit 6 (0x40) is cleared to give 0xBB and then set again to give 0xFB, so the
// port sees exactly two writes.
TEST_F(ExchangeOnPod, ForcedAcknowledgePulsesBitSixOfTheEmulatedDataPort) {
    pod.data_port = 0xFB;
    TraceCapture trace;
    do_dsack();
    EXPECT_EQ(pod.events, (std::vector<std::string>{"port 100 BB", "port 100 FB"}));
    EXPECT_EQ(trace.plain(), std::vector<std::string>{"DO_DSACK"});
}

TEST_F(ExchangeOnPod, FirstForcedEntryFailureOnlyTraces) {
    TraceCapture trace;
    // A single forced-entry report traces code $1F and leaves error_flags at zero.
    bdm::report_bdm_error(bdm::bdm_forced_entry_failed);
    EXPECT_EQ(library_state.error_flags, 0);
    EXPECT_EQ(trace.plain(), std::vector<std::string>{"ERROR  $1F"});
}

// The pod's status word carries the status byte in its high half: 0x0400 acts like status 0x04,
// and 0x0B00 acts like 0x0B.
TEST_F(ExchangeOnPod, PodStatusWordMapsLikeTheStatusByte) {
    bdm::apply_pod_status(0x0400);
    EXPECT_TRUE(library_state.illegal_command_seen);
    EXPECT_EQ(library_state.error_flags, 0);
    bdm::apply_pod_status(0x0B00);
    EXPECT_EQ(library_state.error_flags, error_illegal_command | error_not_ready | error_bus);
}

// ---- JTAG ----

TEST_F(ExchangeOnPod, JtagExchangeSendsCountTdiTmsAndKeepsTdo) {
    // XOR of the three arguments lets one result word show that tms, tdi and count all reached the
    // pod.
    pod.jtag = [](uint16_t tms, uint16_t tdi, uint8_t count) {
        return static_cast<uint16_t>(tms ^ tdi ^ count);
    };
    TraceCapture trace;
    jtag_data_xchng16(0x1234, 0xABCD, 16);
    // The packet layout is 0x07, 0x32, the count 16, then 0xABCD, then 0x1234, each high byte
    // first.
    EXPECT_EQ(pod.packets.at(0).bytes, bytes({0x07, 0x32, 0x10, 0xAB, 0xCD, 0x12, 0x34}));
    EXPECT_EQ(library_state.data_from_cpu, (0x1234u ^ 0xABCDu ^ 16u));
    // 0x1234 ^ 0xABCD is 0xB9F9, and XOR with 0x10 gives the traced 0xB9E9.
    EXPECT_EQ(trace.lines(), (std::vector<std::string>{"COLDF_JTAG: JTAG_DATA_XCHNG16($1234,$ABCD,$10)",
                                                        "     RESULT = $B9E9"}));
}

// 0x0B goes out in one 0x32 packet with a shift count of 11. 16 is refused with a trace and sends
// nothing, so the packet count stays at 1.
TEST_F(ExchangeOnPod, JtagInstructionWalksTheIrPathAndRejectsWideInstructions) {
    TraceCapture trace;
    send_jtagc_inst(0x0B);
    EXPECT_EQ(pod.packets.at(0).bytes, bytes({0x07, 0x32, 11, 0x01, 0x60, 0x03, 0x06}));
    send_jtagc_inst(16);
    EXPECT_EQ(pod.packets.size(), 1u);
    EXPECT_EQ(trace.count("ERROR - Invalid register"), 1);
    EXPECT_EQ(trace.plain().at(0), "PPCIO_P: SEND_JTAGC_INST $0B");
}

TEST_F(ExchangeOnPod, Jtag32BitReadTakesLowThenHighHalf) {
    int call = 0;
    pod.jtag = [&](uint16_t, uint16_t, uint8_t) {
        // Replies come back in order. The second and third packets return the low half 0x5678 and
        // then the high half 0x1234, while the 0xFFFF replies to the first and last packets are
        // not used.
        const uint16_t halves[] = {0xFFFF, 0x5678, 0x1234, 0xFFFF};
        return halves[call++];
    };
    EXPECT_EQ(jtag_receive_32_data(), 0x12345678u);
    ASSERT_EQ(pod.packets.size(), 4u);
    // The first and last packets shift 4 bits, and the middle two shift 16 bits each, differing
    // only in their final word, 0x0000 versus 0x8000.
    const Bytes expected[] = {bytes({0x07, 0x32, 4, 0, 0, 0x00, 0x02}), bytes({0x07, 0x32, 16, 0, 0, 0x00, 0x00}),
                              bytes({0x07, 0x32, 16, 0, 0, 0x80, 0x00}), bytes({0x07, 0x32, 4, 0, 0, 0x00, 0x01})};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pod.packets[static_cast<std::size_t>(i)].bytes, expected[i]);
}

TEST_F(ExchangeOnPod, JtagNeedsAUsbPod) {
    // For transport kinds 0 and 2, no packet goes out at all.
    for (uint8_t kind : {uint8_t{0}, uint8_t{2}}) {
        library_state.transport_kind = kind;
        library_state.data_from_cpu = 0x0000BEEF;
        // With no pod exchange, the 32-bit read returns the low word of data_from_cpu in both
        // halves: 0xBEEF becomes 0xBEEFBEEF.
        EXPECT_EQ(jtag_receive_32_data(), 0xBEEFBEEFu);
        jtag_data_xchng16(1, 2, 3);
    }
    EXPECT_TRUE(pod.packets.empty());
}

}  // namespace
