// The pod command protocol's part of library_state: the packet being built, the last reply, the
// pod's firmware version and the emulated port registers' shadows.
#pragma once
#include "core/unlocked_field.h"

#include <array>
#include <cstdint>
#include <vector>

namespace cfbdm {

struct PodProtocolState {
    uint16_t reply_word = 0;       // the last value received
    // The pod's firmware version; get_cable_version reads it without the lock.
    UnlockedField<uint8_t> interface_major = 0;
    UnlockedField<uint8_t> interface_minor = 0;
    bool info_query_capable = false;  // the pod answers the information query (command 162)
    bool banner_pending = true;       // the "detected" status line has not been shown yet
    std::vector<uint8_t> pod_packet;  // direct link: 4 header bytes, then the payload
    std::vector<uint8_t> programmer_queue;  // programmer link: the packet's bytes
    uint16_t reply_read_position = 1;  // next unread byte of the programmer link's response
    uint8_t pod_channel = 8;           // programmer-link channel of pod command packets
    uint8_t command_offset = 100;      // added to the command code on the programmer link
    uint8_t pod_data_shadow = 0;           // the emulated data and control registers
    bool pod_data_shadow_written = false;
    uint8_t pod_control_shadow = 0;
    bool pod_control_shadow_written = false;
    uint16_t pod_shift_speed = 0;
    uint32_t quenlo_power_down_delay = 250;   // ms, after target power-off on a pod
    uint32_t vorlanpro_power_down_delay = 250;  // ms, after target power-off on a programmer
    uint8_t update_code_base = 0;  // 128 for the pods whose update commands start at 138
};

}  // namespace cfbdm
