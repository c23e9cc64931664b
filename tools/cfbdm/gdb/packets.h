// The framing of GDB's remote serial protocol: "$payload#cc" packets with a two-digit checksum,
// "+"/"-" acknowledgements, the interrupt byte 0x03, and the escapes of binary data. Pure logic,
// no I/O, so that every malformed input can be fed to it directly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cfbdm::gdb {

// The largest packet payload the server takes (and says so in qSupported). Memory replies are
// sized from it: a 'm' reply of n bytes needs 2n characters.
inline constexpr std::size_t max_packet = 0x4000;

// Turns the byte stream from the client into events. Bytes outside a packet that mean nothing
// are skipped, as GDB's own stubs do.
class PacketReader {
public:
    enum class Event {
        none,          // keep feeding
        packet,        // payload() holds a whole packet with a good checksum
        bad_checksum,  // answer '-': the client sends the packet again
        oversized,     // a good checksum, but the payload was longer than max_packet (dropped)
        interrupt,     // 0x03 outside a packet: Ctrl-C
        ack,           // '+'
        nack,          // '-': send the last reply again
    };

    Event feed(char c);
    const std::string &payload() const { return payload_; }

private:
    enum class State { idle, body, checksum1, checksum2 };
    State state_ = State::idle;
    std::string payload_;
    bool overflow_ = false;
    uint8_t sum_ = 0;
    int given_ = 0;
};

// "$" + payload with '#', '$', '}' and '*' escaped + "#" + checksum.
std::string frame(std::string_view payload);

std::string to_hex(const uint8_t *data, std::size_t size);
std::string to_hex(const std::vector<uint8_t> &bytes);
std::string hex32(uint32_t value);  // 8 digits, most significant first (target byte order)
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);
// A hexadecimal number of at most 8 digits; nothing for an empty or longer text or a non-digit.
std::optional<uint32_t> parse_hex32(std::string_view text);
// The binary data of an 'X' packet: "}x" stands for x ^ 0x20.
std::optional<std::vector<uint8_t>> unescape_binary(std::string_view text);

// Bytes from a client as one line that is safe to print on a terminal: printable ASCII as it is,
// every other byte (control characters, escape sequences, binary data) and the backslash as "\xNN".
std::string printable(std::string_view bytes);

// "ADDR,LEN" as 'm', 'M', 'X' and 'Z' carry them (the rest after LEN is returned in `rest`).
struct AddressLength {
    uint32_t address = 0;
    uint32_t length = 0;
};
std::optional<AddressLength> parse_address_length(std::string_view text, char end, std::string_view *rest);

}  // namespace cfbdm::gdb
