/*
 * Finds devices on the local network by broadcasting one request datagram and collecting the
 * replies into a fixed table of device records. start_discovery clears the table and sends the
 * broadcast; collect_discovery then gathers replies for a bounded time, lists each new sender
 * once, fills its record from its identification reply, and sorts the table by address.
 * found_count and device read the table, which holds valid entries only up to the count of the
 * last collection. The unavailable flag is sticky: once set by a missing endpoint, a failed send
 * or an exception, both phases do nothing until choose_network_card binds a card successfully.
 */
#include "programmer/discovery.h"

#include "core/library_state.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/trace.h"
#include "programmer/ethernet.h"
#include "programmer/sapinterface.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace cfbdm::programmer::discovery {
namespace {

constexpr const char *no_duration = "--h--m";
// At most this many accepted datagrams are collected per run; reaching it ends the receive loop.
constexpr std::size_t max_received = 100;
constexpr std::size_t max_datagram = 255;
constexpr std::size_t sender_bound = 30;
// The request carries its text from byte 6 (after opcode, block number and two bytes), and replies
// are read from the same offset.
constexpr std::size_t reply_offset = 6;
constexpr uint16_t op_data = 3, op_ack = 4;
// A stream of datagrams that never pauses for 50 ms must not hold the caller for ever.
constexpr auto collection_limit = std::chrono::seconds(2);

// found is what readers see; it is set only by collect_discovery and reset by start_discovery.
struct Discovery {
    int32_t found = 0;
    bool unavailable = false;
    std::array<DeviceRecord, device_list_size> devices{};
};
Discovery state;

std::string cut(std::string_view text, std::size_t bound) { return std::string(text.substr(0, bound)); }

// A decimal number, as the device writes them; nullopt for anything else.
std::optional<int64_t> decimal(std::string_view text) {
    const std::string t = trimmed(text);
    // At most 10 digits keep the value below 10^10, so the int64 accumulation cannot overflow
    // before the int32 range check; "+" alone or "" gives nullopt.
    std::size_t at = t.size() > 0 && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (at == t.size() || t.size() - at > 10) return std::nullopt;
    int64_t value = 0;
    for (; at < t.size(); ++at) {
        if (t[at] < '0' || t[at] > '9') return std::nullopt;
        value = value * 10 + (t[at] - '0');
    }
    if (t[0] == '-') value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return value;
}

// The reply's fields, taken one by one from the front. A field is the text before the next comma;
// with no comma left the field reads as empty and the rest stays for the caller.
struct Fields {
    std::string_view rest;

    // For "TVX,5,a" three calls give "TVX", "5" and "", leaving "a" in rest, which the caller
    // reads as the last field.
    std::string_view take() {
        const auto comma = rest.find(',');
        if (comma == std::string_view::npos) return {};
        const std::string_view field = rest.substr(0, comma);
        rest.remove_prefix(comma + 1);
        return field;
    }
    bool comma_remains() const { return rest.find(',') != std::string_view::npos; }
};

std::string duration_of(std::string_view field) {
    const auto seconds = decimal(field);
    // A negative or non-numeric field keeps the placeholder rather than a formatted time.
    return seconds && *seconds >= 0 ? cut(duration_text(static_cast<uint32_t>(*seconds)), 10) : no_duration;
}

// An older device's short reply leaves these to commands of their own.
void follow_up_commands(DeviceRecord &r) {
    r.text_f = cut(text_command(0x1E, 1, "none").text, 60);
    r.hardware_address = cut(hardware_address(), 60);
    r.duration_a = cut(duration_command(0x10, no_duration).text, 10);
    r.duration_b = cut(duration_command(0x11, "--h:--m").text, 10);
}

void clear_devices() {
    for (auto &d : state.devices) d = DeviceRecord{};
}

struct Received {
    std::string address;
    std::string reply;  // the text from offset 6 on; empty for an acknowledgement
};

// The library's own request, which it receives too when it broadcasts.
bool is_own_echo(const std::vector<uint8_t> &d) {
    // Matches the request layout built in start_discovery: opcode 3 at byte 1 and "Server" at
    // bytes 6 to 11.
    return d.size() >= 12 && d[1] == op_data && std::memcmp(d.data() + 6, "Server", 6) == 0;
}

std::string reply_text(const std::vector<uint8_t> &d) {
    if (d.size() <= reply_offset) return {};
    std::string text(d.begin() + reply_offset, d.end());
    // Bytes after a zero byte are dropped, so a padded reply compares as its text only.
    text.resize(strnlen(text.c_str(), text.size()));  // a text ends at its first zero byte
    return text;
}

// On a loopback card only processes of this machine can answer, and the system lists every UDP
// socket that could take the broadcast: with none on the discovery port nothing can answer, and
// the wait for replies would only add its 50 ms to every run (a simulated run's, typically).
bool nobody_can_answer_on_loopback() {
    if (!trimmed(ethernet::last_bound_address()).starts_with("127.")) return false;
    // Each row's second column is the local address as hex IP:port, so "0100007F:1F90" is port
    // 8080; a table that cannot be opened makes the function answer false, keeping the wait.
    for (const char *table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream in(table);
        if (!in) return false;
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == ethernet::device_port) return false;
        }
    }
    return true;
}

