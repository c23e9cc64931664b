// The command-line tool's view of a target: the library's exports wrapped so that every failure
// becomes an exception with a message a user can act on.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cfbdm::cli {

// A failure to report to the user: one line on stderr and a non-zero exit status.
class CliError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PortInfo {
    uint32_t kind = 0;  // interface kind code (1 parallel, 2 PCI card, ...)
    uint32_t index = 0;
    uint32_t number = 0;  // global port number
    std::string kind_name;
    std::string description;   // long descriptor
    std::string short_name;    // short descriptor
};

// Every kind the library knows, with its ports that exist.
std::vector<PortInfo> list_ports();
// A port given by global number ("1"), kind and index ("lpt:1", "2:1") or name ("LPT1", "0378").
PortInfo find_port(const std::string &spec);

struct Registers {
    uint32_t d[8]{}, a[8]{}, pc = 0, sr = 0, vbr = 0;
};

class Target {
public:
    void open(const PortInfo &port);
    const PortInfo &port() const { return port_; }

    // Resets the target into background mode; returns the identified device's name.
    std::string connect();
    std::string device_name();

    bool halted();
    void halt();           // halts a running core (no reset)
    void ensure_halted();  // halts it when it runs
    void go();
    uint32_t step();       // one instruction; the new PC
    // Runs until the core halts or `timeout_ms` passes; true when it halted.
    bool run_until_halted(uint32_t timeout_ms);

    Registers registers();
    uint32_t get_register(uint32_t number);
    void set_register(uint32_t number, uint32_t value);

    std::vector<uint8_t> read(uint32_t address, uint32_t count, uint32_t size,
                              std::vector<uint8_t> *errors = nullptr);
    void write(uint32_t address, const std::vector<uint8_t> &data, uint32_t size);

private:
    void check_interface();  // throws when the interface stopped answering
    PortInfo port_;
};

}  // namespace cfbdm::cli
