// Network discovery: programmers and trace pods on the local network found by one UDP broadcast
// of the device-information command, and the choice of the local network card the programmer
// UDP endpoint binds to.
//
// The catalogue sends the broadcast first, enumerates the other kinds of port while the replies
// wait in the socket, and only then collects them. Runs on the caller's thread under the library
// lock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace cfbdm::programmer::discovery {

inline constexpr int32_t device_list_size = 101;  // at most 100 are filled by one discovery
inline constexpr uint32_t reply_wait_ms = 50;

// A device as its identification reply (device information, 0x20 on channel 1) describes it.
// Texts longer than their bounds are cut.
struct DeviceRecord {
    int32_t type_code = 255;   // 2: trace pod; 1, 13, 14: programmers; 0: an older device
    std::string address;       // 60; the sender of the reply
    std::string description;   // 120
    std::string detail;        // 120
    uint8_t number_a = 0;
    uint8_t number_b = 0;
    std::string text_c;            // 60
    std::string text_d;            // 60
    std::string revision;          // 30
    std::string hardware_address;  // 60
    std::string duration_a;        // 10
    std::string duration_b;        // 10
    std::string text_e;            // 30
    std::string text_f;            // 60; the architecture name ("ColdFire")
    std::string text_g;            // 5
};

// Fills `record` from a reply text; a text not beginning with "TVX" changes nothing. With
// `follow_up`, an older device's short reply is completed by four more commands over the
// programmer link as it stands (they fail at once when no link is open).
void parse_identification_reply(std::string_view reply, DeviceRecord &record, bool follow_up);

// Broadcasts the request; the replies are read by collect_discovery().
void start_discovery();
// Reads the replies (50 ms of quiet ends it) into the device list, sorted by address; returns the
// number of devices.
int32_t collect_discovery();
int32_t found_count();
const DeviceRecord &device(int32_t index);  // 0-based, below found_count()

// Once the network is found unusable (no endpoint, a failed send), discovery finds nothing until
// the library is unloaded or a network card is chosen that binds.
bool network_unavailable();

// Binds the endpoint to a local address; on failure to all local addresses.
void choose_network_card(std::string_view address);
// The settings' choice of network card, applied at each enumeration when it differs from the
// address the endpoint is bound to.
void apply_network_card_setting();

}  // namespace cfbdm::programmer::discovery