std::vector<Received> receive_replies() {
    std::vector<Received> received;
    if (nobody_can_answer_on_loopback()) {
        trace_line("Network discovery: nothing listens on the discovery port of this machine's loopback card");
        return received;
    }
    auto &link = link_state();
    const auto give_up = std::chrono::steady_clock::now() + collection_limit;
    ethernet::Datagram d;
    while (!link.target_address.empty() && std::chrono::steady_clock::now() < give_up &&
           ethernet::receive_datagram(reply_wait_ms, d)) {
        // Oversized datagrams are cut before any field is read, bounding the reply text to 249
        // bytes.
        if (d.bytes.size() > max_datagram) d.bytes.resize(max_datagram);
        if (d.address.empty() || d.bytes.size() < 2 || (d.bytes[1] != op_data && d.bytes[1] != op_ack)) continue;
        if (is_own_echo(d.bytes)) continue;
        received.push_back({cut(d.address, sender_bound), d.bytes[1] == op_data ? reply_text(d.bytes) : std::string()});
        // Clearing the target address ends the loop, and it stays cleared in the shared link state
        // after this run.
        if (received.size() == max_received) link.target_address.clear();
    }
    return received;
}

void collect(int32_t &count) {
    if (state.unavailable) return;
    if (!ethernet::endpoint_active()) {
        state.unavailable = true;
        return;
    }
    tracef("receive_responses_To_Find_Vorlans(timeout={}mS)", reply_wait_ms);
    const std::vector<Received> received = receive_replies();
    for (const Received &r : received) {
        const auto end = state.devices.begin() + count;
        const bool known = std::any_of(state.devices.begin(), end, [&](const DeviceRecord &d) { return d.address == r.address; });
        // A sender already listed, a blank sender, or a full table adds nothing, so each address
        // appears at most once.
        if (known || trimmed(r.address).empty() || count >= device_list_size) continue;
        state.devices[static_cast<std::size_t>(count)].address = r.address;
        ++count;
    }
    for (const Received &r : received)
        for (int32_t i = 0; i < count; ++i)
            if (state.devices[static_cast<std::size_t>(i)].address == r.address)
                parse_identification_reply(r.reply, state.devices[static_cast<std::size_t>(i)], true);
    advance_block_number();
    std::stable_sort(state.devices.begin(), state.devices.begin() + count,
                     [](const DeviceRecord &a, const DeviceRecord &b) { return trimmed(a.address) < trimmed(b.address); });
}

}  // namespace

