// cfbdm power and cfbdm trace capture: the target's supply switched through the interface, and
// the trace pod's record of where a program went.
#include "commands.h"
#include "numbers.h"
#include "saved_connection.h"

#include <cfbdm/cfbdm.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace cfbdm::cli {
namespace {

using Json = nlohmann::json;

constexpr uint32_t kind_parallel = 1, kind_pci_card = 2, kind_usb_pod = 3;
constexpr uint8_t pod_prefix = 7, pod_power_off = 34;
// The supply needs this long to drain below 0.1 V after it is switched off (the library's
// default power-down delay and its margin).
constexpr auto power_down_settle = std::chrono::milliseconds(500);

constexpr uint32_t trace_mode = 0x40000200, trace_available = 0x40000201, trace_read = 0x40000203,
                   trace_pod_query = 0x77000002;
constexpr uint32_t trace_capture_timeout_ms = 5000;

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The programmers and trace pods switch the target's supply, and so do the FX pods on USB; the
// parallel cable, the PCI card and the other pods cannot.
void require_power_control(const PortInfo &port) {
    const bool fx_pod = port.kind == kind_usb_pod && upper(port.description).find("FX") != std::string::npos;
    if (port.kind == kind_parallel || port.kind == kind_pci_card || (port.kind == kind_usb_pod && !fx_pod))
        throw CliError(fmt::format("{} cannot switch the target's power (only programmers, trace pods and FX "
                                   "pods can)",
                                   port.description));
}

void switch_off(Session &s) {
    auto &t = s.target();
    require_power_control(t.port());
    send8(pod_prefix);
    send_cmd(pod_power_off);
    if (!hs_good()) throw CliError(fmt::format("{} did not take the power-off command", t.port().description));
    // Remembered, so that a later run that finds no target can say why.
    set_tool_note(power_off_note(t.port()), "1");
    std::this_thread::sleep_for(power_down_settle);
}

// The interface switches the supply on again when it next resets the target: a power-on reset.
void switch_on(Session &s, bool halt) {
    auto &t = s.target();
    require_power_control(t.port());
    const std::string device = t.connect();
    set_tool_note(power_off_note(t.port()), "");
    const uint32_t pc = get_pc_value();
    if (halt) {
        s.out().line("Power on; halted at PC {:08X} ({})", pc, device);
        s.out().result() = {{"power", "on"}, {"state", "halted"}, {"pc", pc}, {"device", device}};
        return;
    }
    resume();
    s.out().line("Power on; running from PC {:08X} ({})", pc, device);
    s.out().result() = {{"power", "on"}, {"state", "running"}, {"pc", pc}, {"device", device}};
}

void power_command(Session &s, const std::string &what, bool halt) {
    if (what == "off" || what == "cycle") {
        switch_off(s);
        if (what == "off") {
            s.out().line("Power off");
            s.out().result() = {{"power", "off"}};
            return;
        }
    }
    switch_on(s, halt);
}

// The trace pod's records: 8 bytes each, the event's code, three zero bytes, the address.
struct FlowRecord {
    const char *event;
    uint32_t address;
};

const char *event_name(uint8_t code) {
    switch (code) {
    case 0x01: return "start";
    case 0x05: return "branch";
    case 0x0C: return "exception";
    case 0x0F: return "halt";
    default: return nullptr;
    }
}

std::vector<FlowRecord> decode_flow(const std::vector<uint8_t> &data) {
    std::vector<FlowRecord> flow;
    for (std::size_t at = 0; at + 8 <= data.size(); at += 8) {
        const char *event = event_name(data[at]);
        if (!event) continue;  // the capture memory past the records, or a record of no interest
        flow.push_back({event, uint32_t{data[at + 4]} << 24 | uint32_t{data[at + 5]} << 16 |
                                   uint32_t{data[at + 6]} << 8 | data[at + 7]});
    }
    return flow;
}

void trace_capture_command(Session &s, std::optional<uint32_t> from, uint32_t wait_ms, bool halt) {
    auto &t = s.target();
    uint8_t attached = 0;
    special_features(trace_pod_query, 0, &attached);
    if (!attached)
        throw CliError(fmt::format("{} is not a trace pod: only a trace pod records the program flow",
                                   t.port().description));
    t.require_halted(halt, "a capture");
    if (from) put_pc_value(*from);
    uint32_t mode = 1;
    if (!special_features(trace_mode, 1, &mode)) throw CliError("the trace pod did not start its capture");
    resume();
    const bool halted = t.run_until_halted(wait_ms);
    if (!halted) t.halt();
    mode = 0;
    if (!special_features(trace_mode, 1, &mode)) throw CliError("the trace pod did not stop its capture");
    uint32_t available = 0;
    special_features(trace_available, 0, &available);
    std::vector<uint8_t> data(available);
    cfbdm_trace_read request{available, data.data()};
    if (available > 0 && !special_features(trace_read, 0, &request))
        throw CliError("the trace pod's capture could not be read");
    const auto flow = decode_flow(data);
    Json records = Json::array();
    for (const auto &r : flow) {
        s.out().line("{:<10} {:08X}", r.event, r.address);
        records.push_back(Json{{"event", r.event}, {"address", r.address}});
    }
    if (!halted) s.out().note("The core did not halt within {} ms; it was halted for the capture to end", wait_ms);
    s.out().result() = {{"flow", records}, {"bytes", available}, {"halted", halted}};
}

}  // namespace

void add_power_command(CLI::App &app, const SessionSource &session) {
    auto power = app.add_subcommand("power", "Switch the target's power through a programmer or an FX pod");
    auto what = std::make_shared<std::string>();
    auto halt = std::make_shared<bool>(false);
    power->add_option("switch", *what, "on, off or cycle (off, then on)")
        ->required()
        ->check(CLI::IsMember({"on", "off", "cycle"}));
    power->add_flag("--halt", *halt, "After power on, keep the core halted in background mode");
    power->callback([session, what, halt] {
        Session &s = session();
        power_command(s, *what, *halt);
        s.out().finish();
    });
}

void add_trace_capture_command(CLI::App &trace, const SessionSource &session) {
    auto capture = trace.add_subcommand("capture",
                                        "Run the core and print where it went, as a trace pod records it");
    auto from = std::make_shared<std::optional<std::string>>();
    auto wait = std::make_shared<uint32_t>(trace_capture_timeout_ms);
    auto halt = std::make_shared<bool>(false);
    capture->add_option("--from", *from, "Start at this address (sets PC)");
    capture->add_option("--wait", *wait, "Stop after this many ms when the core does not halt (default 5000)");
    capture->add_flag("--halt", *halt, "Halt a running core first");
    capture->callback([session, from, wait, halt] {
        Session &s = session();
        s.want_trace_pod();
        std::optional<uint32_t> at;
        if (*from) at = parse_number(**from, "address");
        trace_capture_command(s, at, *wait, *halt);
        s.out().finish();
    });
}

}  // namespace cfbdm::cli
