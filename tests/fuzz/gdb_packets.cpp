// The GDB server's framing of what a client sends: any byte stream gives events, every packet
// fits the limit and, framed as a reply (with its escapes), reads back as the same bytes; the
// payload helpers take any text.
#include "fuzz_support.h"
#include "packets.h"

#include <cstdlib>

namespace {

using cfbdm::gdb::PacketReader;

std::optional<std::string> read_back(const std::string &framed) {
    PacketReader reader;
    for (char c : framed)
        if (reader.feed(c) == PacketReader::Event::packet) return reader.payload();
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    using namespace cfbdm::gdb;
    PacketReader reader;
    for (char c : cfbdm::fuzz::as_text(data, size)) {
        if (reader.feed(c) != PacketReader::Event::packet) continue;
        const std::string &payload = reader.payload();
        if (payload.size() > max_packet) std::abort();
        const auto back = read_back(frame(payload));
        const auto bytes = back ? unescape_binary(*back) : std::nullopt;
        if (!bytes || std::string(bytes->begin(), bytes->end()) != payload) std::abort();
        (void)from_hex(payload);
        (void)unescape_binary(payload);
        std::string_view rest;
        (void)parse_address_length(payload.empty() ? payload : std::string_view(payload).substr(1), ':', &rest);
        (void)parse_hex32(payload);
    }
    return 0;
}
