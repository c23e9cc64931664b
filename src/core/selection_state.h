// Which interface the engine talks through. Written by port opening; read by the engine and the
// port access layer.
#pragma once
#include "core/unlocked_field.h"

#include <cstdint>
#include <string>

namespace cfbdm {

struct InterfaceSelection {
    // 0: the host drives the BDM lines itself (parallel cable or PCI card); 1: USB pod;
    // 2: programmer transport. The engine treats 1 and 2 alike (the pod path).
    uint8_t transport_kind = 0;
    // 0 parallel port, 1 PCI card, 2 USB pod, 3 programmer on serial, 4 on Ethernet, 5 on USB.
    uint8_t port_class = 0;
    // USB pods: 0 FTDI pod, 1 USB-kit pod, 2 open-source pod; 3 when no pod is open.
    uint8_t pod_subkind = 3;
    // USB pod generation: 0 plain, 1 "(FS)", 2 "FX", 3 "None-3288".
    uint8_t pod_model = 0;
    // With transport_kind 2: 0 programmer, 1 trace pod, 2 embedded debug adapter.
    uint8_t programmer_family = 0;
    // The open USB-kit pod is a "MINI" model.
    bool pod_mini = false;
    // The open USB-kit pod's identity (its description in the port catalogue).
    std::string pod_description;
    // The open USB pod's product as the port list names it; empty when none is known.
    std::string interface_product;
    // Global port number of the open port (1-9 parallel, 11-19 PCI card, 21-39 USB pod, ...).
    uint16_t port_number = 0;
    bool port_open = false;
    uint16_t opened_port_number = 0;
    // Data, status and control register addresses; 256, 257, 258 for pods and programmers.
    uint32_t port_base_address = 0;
    uint32_t port_status_address = 0;
    uint32_t port_control_address = 0;
    // 0xFFFF while the pod or programmer answers; 0 once a command could not be completed. The
    // port queries clear it after a failed enumeration, outside the lock.
    UnlockedField<uint16_t> interface_responding = 0xFFFF;
};

}  // namespace cfbdm
