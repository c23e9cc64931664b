// The programmer link: the transport to the stand-alone programmer, the trace pod and the
// OpenSDA-class adapters, over one medium at a time (UDP datagrams, the USB device layer, or a
// serial line). A command is a channel byte and a payload; its reply lands in one response buffer,
// indexed from 1, that the pod command protocol reads its replies out of.
//
// Channels: 1 queries and settings, 2 control, 8 pod command packets, 26 pod information and
// bootloader commands, 127 trace capture.
//
// Everything runs on the caller's thread under the library lock; nothing here raises.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cfbdm::programmer {

enum Medium : uint8_t { Comms_ethernet = 0, Comms_usb = 1, Comms_serial = 2, Comms_nomode = 3 };

inline constexpr std::size_t response_size = 8192;
inline constexpr std::size_t max_short_payload = 240;
inline constexpr std::size_t block_write_chunk = 228;  // the short payload less the command's 12

// A block number drawn from the system's random source: 1..65534.
uint16_t random_block_number();

struct LinkState {
    uint8_t Commsmode = Comms_nomode;
    bool open = false;
    int32_t timeout_ms = 5000;
    int32_t saved_timeout_ms = 5000;
    std::array<uint8_t, response_size + 1> response{};  // bytes 1..response_length
    int32_t response_length = 0;
    std::string target_address;  // Ethernet peer, dotted decimal
    uint16_t device_port = 0;    // Ethernet peer's UDP port; discovery sets 8738
    // 1..65534; random from the start, so that a run does not take up the numbers, and the
    // replies still on their way, of the run before.
    uint16_t block_number = random_block_number();
    bool reply_arrived = false;
    std::string usb_device_name;  // the USB device opened last, for the reopen after a reset
};
LinkState &link_state();

// A new random block number.
void seed_block_number();
// One pod command payload on `channel`, as the pod command protocol sends it over this link: true
// when a response came back, which is then in `response`.
bool pod_exchange(uint8_t channel, std::span<const uint8_t> payload, uint32_t timeout_ms,
                  std::vector<uint8_t> &response);

bool programmer_exchange(std::span<const uint8_t> command, uint8_t channel);
void programmer_send(std::span<const uint8_t> command, uint8_t channel);
int32_t programmer_open_ethernet(std::string_view address);
int32_t programmer_open_usb(int32_t index, int32_t family);
int32_t programmer_open_serial(int32_t com_port);
void programmer_close();
int32_t programmer_reset(int32_t settle_ms);
int32_t programmer_identify();
void programmer_set_timeout(int32_t ms);
int32_t programmer_get_timeout();
void programmer_save_timeout();
void programmer_restore_timeout();
// The block number after an exchange: 1..65534, never 0.
void advance_block_number();

// The reply as text: its first min(length, 255) bytes.
std::string response_text();
// "02w03d", "05d13h", "03h07m": a seconds count in its two largest units.
std::string duration_text(uint32_t seconds);

// CRC-8, polynomial 0x07, initial 0, not reflected, no final XOR.
uint8_t crc8(std::span<const uint8_t> bytes, uint8_t crc = 0);
// The serial frame of a command: short form up to 240 payload bytes, long form above; CRC last.
std::vector<uint8_t> serial_frame(uint8_t channel, std::span<const uint8_t> payload);

// Whether the user agrees to take the device over from another user. Without a question
// installed (no one to ask) the answer is no: another user's device is never taken silently.
using TakeControlQuestion = bool (*)(const char *question);
void set_take_control_question(TakeControlQuestion question);
inline constexpr const char *take_control_question =
    "This device is currently in use by another user, do you wish to obtain control of the unit and continue?";

// ---- The programmer's own commands ----

struct TextResult {
    int32_t code = 0;  // 0, or 10 when the exchange failed
    std::string text;
};
TextResult text_command(uint8_t code, uint8_t channel, std::string_view default_text);
TextResult duration_command(uint8_t code, std::string_view default_text);  // 0x10, 0x11 on channel 1
std::string hardware_address();            // 0x0A: "00:11:22:33:44:55"; empty when it failed
int32_t device_type_code();                // field 2 of the device information (0x20); 255 when unknown
bool unlock_block(uint8_t selector);       // 0x30
bool erase_sector(uint8_t sector);         // 0x05
bool block_write(uint32_t address, std::span<const uint8_t> data);  // 0x07 in 228-byte chunks
bool flash_crc(uint32_t address, uint32_t length, uint32_t &crc);   // 0x28
bool image_check(uint32_t &length, uint32_t &crc);                  // 0x29
bool set_shift_speed(uint16_t speed);                               // 0x1D on channel 2
void update_announce(uint8_t device_type);                         // 0x3C
void update_done();                                                 // 0x3D
bool fpga_update(uint8_t selector);                                 // 0x1F, then the status (0x20)

}  // namespace cfbdm::programmer
