// Opening and closing ports: turning a catalogue port number into a live connection.
#pragma once
#include <cstdint>

namespace cfbdm {

// Closes whatever port is open and opens port `port`; true when it is open afterwards.
bool LOAD_PORT_DRIVER(uint16_t port);
void close_port_internal();
// Closes the USB pod transports: pod_subkind 3, pod_model 0, no port open.
void close_usb_pods();
// Opens USB pod i (1-based, in the catalogue's order) after closing the pod transports.
bool open_usb_pod(uint16_t i);

// io_delay_cnt 0, the card's shadows forgotten, the interface counted as answering again.
void reset_port_access();

// Opens a port and puts its lines into their idle state (the init_port exports); true when that
// port is open afterwards.
bool initialise_port(uint16_t port);
// Uses the registers at a raw I/O address without changing the open port.
void initialise_port_address(uint16_t address);

}  // namespace cfbdm