void parse_identification_reply(std::string_view reply, DeviceRecord &r, bool follow_up) {
    // A reply without the TVX prefix leaves the record untouched.
    if (!reply.starts_with("TVX")) return;
    r.text_e.clear();
    r.text_f.clear();
    r.text_g.clear();
    r.hardware_address.clear();
    r.duration_a = r.duration_b = no_duration;
    Fields f{reply};
    f.take();
    // The first take skips the prefix field; a non-numeric type field becomes 255 and so takes the
    // non-zero branch.
    r.type_code = static_cast<int32_t>(decimal(f.take()).value_or(255));
    r.description = cut(f.take(), 120);
    r.detail = cut(f.take(), 120);
    r.number_a = static_cast<uint8_t>(decimal(f.take()).value_or(0));
    r.number_b = static_cast<uint8_t>(decimal(f.take()).value_or(0));
    r.text_c = cut(f.take(), 60);
    if (r.type_code != 0) {
        // A short reply from a non-zero type ends after text_d; its durations stay at the
        // placeholder and no follow-up commands run.
        if (!f.comma_remains()) {
            r.text_d = cut(f.rest, 60);
            r.text_f.clear();
            r.hardware_address.clear();
            return;
        }
        r.text_d = cut(f.take(), 60);
        r.revision = cut(f.take(), 30);
        r.hardware_address = cut(f.take(), 60);
        r.duration_a = duration_of(f.take());
        r.duration_b = duration_of(f.take());
        r.text_e = cut(f.take(), 30);
        r.text_f = cut(f.take(), 60);
        r.text_g = cut(f.rest, 5);
        return;
    }
    // Type 0 marks the older reply form: with no further comma the revision defaults to "Rev. B",
    // and the missing fields come from separate commands when follow_up is set.
    if (f.comma_remains()) {
        r.text_d = cut(f.take(), 60);
        r.revision = cut(f.comma_remains() ? f.take() : f.rest, 30);
    } else {
        r.text_d = cut(f.rest, 60);
        r.revision = "Rev. B";
    }
    if (follow_up) follow_up_commands(r);
}

void start_discovery() {
    state.found = 0;
    if (state.unavailable) return;
    if (!ethernet::endpoint_active()) {
        state.unavailable = true;
        return;
    }
    clear_devices();
    auto &link = link_state();
    link.target_address = "255.255.255.255";
    link.device_port = ethernet::device_port;
    // The opcode is op_data, followed by the current block number high byte first; collect
    // advances the block number after each collection.
    const std::array<uint8_t, 13> request = {0x00, 0x03,
                                             static_cast<uint8_t>(link.block_number >> 8),
                                             static_cast<uint8_t>(link.block_number),
                                             1, 0x20, 'S', 'e', 'r', 'v', 'e', 'r', 0x00};
    // Broadcast is switched off again whatever the send result, so later unicast traffic is not
    // sent as broadcast.
    ethernet::set_broadcast(true);
    const bool sent = ethernet::send_datagram(link.target_address, link.device_port, request);
    ethernet::set_broadcast(false);
    if (!sent) {
        trace_line("Network discovery: the broadcast could not be sent; the network is taken as unavailable");
        state.unavailable = true;
    }
}

int32_t collect_discovery() {
    int32_t count = 0;
    try {
        collect(count);
    } catch (...) {
        state.unavailable = true;
    }
    state.found = count;
    return count;
}

int32_t found_count() { return state.found; }

const DeviceRecord &device(int32_t index) {
    static const DeviceRecord none;
    // An index outside the last collection's count returns a default record instead of a stale
    // entry.
    return index >= 0 && index < state.found ? state.devices[static_cast<std::size_t>(index)] : none;
}

bool network_unavailable() { return state.unavailable; }

void choose_network_card(std::string_view address) {
    if (!ethernet::endpoint_exists()) return;
    // A card that binds is a new chance for a network found unusable through the card before
    // (one without a route for broadcasts, say).
    if (ethernet::bind_endpoint(address))
        state.unavailable = false;
    else
        ethernet::bind_endpoint("");
}

void apply_network_card_setting() {
    constexpr const char *source = "test.bad";
    if (!GET_INI_BOOLEAN(source, "STARTUP", "SPECIFY_NETWORKCARD_ENABLED", false)) return;
    const std::string card = trimmed(GET_INI_STRING(source, "STARTUP", "SPECIFY_NETWORKCARD", ""));
    // Rebinding happens only when the configured card differs from the one last bound, so repeated
    // calls do not reset the endpoint.
    if (!card.empty() && card != trimmed(ethernet::last_bound_address())) choose_network_card(card);
}

}  // namespace cfbdm::programmer::discovery
