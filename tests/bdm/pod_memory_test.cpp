// Memory access on the pod path: the packets of single accesses, block-read chunks and their reply
// layouts, block-write sub-blocks, and the open-source pod's block calls and write pacing.
#include "engine_fixture.h"

#include "bdm/memory.h"

#include <cfbdm/cfbdm.h>

#include <numeric>

using namespace cfbdm;
using namespace cfbdm::test;

namespace {

using MemoryOnPod = PodPathTest;

// Splits an address into four bytes, high byte first, so 0x20001234 becomes 0x20, 0x00, 0x12,
// 0x34, matching the order used in the packets.
Bytes address_bytes(uint32_t a) {
    return bytes({static_cast<int>(a >> 24), static_cast<int>(a >> 16 & 0xFF), static_cast<int>(a >> 8 & 0xFF),
                  static_cast<int>(a & 0xFF)});
}
// Takes the first part by value, so the caller's Bytes is left untouched while the appended copy
// is returned.
Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each single read is one packet: 0x07, 0x11, a command word that selects the width (0x1980 long,
// 0x1940 word, 0x1900 byte), then the address. The traced result is printed with as many hex
// digits as the width.
TEST_F(MemoryOnPod, SingleReadsSendCommandWordAndAddressAndTakeTheirReplyWord) {
    struct Case {
        std::function<uint32_t(uint32_t)> read;
        Bytes command;
        uint32_t expected;
        std::string entry, result;
    };
    const uint32_t a = 0x20001234;
    const Case cases[] = {
        {[](uint32_t x) { return read_data_long(x); }, bytes({0x19, 0x80}), pod.peek(a, 4),
         "read_data_long(20001234) = ", fmt::format("Result = ${:08X}", pod.peek(a, 4))},
        {[](uint32_t x) { return read_data_word(x); }, bytes({0x19, 0x40}), pod.peek(a, 2),
         "read_data_word(20001234) = ", fmt::format("Result = ${:04X}", pod.peek(a, 2))},
        {[](uint32_t x) { return read_data_byte(x); }, bytes({0x19, 0x00}), pod.peek(a, 1),
         "read_data_byte(20001234)", fmt::format("Result = ${:02X}", pod.peek(a, 1))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        // Packets are cleared for each case, so the size check below counts only that case's read.
        pod.packets.clear();
        TraceCapture trace;
        EXPECT_EQ(c.read(a), c.expected);
        EXPECT_EQ(library_state.data_from_cpu, c.expected);
        EXPECT_FALSE(buss_error_value());
        ASSERT_EQ(pod.packets.size(), 1u);
        EXPECT_EQ(pod.packets[0].bytes, concat(concat(bytes({0x07, 0x11}), c.command), address_bytes(a)));
        EXPECT_EQ(trace.lines(), (std::vector<std::string>{c.entry, "     " + c.result}));
        EXPECT_EQ(pod.unanswered_reads, 0);
    }
}

// A failed read returns 0 and overwrites the stale 0x5555 in data_from_cpu. It also sets
// buss_error and error_bus and traces BERR. once.
TEST_F(MemoryOnPod, FailedReadReturnsZeroAndReportsABusError) {
    pod.bus_error_at = [](uint32_t a) { return a == 0x4000; };
    library_state.data_from_cpu = 0x5555;
    TraceCapture trace;
    EXPECT_EQ(read_data_word(0x4000), 0);
    EXPECT_EQ(library_state.data_from_cpu, 0u);
    EXPECT_TRUE(buss_error_value());
    EXPECT_EQ(library_state.error_flags, error_bus);
    EXPECT_EQ(trace.count("BERR."), 1);
    // The next good read clears buss_error again, so the flag always describes the latest access.
    EXPECT_EQ(read_data_long(0x3000), pod.peek(0x3000, 4));
    EXPECT_FALSE(buss_error_value()) << "every access sets buss_error afresh";
}

// Long writes use command 0x14, while word and byte writes use 0x15. Each packet carries the
// width's command word, the address and the value. A byte value still fills a two-byte field, so
// 0x77 goes out as 0x00, 0x77.
TEST_F(MemoryOnPod, SingleWritesSendCommandAddressAndValue) {
    TraceCapture trace;
    write_data_long(0x1000, 0x11223344);
    write_data_word(0x1004, 0x5566);
    write_data_byte(0x1006, 0x77);
    ASSERT_EQ(pod.packets.size(), 3u);
    EXPECT_EQ(pod.packets[0].bytes, bytes({0x07, 0x14, 0x18, 0x80, 0, 0, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(pod.packets[1].bytes, bytes({0x07, 0x15, 0x18, 0x40, 0, 0, 0x10, 0x04, 0x55, 0x66}));
    EXPECT_EQ(pod.packets[2].bytes, bytes({0x07, 0x15, 0x18, 0x00, 0, 0, 0x10, 0x06, 0x00, 0x77}));
    EXPECT_EQ(pod.peek(0x1000, 4), 0x11223344u);
    EXPECT_EQ(trace.plain(), (std::vector<std::string>{"write_data_long(00001000) = 11223344 ",
                                                        "write_data_word(00001004) = 5566 ",
                                                        "write_data_byte(00001006) = 77 "}));
    // The trace has captured the three good writes, which traced no BERR., so the single count
    // comes from this failing write alone.
    pod.bus_error_at = [](uint32_t) { return true; };
    write_data_long(0x1000, 0);
    EXPECT_TRUE(buss_error_value());
    EXPECT_EQ(trace.count("BERR."), 1);
}

// ---- Block reads ----

struct ChunkCase {
    // Element width of the read in bytes: 4, 2 or 1.
    uint32_t size;
    // Command byte of the block-read packet for that width.
    uint8_t code;
    // Most bytes a single read packet may ask for.
    uint32_t chunk;
};

TEST_F(MemoryOnPod, BlockReadsAreCutToThePayloadAndCopiedOut) {
    // With 2000 bytes, longs take 796+796+408 (3 packets), words take 596×3+212 (4 packets) and
    // bytes take 597×3+209 (4 packets). Each packet is 0x07, the code, the address, then a 16-bit
    // byte count, high byte first.
    const ChunkCase cases[] = {{4, 0x17, 796}, {2, 0x1A, 596}, {1, 0x1B, 597}};
    const uint32_t address = 0x10000, count = 2000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        pod.packets.clear();
        std::vector<uint8_t> data(count), errors(count, 0xEE);
        ASSERT_TRUE(get_data_block(address, count, c.size, data.data(), errors.data()));
        uint32_t at = address;
        for (const auto &packet : pod.packets) {
            // The last packet asks only for what is left. For longs, the third packet starts at
            // 0x10000+1592 and carries 408 bytes.
            const uint32_t n = std::min(c.chunk, address + count - at);
            EXPECT_EQ(packet.bytes, concat(concat(bytes({0x07, c.code}), address_bytes(at)),
                                           bytes({static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)})));
            // Every block-read packet uses the long wait, unlike the single exchanges.
            EXPECT_TRUE(packet.long_wait);
            at += n;
        }
        EXPECT_EQ(at, address + count);
        // Ceiling division: (2000+795)/796 is 3.
        EXPECT_EQ(pod.packets.size(), (count + c.chunk - 1) / c.chunk);
        for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(data[i], pod.peek(address + i)) << i;
        EXPECT_EQ(errors, std::vector<uint8_t>(count, 0));
        EXPECT_TRUE(pod.replies.empty()) << "every reply word consumed";
        EXPECT_EQ(pod.unanswered_reads, 0);
    }
}

// Three bytes from 0x1001 as longs need one whole long from 0x1000, so the packet asks for 4
// bytes. Only bytes 1 to 3 are copied, and the 0xAA guards on both sides must survive.
TEST_F(MemoryOnPod, UnalignedBlockReadsWholeElementsAndCopiesOnlyTheAskedBytes) {
    std::vector<uint8_t> data(5, 0xAA);
    ASSERT_TRUE(get_data_block(0x1001, 3, 4, data.data() + 1, nullptr));
    ASSERT_EQ(pod.packets.size(), 1u);
    EXPECT_EQ(pod.packets[0].bytes, bytes({0x07, 0x17, 0, 0, 0x10, 0x00, 0, 4}));
    EXPECT_EQ(data, bytes({0xAA, pod.peek(0x1001), pod.peek(0x1002), pod.peek(0x1003), 0xAA}));

    pod.packets.clear();
    // Bytes 0x2003 to 0x2006 as words span 0x2002 to 0x2007, so the read starts at 0x2002 and asks
    // for 6 bytes.
    ASSERT_TRUE(get_data_block(0x2003, 4, 2, data.data(), nullptr));
    EXPECT_EQ(pod.packets.at(0).bytes, bytes({0x07, 0x1A, 0, 0, 0x20, 0x02, 0, 6}));
    EXPECT_EQ(data[0], pod.peek(0x2003));
    EXPECT_EQ(data[3], pod.peek(0x2006));
}

// A fault at 0x3006 and 0x3007 fails the whole long at 0x3004, so 4 error bytes are set. For word
// and byte reads, only the two faulting bytes are marked. Error bytes become 0x02 or 0x00,
// replacing the 0xEE preset. The read goes on to the end, and buss_error reflects only the last
// element.
TEST_F(MemoryOnPod, FailedElementsShowInErrorBytesAndTheReadGoesOn) {
    pod.bus_error_at = [](uint32_t a) { return a >= 0x3006 && a < 0x3008; };
    for (uint32_t size : {4u, 2u, 1u}) {
        SCOPED_TRACE(size);
        library_state.error_flags = 0;
        std::vector<uint8_t> data(12), errors(12, 0xEE);
        ASSERT_TRUE(get_data_block(0x3000, 12, size, data.data(), errors.data()));
        for (uint32_t i = 0; i < 12; ++i) {
            const uint32_t a = 0x3000 + i;
            const bool failed = size == 4 ? (a >= 0x3004 && a < 0x3008) : (a >= 0x3006 && a < 0x3008);
            EXPECT_EQ(errors[i], failed ? 0x02 : 0x00) << i;
            if (!failed) {
                EXPECT_EQ(data[i], pod.peek(a)) << i;
            }
        }
        EXPECT_EQ(library_state.error_flags, error_bus);
        EXPECT_FALSE(buss_error_value()) << "the last element read well";
    }
}

// Size 3 is refused with an invalid-type trace. A null data buffer is refused by both the block
// call and the byte-block export, giving two traces. A count of 0 succeeds. None of these sends a
// packet.
TEST_F(MemoryOnPod, BadSizeOrMissingBufferReadsNothing) {
    uint8_t data[4];
    TraceCapture trace;
    EXPECT_FALSE(get_data_block(0, 4, 3, data, nullptr));
    EXPECT_FALSE(get_data_block(0, 4, 4, nullptr, nullptr));
    get_data_byte_block(0, 4, nullptr);
    EXPECT_TRUE(get_data_block(0, 0, 4, data, nullptr));
    EXPECT_TRUE(pod.packets.empty());
    EXPECT_EQ(trace.count("ERROR - Invalid Read Type!"), 1);
    EXPECT_EQ(trace.count("ERROR - BUFFER_PTR IS NIL!"), 2);
}

TEST_F(MemoryOnPod, ByteBlockExportsReadWithLongs) {
    std::vector<uint8_t> data(6), errors(6, 0xEE);
    TraceCapture trace;
    // Six bytes from 0x5001 are read as longs from 0x5000, so the packet asks for 8 bytes,
    // covering 0x5000 to 0x5007.
    get_data_byte_block_with_errors(0x5001, 6, data.data(), errors.data());
    EXPECT_EQ(pod.packets.at(0).bytes, bytes({0x07, 0x17, 0, 0, 0x50, 0x00, 0, 8}));
    EXPECT_EQ(errors, std::vector<uint8_t>(6, 0));
    EXPECT_EQ(data[5], pod.peek(0x5006));
    EXPECT_EQ(trace.plain().at(0), "GET_DATA_BYTE_BLOCK_WITH_ERRORS($00005001,$06)");
    // The export traces its own entry and then forwards to GET_DATA_BLOCK with size 4.
    EXPECT_EQ(trace.plain().at(1).rfind("PPCIO_P: GET_DATA_BLOCK($00005001,$00000006,$00000004,$", 0), 0u);
}

// The open-source pod reads through its library in 1200-byte calls, with a width of 16 bits for
// size 2. 3000 bytes become 1200, 1200 and 600, and no pod packets are sent.
TEST_F(MemoryOnPod, OpenSourcePodReadsWholeChunksThroughItsLibrary) {
    use_osbdm();
    pod.bus_error_at = [](uint32_t a) { return a == 0x1100; };
    std::vector<uint8_t> data(3000), errors(3000);
    ASSERT_TRUE(get_data_block(0x1000, 3000, 2, data.data(), errors.data()));
    ASSERT_EQ(pod.osbdm_reads.size(), 3u);
    EXPECT_EQ(pod.osbdm_reads[0].length, 1200u);
    EXPECT_EQ(pod.osbdm_reads[0].width, 16);
    EXPECT_EQ(pod.osbdm_reads[2].address, 0x1000u + 2400);
    EXPECT_EQ(pod.osbdm_reads[2].length, 600u);
    EXPECT_TRUE(pod.packets.empty());
    // A failure at 0x1100 lies in the first call, so all 1200 bytes from 0x1000 are marked, while
    // the second call's bytes stay at 0x00.
    EXPECT_EQ(errors[0], 0x02) << "the failing chunk marks all its bytes";
    EXPECT_EQ(errors[1199], 0x02);
    EXPECT_EQ(errors[1200], 0x00);
    EXPECT_EQ(library_state.error_flags, error_bus);
}

// ---- Block writes ----

std::vector<uint8_t> ramp(std::size_t n) {
    // Values start at 1, so a buffer of all zeros can never pass as written data. The uint8_t
    // values wrap after 255.
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), uint8_t{1});
    return v;
}

// Seven bytes at 0x2001 go out as a byte write at 0x2001 (field 0,1), then a word at 0x2002 (2,3),
// then one long sub-block. The sub-block is 0x07, 0x19, a 16-bit count of 4, the address 0x2004,
// then bytes 4 to 7, sent with the long wait.
TEST_F(MemoryOnPod, LongBlockWriteAlignsWithSingleWritesThenSendsSubBlocks) {
    const auto data = ramp(7);
    put_data_byte_block(0x2001, 7, data.data());
    ASSERT_EQ(pod.packets.size(), 3u);
    EXPECT_EQ(pod.packets[0].bytes, bytes({0x07, 0x15, 0x18, 0x00, 0, 0, 0x20, 0x01, 0, 1}));
    EXPECT_EQ(pod.packets[1].bytes, bytes({0x07, 0x15, 0x18, 0x40, 0, 0, 0x20, 0x02, 2, 3}));
    EXPECT_EQ(pod.packets[2].bytes, bytes({0x07, 0x19, 0, 4, 0, 0, 0x20, 0x04, 4, 5, 6, 7}));
    EXPECT_TRUE(pod.packets[2].long_wait);
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(pod.peek(0x2001 + i), data[i]);
}

// Sub-blocks hold 1192 data bytes plus 8 header bytes, giving exactly the 1200-byte limit. For
// bytes, 2400 is 1192+1192+16, which is three packets.
TEST_F(MemoryOnPod, BlockWriteSubBlocksFitThePayloadAndTailsUseSingleWrites) {
    struct Case {
        uint32_t size, count;
        uint8_t code;
        uint32_t sub;
        std::size_t packets;
    };
    const Case cases[] = {{4, 3003, 0x19, 1192, 5}, {2, 2401, 0x1F, 1192, 4}, {1, 2400, 0x1E, 1192, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        pod.packets.clear();
        pod.memory.clear();
        const auto data = ramp(c.count);
        ASSERT_TRUE(put_data_block(0x8000, c.count, c.size, data.data()));
        ASSERT_EQ(pod.packets.size(), c.packets);
        EXPECT_EQ(pod.packets[0].bytes[1], c.code);
        EXPECT_EQ(pod.packets[0].bytes.size(), 8u + c.sub);
        // Bytes 2 and 3 of the first packet hold the sub-block's byte count, high byte first: 1192
        // is 0x04A8.
        EXPECT_EQ((pod.packets[0].bytes[2] << 8) | pod.packets[0].bytes[3], static_cast<int>(c.sub));
        for (uint32_t i = 0; i < c.count; ++i) ASSERT_EQ(pod.peek(0x8000 + i), data[i]) << i;
        for (const auto &p : pod.packets) EXPECT_LE(p.bytes.size(), 1200u);
    }
}

// 5000 bytes of longs are planned as four 1192-byte sub-blocks and a last one of 232 (0xE8) at
// 0x8000+4768 = 0x92A0. The fault at 0x8000+1202 is in the second sub-block, so that one fails.
// Each of the three sub-blocks that are never sent still traces its own $19.
TEST_F(MemoryOnPod, FailedSubBlockStopsTheWriteAndEveryRemainingOneIsReported) {
    pod.bus_error_at = [](uint32_t a) { return a == 0x8000 + 1192 + 10; };
    const auto data = ramp(5000);
    TraceCapture trace;
    EXPECT_FALSE(put_data_block(0x8000, 5000, 4, data.data()));
    EXPECT_EQ(pod.packets.size(), 2u) << "nothing is sent after the failed sub-block";
    EXPECT_EQ(trace.count("SUB_BLOCK($00008000,$000004A8)"), 1);
    EXPECT_EQ(trace.count("SUB_BLOCK($000092A0,$000000E8)"), 1);
    EXPECT_EQ(trace.count("ERROR  $19"), 1 + 3) << "the failed one and the three not sent";
    EXPECT_EQ(trace.count("Done."), 1);
    // The last byte still holds the fake's initial pattern, which shows that nothing past the
    // failure was written.
    EXPECT_EQ(pod.peek(0x8000 + 4999), FakePod::pattern(0x8000 + 4999));
}

TEST_F(MemoryOnPod, ShortAndOddBlockWrites) {
    const auto data = ramp(3);
    TraceCapture trace;
    // Fewer than 4 bytes are written as single bytes, so 2 bytes at 0x100 become two byte writes,
    // the second carrying 2 at 0x101.
    put_data_byte_block(0x100, 2, data.data());
    EXPECT_EQ(pod.packets.size(), 2u);
    EXPECT_EQ(pod.packets[1].bytes, bytes({0x07, 0x15, 0x18, 0x00, 0, 0, 0x01, 0x01, 0, 2}));
    EXPECT_EQ(trace.count("NUM_BYTES < 4, writing as individual bytes and exiting"), 1);

    pod.packets.clear();
    put_data_byte_block(0x100, 0, data.data());
    EXPECT_TRUE(pod.packets.empty());
    EXPECT_EQ(trace.count("0 bytes passed - exiting."), 1);
    // A count of 0x80000000 is treated as negative. It writes nothing, traces the zero-byte
    // message and still returns success.
    EXPECT_TRUE(put_data_block(0x100, 0x80000000u, 1, data.data())) << "a negative count writes nothing";
    EXPECT_EQ(trace.count("0 bytes passed - exiting."), 2);
    // Size 3 is refused, and no packet goes out.
    EXPECT_FALSE(put_data_block(0x100, 4, 3, data.data()));
    EXPECT_TRUE(pod.packets.empty());
}

// Both writes start at the odd address 0x101, so the first packet is a single byte write. When
// that write fails, the block call returns false at once.
TEST_F(MemoryOnPod, BlockWriteStopsAtTheFirstFailedSingleWrite) {
    pod.bus_error_at = [](uint32_t a) { return a == 0x101; };
    const auto data = ramp(8);
    EXPECT_FALSE(put_data_block(0x101, 3, 4, data.data()));
    EXPECT_EQ(pod.packets.size(), 1u) << "the later bytes would hide the failure";
    pod.packets.clear();
    EXPECT_FALSE(put_data_block(0x101, 8, 2, data.data()));
    EXPECT_EQ(pod.packets.size(), 1u);
}

// A null buffer fails the block call, and the byte-block export sets buss_error. Neither sends a
// packet.
TEST_F(MemoryOnPod, MissingWriteBufferFailsWithoutTouchingTheTarget) {
    EXPECT_FALSE(put_data_block(0x100, 16, 4, nullptr));
    put_data_byte_block(0x100, 16, nullptr);
    EXPECT_TRUE(buss_error_value());
    EXPECT_TRUE(pod.packets.empty());
}

TEST_F(MemoryOnPod, OpenSourcePodWritesWholeElementsThroughItsLibrary) {
    use_osbdm();
    const auto data = ramp(100);
    ASSERT_TRUE(put_data_block(0x1002, 100, 4, data.data()));
    // A word to reach alignment, 96 bytes of longs in one call, the last two bytes as a word.
    ASSERT_EQ(pod.osbdm_writes.size(), 1u);
    // 100 bytes from 0x1002: a word packet to reach 0x1004, 96 bytes of longs in one library call,
    // then the last word at 0x1064 as a pod packet. That makes two pod packets in all.
    EXPECT_EQ(pod.osbdm_writes[0].address, 0x1004u);
    EXPECT_EQ(pod.osbdm_writes[0].length, 96u);
    EXPECT_EQ(pod.osbdm_writes[0].width, 32);
    EXPECT_EQ(pod.packets.size(), 2u);
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(pod.peek(0x1002 + i), data[i]);

    pod.bus_error_at = [](uint32_t a) { return a == 0x2000; };
    // A byte write failing through the pod's library still returns false and raises error_bus.
    EXPECT_FALSE(put_data_block(0x2000, 8, 1, data.data()));
    EXPECT_EQ(library_state.error_flags & error_bus, error_bus);
}

TEST(OsbdmWritePacing, WaitsForTheTimeTheBytesWouldTakeAt10240PerSecond) {
    // The first argument is a byte count and the second is elapsed microseconds. 17 bytes at 10240
    // per second take 1660 µs, so 1660 - 1000 leaves 660. 10240 bytes take 1,000,000 µs, so half
    // of that time is still owed.
    EXPECT_EQ(bdm::osbdm_pacing_wait(17, 1000), 660u);
    EXPECT_EQ(bdm::osbdm_pacing_wait(10240, 500'000), 500'000u);
    EXPECT_EQ(bdm::osbdm_pacing_wait(10240, 1'000'000), 0u) << "already at the rate";
    EXPECT_EQ(bdm::osbdm_pacing_wait(10240, 0), 0u);
    EXPECT_EQ(bdm::osbdm_pacing_wait(100'000'000, 50'000'000), 0u) << "a clock that jumped";
}

TEST_F(MemoryOnPod, PacingAppliesToSuccessfulWritesToTheOpenSourcePodOnly) {
    const auto data = ramp(2048);
    // The pacing object is created before the write, and finish(count) returns the wait still owed
    // for count bytes.
    const auto paced_wait = [&](uint32_t count) {
        const bdm::OsbdmWritePacing pacing;
        bdm::PUT_DATA_BYTE_BLOCK(0x1000, count, data.data());
        return pacing.finish(count);
    };
    EXPECT_EQ(paced_wait(2048), 0u) << "a USB pod is not paced";
    use_osbdm();
    // 2048/10240 s is 200 ms, far more than the write takes against the fake.
    EXPECT_GT(paced_wait(2048), 0u) << "2048 bytes take 200 ms at 10240 per second";
    EXPECT_EQ(paced_wait(16), 0u) << "16 bytes or fewer are never paced";
    pod.bus_error_at = [](uint32_t) { return true; };
    EXPECT_EQ(paced_wait(2048), 0u) << "a failed write is not paced";
}

}  // namespace
