// The pod command protocol: packets of bytes queued one by one and sent with their last byte, the
// pod's acknowledge 0xEE, reply words high byte first, the handshake check that turns a lost pod
// into a CommandException, and the operations built on it (port register emulation, shift speed,
// target power off, pod memory and version reads, RESET_CABLE).
//
// Carriers: on the direct pod link (transport_kind 1) the device link chosen by pod_subkind;
// on the programmer link (transport_kind 2) the programmer's exchange on channel pod_channel.
#pragma once
#include "link/device_link.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cfbdm::pods {

// At load: the engine's pod primitives become this protocol, and FORCE_BACKGROUND_MODE resets the
// pod with RESET_CABLE.
void install_pod_protocol();

void send8(uint8_t byte);
void send_cmd_wait(uint8_t last, uint32_t wait_ms);
void send_cmd(uint8_t last);      // 5000 ms
void send_cmd_std(uint8_t last);  // 1250 ms (5000 ms over Ethernet)
void send_cmd_channel(uint8_t last, uint8_t channel, uint8_t offset, uint32_t wait_ms);
uint16_t RECV16();
uint8_t recv8();
uint16_t pending_reply_bytes();
bool HS_GOOD();  // true, or raises CommandException
uint16_t max_pod_payload();
uint8_t pod_port_read(uint16_t address);
void pod_port_write(uint16_t address, uint8_t value);
void set_quenlo_hw_shift_speed(uint16_t speed);
void target_power_off();
uint16_t READ_CABLE_WORD(uint16_t address);
void Check_firmware_version(uint16_t address);
uint8_t get_upgrade_crc8();
void switch_to_updated_firmware();
uint32_t query_pod_info(uint8_t item);
// The information query as the programmer link answers it: a number, then "code,text".
struct PodInfoRecord {
    uint32_t number = 0;
    uint32_t code = 255;
    std::string text;
};
PodInfoRecord read_pod_info_record(uint8_t item);
void RESET_CABLE();
uint16_t cable_version();  // interface_major * 100 + interface_minor

// The link_error of the device link that pod_subkind selects (always an error with none).
uint32_t device_link_error();

// The links of the FTDI pod (pod_subkind 0) and the open-source pod (2), wired at load; until then
// those subkinds behave as no link at all.
void install_device_link(uint8_t pod_subkind, const DeviceLink *link);

// The programmer link's exchange of one payload on a channel; true when a response came back.
// Installed by the programmer link; without it every packet on transport_kind 2 fails.
using ProgrammerExchange = bool (*)(uint8_t channel, std::span<const uint8_t> payload, uint32_t timeout_ms,
                                    std::vector<uint8_t> &response);
void install_programmer_exchange(ProgrammerExchange exchange);

// RESET_CABLE's firmware check, run once the banner of a newly answering pod is out. Installed at
// load by whoever owns the update files; without it no pod firmware is checked.
using FirmwareCheck = void (*)();
void install_firmware_check(FirmwareCheck check);

}  // namespace cfbdm::pods
