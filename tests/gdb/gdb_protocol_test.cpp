// The framing of GDB's remote protocol, fed byte by byte as a client (or a broken one) sends it.
#include "packets.h"

#include <gtest/gtest.h>

using namespace cfbdm::gdb;

namespace {

// Feeds one character at a time and keeps only the events other than none, so the result lists
// them in the order the bytes caused them.
std::vector<PacketReader::Event> feed(PacketReader &reader, std::string_view bytes) {
    std::vector<PacketReader::Event> events;
    for (char c : bytes)
        if (auto e = reader.feed(c); e != PacketReader::Event::none) events.push_back(e);
    return events;
}

using E = PacketReader::Event;

}  // namespace

// Each case gets a fresh reader. A checksum is the byte sum modulo 256 in two hex digits: "$g#67"
// passes because 'g' is 0x67, and "$#00" passes because an empty sum is 0.
TEST(PacketReader, EventsOfTheByteStream) {
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<E> events;
        std::string payload;  // of the last packet
    };
    const Case cases[] = {
        {"good packet", "$qSupported#37", {E::packet}, "qSupported"},
        {"upper-case checksum digits", "$m0,4#FD", {E::packet}, "m0,4"},
        {"bad checksum", "$m0,4#fe", {E::bad_checksum}, ""},
        {"checksum not hexadecimal", "$m0,4#zz", {E::bad_checksum}, ""},
        {"acks and interrupt between packets", "+-\x03", {E::ack, E::nack, E::interrupt}, ""},
        {"noise before a packet is skipped", "xyz$g#67", {E::packet}, "g"},
        {"a new start abandons the old packet", "$m0,$g#67", {E::packet}, "g"},
        {"0x03 inside a packet is data", std::string("$\x03#03"), {E::packet}, "\x03"},
        {"empty packet", "$#00", {E::packet}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PacketReader reader;
        EXPECT_EQ(feed(reader, c.bytes), c.events);
        // The payload is checked only when the last event is a packet.
        if (!c.events.empty() && c.events.back() == E::packet) {
            EXPECT_EQ(reader.payload(), c.payload);
        }
    }
}

TEST(PacketReader, OversizedPacketIsDroppedAndTheNextOneRead) {
    // The packet has a correct checksum, so its length is its only fault; `sum & 0xFF` keeps the
    // low byte, and the 3-byte buffer holds two digits and the terminator.
    std::string big(max_packet + 10, 'a');
    unsigned sum = 0;
    for (char c : big) sum += static_cast<unsigned char>(c);
    char checksum[3];
    snprintf(checksum, sizeof checksum, "%02x", sum & 0xFF);
    PacketReader reader;
    EXPECT_EQ(feed(reader, "$" + big + "#" + checksum), std::vector<E>{E::oversized});
    EXPECT_TRUE(reader.payload().empty());
    // After the drop the reader starts clean: '?' is 0x3f, so this packet is good.
    EXPECT_EQ(feed(reader, "$?#3f"), std::vector<E>{E::packet});
    EXPECT_EQ(reader.payload(), "?");
}

TEST(Framing, EscapesAndChecksumReadBack) {
    const std::string payload = "a#b$c}d*e";
    // frame escapes '#', '$', '}' and '*' as '}' followed by the byte XOR 0x20: '#' 0x23 becomes
    // 0x03, '$' 0x24 becomes 0x04, '}' 0x7d becomes ']' 0x5d, and '*' 0x2a becomes 0x0a. The 14
    // characters are '$' plus the 13 of the escaped payload, leaving out '#' and the checksum.
    const std::string framed = frame(payload);
    EXPECT_EQ(framed.substr(0, 14), "$a}\x03" "b}\x04" "c}]d}\x0a" "e");
    PacketReader reader;
    ASSERT_EQ(feed(reader, framed), std::vector<E>{E::packet});
    // The reader hands over the raw payload; binary data is unescaped by its user.
    EXPECT_EQ(unescape_binary(reader.payload()), std::vector<uint8_t>(payload.begin(), payload.end()));
}

TEST(Framing, NumbersAndHexData) {
    EXPECT_EQ(parse_hex32("80000000"), 0x80000000u);
    EXPECT_EQ(parse_hex32("ffffffff"), 0xFFFFFFFFu);
    EXPECT_FALSE(parse_hex32("100000000"));  // more than 32 bits
    EXPECT_FALSE(parse_hex32(""));
    EXPECT_FALSE(parse_hex32("12g"));
    EXPECT_EQ(from_hex("00ff7A"), (std::vector<uint8_t>{0x00, 0xFF, 0x7A}));
    // An odd count of hex digits, as in "abc", cannot make whole bytes.
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("zz"));
    EXPECT_FALSE(unescape_binary("ab}"));  // an escape with nothing after it
    std::string_view rest;
    auto at = parse_address_length("80000000,4:deadbeef", ':', &rest);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->address, 0x80000000u);
    EXPECT_EQ(at->length, 4u);
    EXPECT_EQ(rest, "deadbeef");
    // The address and length need a ',' between them and the given separator after the length;
    // these lack the first and the second.
    EXPECT_FALSE(parse_address_length("80000000:4", ':', &rest));
    EXPECT_FALSE(parse_address_length("80000000,4", ':', &rest));
}

// Bytes outside printable ASCII, 0x7f and 0x80 to 0xff included, are shown as \x followed by two
// lower-case hex digits. A backslash becomes \x5c, so an input that already reads "\x41" cannot
// pass for an escaped byte.
TEST(Printable, WhatAClientSendsIsShownWithoutItsControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"qSupported:swbreak+", "qSupported:swbreak+"},
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},  // terminal escape sequences
        {"line\r\nnext", "line\\x0d\\x0anext"},
        {std::string("X0,3:\0\x7f\xff", 8), "X0,3:\\x00\\x7f\\xff"},  // binary data
        {"\x9b" "31m", "\\x9b31m"},                                   // an 8-bit control sequence
        {"a\\x41", "a\\x5cx41"},                                       // a backslash stays unambiguous
    };
    for (const auto &[bytes, shown] : cases) EXPECT_EQ(printable(bytes), shown);
}
