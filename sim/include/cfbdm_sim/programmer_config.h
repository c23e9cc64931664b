// The description of the simulated stand-alone programmers and trace pods: the programmer
// firmware with a target behind it, its link models and the faults to inject.
#pragma once
#include <cstdint>
#include <string>

namespace cfbdm::sim {

// Counters count down as they strike; all of them can be changed live through
// Programmer::faults().
struct ProgrammerFaults {
    uint32_t drop_datagrams = 0;     // so many incoming datagrams are lost
    uint32_t drop_acks = 0;          // so many acknowledgements are lost
    uint32_t drop_replies = 0;       // so many replies (UDP DATA or serial) are lost
    uint32_t duplicate_replies = 0;  // so many replies are sent twice
    uint32_t foreign_replies = 0;    // so many replies are preceded by a copy from another address
    uint32_t stale_replies = 0;      // so many replies are preceded by one for the block before
    bool held_by_other = false;      // another user holds it: NAK until a take-control request
    uint32_t slow_ms = 0;            // every reply comes this much later
    uint32_t line_errors = 0;        // serial: so many replies break off in the middle
    bool silent = false;             // nothing is answered
    // The programmer's own flash and firmware update.
    uint32_t verify_mismatches = 0;        // so many flash writes store their first byte with bit 0 flipped
    uint32_t erase_failures = 0;           // so many sector erases fail
    uint32_t power_loss_after_writes = 0;  // the power goes during the write that makes this many (0: never)
    uint32_t power_off_ms = 500;           // how long the power then stays off
    bool gone_after_reset = false;         // a reset leaves the device off for good
    bool operator==(const ProgrammerFaults &) const = default;
};

struct ProgrammerDeviceConfig {
    std::string name;    // "prog1", ...; the target's default name too
    std::string serial;  // default "SIMP" and the number, 5 digits
    uint8_t model = 14;  // type code: 0, 1, 13, 14 programmers; 2 the trace pod
    uint8_t version_major = 5;
    uint8_t version_minor = 5;
    std::string architecture = "ColdFire";  // what its firmware debugs (text F of its device information)
    std::string fpga_version = "1.02";  // the FPGA design it runs
    std::string fpga_pending = "1.02";  // the design its firmware carries; an FPGA update loads it
    bool usb = false;  // also on the stand-in USB kit
    uint32_t ethernet_latency_us = 100;  // one way; bytes add 80 ns each (100 Mbit/s)
    uint32_t baud = 115200;              // serial pacing; 0 for none
    ProgrammerFaults faults;
    bool operator==(const ProgrammerDeviceConfig &) const = default;
};

}  // namespace cfbdm::sim
