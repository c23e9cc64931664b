// The command-line tool's view of a target: the library's exports wrapped so that every failure
// becomes an exception with a message a user can act on.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cfbdm::cli {

// A failure to report to the user: one line on stderr and exit status 1.
class CliError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command line that cannot be used as given: exit status 2.
class UsageError : public CliError {
public:
    using CliError::CliError;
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

// Simulated runs list a serial port only where a simulated programmer can answer: on a
// pseudo-terminal (cfbdm-sim serve's). Set once, before the first port is looked at.
void set_simulated_ports(bool simulated);
// The device file behind COM n: [SERIAL] COMn of the settings, else /dev/ttyS<n-1>.
std::string serial_device_of(uint32_t index);
// The name --port takes for a port: LPT1, PCI1, USB2, COM1, a network device's address, a USB
// programmer's serial number.
std::string port_handle(const PortInfo &port);

// A programmer or trace pod that answered network discovery.
struct NetworkDevice {
    PortInfo port;
    bool trace_pod = false;
    std::string address, name, model;  // model: programmers only
};
std::vector<NetworkDevice> network_devices();
// Says why no target answers on a port when the tool knows more than the interface can tell (the
// tool switched its power off, another process holds a simulated interface); empty otherwise.
void explain_silence_with(std::function<std::string(const PortInfo &)> explain);

// A port given by global number ("1"), kind and index ("lpt:1", "2:1") or name ("LPT1", "0378").
// A network address names the programmer there, or with `trace_pod` the trace pod.
PortInfo find_port(const std::string &spec, bool trace_pod = false);

// A programmer's IPv4 address, optionally with ":port": the library reaches it over UDP.
bool is_network_address(const std::string &spec);
// A serial device file (/dev/ttyUSB0, a pseudo-terminal): the library opens it as this COM port,
// named in the settings key [SERIAL] serial_port_key.
bool is_device_path(const std::string &spec);
inline constexpr uint32_t serial_port_for_devices = 19;
inline constexpr const char *serial_port_key = "COM19";

// The library's device names, by index (0 "Autodetect (default)" ... 31 "Generic 54xx").
std::vector<std::string> device_names();
// The index of a device name as the list gives it ("5207_08"), in any letter case, with or
// without "MCF" in front; throws UsageError naming the closest names otherwise.
uint32_t device_index_of(const std::string &name);

// A device's memory as its evaluation boards lay it out (the board decides in the end).
struct MemoryRegion {
    const char *name;
    uint32_t base;
    uint64_t size;
    bool takes_writes;  // false for flash and ROM, which BDM writes do not program
};
std::vector<MemoryRegion> typical_memory_map(const std::string &device);
// The core generation of a device (2, 3 or 4), from its name.
int core_version_of(const std::string &device);

struct Registers {
    uint32_t d[8]{}, a[8]{}, pc = 0, sr = 0, vbr = 0;
};

// Says what the tool does behind the user's back (shown with -v).
using Notify = std::function<void(const std::string &)>;

class Target {
public:
    void open(const PortInfo &port);
    // The port the library opened and connected itself (its saved connection); the connect
    // identified the device.
    void adopt(const PortInfo &port) {
        port_ = port;
        identified_ = true;
    }
    const PortInfo &port() const { return port_; }
    void set_notify(Notify notify) { notify_ = std::move(notify); }

    // Resets the target into background mode; returns the identified device's name.
    std::string connect();
    // Resets the target and lets it run from its reset vector.
    void reset_and_run();
    // The device the library identified. It identifies it when it halts or resets the core, so a
    // core this run found halted is identified first (identify()): the answer is the same
    // whatever the run state.
    uint32_t device_index();
    std::string device_name();
    // Has the library identify the device now: a halt request, after which a core that ran
    // before runs again. A core that does not halt is identified all the same (the library reads
    // the identification registers before it waits for the halt). True when the core halts.
    bool identify();

    bool halted();
    void halt();                       // halts a running core (no reset)
    void ensure_halted();              // halts it when it runs
    // Registers and stepping need a halted core: with `may_halt` a running one is halted, else
    // that is an error that says how to go on.
    void require_halted(bool may_halt, const char *what);
    void go(std::optional<uint32_t> pc = std::nullopt);
    uint32_t step();                   // one instruction of a halted core; the new PC
    // Runs until the core halts or `timeout_ms` passes; true when it halted.
    bool run_until_halted(uint32_t timeout_ms);
    // The CSR as the host sees it after a halt (status bits of the halt included).
    uint32_t csr();

    Registers registers();
    uint32_t get_register(uint32_t number);
    void set_register(uint32_t number, uint32_t value);

    // Memory, leaving the core as found: a running core is read and written with single
    // accesses, which it takes while it runs.
    std::vector<uint8_t> read(uint32_t address, uint32_t count, uint32_t size,
                              std::vector<uint8_t> *errors = nullptr);
    void write(uint32_t address, const std::vector<uint8_t> &data, uint32_t size);

    // Throws "no target answers" when the exchanges since the last check found no target.
    void check_answers();

private:
    friend class HeldForTransfer;
    std::vector<uint8_t> read_singles(uint32_t address, uint32_t count, uint32_t size,
                                      std::vector<uint8_t> &errors);
    void note(const std::string &text) { if (notify_) notify_(text); }
    PortInfo port_;
    Notify notify_;
    bool identified_ = false;
};

// Runs a halted core until it reaches `address` or `wait_ms` passes, stopping it there with the
// debug module's PC breakpoint when it has one, else with a HALT instruction put in place of the
// instruction there for the run (and restored afterwards). The core is halted in the end.
struct RunTo {
    bool reached = false;
    uint32_t pc = 0;   // where it halted
    std::string kind;  // "hardware breakpoint" or "HALT instruction"
};
RunTo run_to(Target &target, uint32_t address, uint32_t wait_ms);

// Block transfers use commands that only a halted core takes: this halts a running core for
// the time it lives and lets it run again afterwards. A core that does not halt is left running;
// the transfer then goes by single accesses.
class HeldForTransfer {
public:
    HeldForTransfer(Target &target, const char *what);
    ~HeldForTransfer();
    HeldForTransfer(const HeldForTransfer &) = delete;
    HeldForTransfer &operator=(const HeldForTransfer &) = delete;

private:
    Target &target_;
    bool resume_ = false;
    const char *what_;
};

}  // namespace cfbdm::cli
