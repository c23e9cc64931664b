/*
 * Turns the client's byte stream into packet events and builds the server's framed replies, with
 * hex and escape conversions for their payloads. PacketReader::feed is a four-state machine (idle,
 * body, two checksum digits) fed one byte at a time. The payload, running sum, overflow flag and
 * first checksum digit persist between calls, and payload() holds a whole packet only right after
 * Event::packet. frame does the reverse for outgoing payloads. The parsers return nothing on
 * malformed text instead of throwing.
 */
#include "packets.h"

#include <fmt/format.h>

namespace cfbdm::gdb {
namespace {

// Returns 0-15 for a hex digit of either case and -1 for anything else, which each caller checks.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

PacketReader::Event PacketReader::feed(char c) {
    switch (state_) {
    case State::idle:
        if (c == '$') {
            payload_.clear();
            overflow_ = false;
            sum_ = 0;
            state_ = State::body;
        } else if (c == '\x03') {
            return Event::interrupt;
        } else if (c == '+') {
            return Event::ack;
        } else if (c == '-') {
            return Event::nack;
        }
        return Event::none;
    case State::body:
        if (c == '#') {
            state_ = State::checksum1;
        } else if (c == '$') {
            // A new start inside a packet: the client gave up on the old one.
            payload_.clear();
            overflow_ = false;
            sum_ = 0;
        } else {
            // The sum covers every body byte, even those dropped past max_packet, so an intact
            // oversized packet still passes the checksum. It wraps at 256: "$g#67" sums to 0x67.
            sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
            if (payload_.size() < max_packet) {
                payload_.push_back(c);
            } else {
                overflow_ = true;
            }
        }
        return Event::none;
    case State::checksum1:
        given_ = digit_value(c);
        state_ = State::checksum2;
        if (given_ < 0) given_ = 0x100;  // can never match
        return Event::none;
    case State::checksum2: {
        state_ = State::idle;
        const int low = digit_value(c);
        // given_ > 0xF catches a bad first digit. Otherwise the two digits form a byte compared
        // with the sum, e.g. '6','7' gives 0x67.
        if (low < 0 || given_ > 0xF || (given_ << 4 | low) != sum_) return Event::bad_checksum;
        // Checked only after the checksum, so a corrupt oversized packet gets '-' and is resent,
        // while an intact one is dropped.
        if (overflow_) {
            payload_.clear();
            return Event::oversized;
        }
        return Event::packet;
    }
    }
    return Event::none;
}

std::string frame(std::string_view payload) {
    std::string out;
    // The extra 4 is '$', '#' and two checksum digits; each escape adds one more byte.
    out.reserve(payload.size() + 4);
    out.push_back('$');
    uint8_t sum = 0;
    auto put = [&](char c) {
        out.push_back(c);
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    };
    for (char c : payload) {
        // The checksum covers the bytes as sent: '#' (0x23) goes out as '}' then 0x03, and both
        // are summed.
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            put('}');
            put(static_cast<char>(c ^ 0x20));
        } else {
            put(c);
        }
    }
    out += fmt::format("#{:02x}", sum);
    return out;
}

std::string to_hex(const uint8_t *data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    // Two lowercase digits per byte, high nibble first, so 0xA5 becomes "a5".
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0xF];
    }
    return out;
}

std::string to_hex(const std::vector<uint8_t> &bytes) { return to_hex(bytes.data(), bytes.size()); }

std::string hex32(uint32_t value) { return fmt::format("{:08x}", value); }

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
    // An odd length is refused, while an empty text gives an empty vector.
    if (text.size() % 2) return std::nullopt;
    std::vector<uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = digit_value(text[2 * i]), low = digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return out;
}

std::optional<uint32_t> parse_hex32(std::string_view text) {
    // More than eight digits could overflow 32 bits. Leading zeros count, so "000000001" is
    // refused.
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        const int d = digit_value(c);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return value;
}

std::optional<std::vector<uint8_t>> unescape_binary(std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '}') {
            out.push_back(static_cast<uint8_t>(text[i]));
            continue;
        }
        // A trailing '}' with nothing after it is refused.
        if (++i == text.size()) return std::nullopt;
        out.push_back(static_cast<uint8_t>(text[i] ^ 0x20));
    }
    return out;
}

std::optional<AddressLength> parse_address_length(std::string_view text, char end, std::string_view *rest) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    // With end zero the length runs to the end of the text. Otherwise it runs to the first end
    // after the comma: "1000,4:abcd" with ':' gives 0x1000, 4 and rest "abcd".
    auto length_end = end ? text.find(end, comma + 1) : text.size();
    if (length_end == std::string_view::npos) return std::nullopt;
    const auto address = parse_hex32(text.substr(0, comma));
    const auto length = parse_hex32(text.substr(comma + 1, length_end - comma - 1));
    if (!address || !length) return std::nullopt;
    // rest is written only on success, and is empty when end is zero.
    if (rest) *rest = end ? text.substr(length_end + 1) : std::string_view();
    return AddressLength{*address, *length};
}

std::string printable(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a literal "\x41" from the client cannot pass for an
        // escaped byte.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += c;
        } else {
            out += fmt::format("\\x{:02x}", b);
        }
    }
    return out;
}

}  // namespace cfbdm::gdb
