// The programmer UDP endpoint: the one UDP socket of the process, used by the programmer link's
// Ethernet medium and by network discovery. It binds to the first free local port of 4370..4468
// on the chosen network card's address (all local addresses when none is chosen).
//
// Runs on the caller's thread under the library lock, like everything that uses it.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cfbdm::programmer::ethernet {

inline constexpr uint16_t base_port = 4369;     // 0x1111; local ports are base + 1 .. base + 99
inline constexpr uint16_t device_port = 8738;   // 0x2222, where programmers listen
inline constexpr std::size_t max_datagram = 8192;

// Binds the endpoint, creating it on first use; an empty address means all local addresses.
// False (with a trace line) when that fails; the endpoint is then inactive.
bool bind_endpoint(std::string_view local_address);
// At load: the endpoint on all local addresses. Where that fails there is no endpoint, and every
// send and receive does nothing.
void create_endpoint();
bool endpoint_exists();
bool endpoint_active();  // bound and usable
uint16_t local_port();   // 0 while inactive
const std::string &last_bound_address();
void close_endpoint();   // at unload

void set_broadcast(bool on);
bool send_datagram(const std::string &address, uint16_t port, std::span<const uint8_t> bytes);

struct Datagram {
    std::vector<uint8_t> bytes;
    std::string address;  // the sender, dotted decimal
    uint16_t port = 0;
};
// Waits at most wait_ms for one datagram of at most max_datagram bytes (larger ones are dropped
// and the wait goes on); false when the wait passed with nothing received.
bool receive_datagram(uint32_t wait_ms, Datagram &out);
// Drops every datagram that has arrived and not been received yet.
void discard_received();

// The very last step of unloading, after close_endpoint().
void release_at_unload();
}  // namespace cfbdm::programmer::ethernet
