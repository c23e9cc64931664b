/*
 * Carries programmer commands over one of three media chosen when the link is opened. Serial uses
 * length-prefixed frames checked by CRC-8, USB uses frames led by a channel byte, and UDP uses an
 * acknowledge-then-data handshake with a rolling block number. All of them share the file-level
 * LinkState: an open call sets Commsmode and open, programmer_exchange dispatches on Commsmode,
 * and every reply lands 1-based in state.response, with response_length counting its bytes. The
 * command helpers build byte commands, call programmer_exchange or programmer_send, and decode
 * fixed offsets of the response. Each open first closes whatever link was there.
 */
#include "programmer/sapinterface.h"

#include "core/clock.h"
#include "core/library_state.h"
#include "core/trace.h"
#include "programmer/ethernet.h"
#include "programmer/saperrors.h"
#include "programmer/serialcm.h"
#include "usb/wdusb_main.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <random>
#include <sys/random.h>
#include <unistd.h>

namespace cfbdm::programmer {
namespace {

// The single link behind every function here and behind link_state(); no code in this file writes
// response[0], and replies start at index 1.
LinkState state;

constexpr uint8_t channel_query = 1, channel_control = 2;
constexpr uint16_t op_data = 3, op_ack = 4, op_nak = 6, op_take_control = 7;
// A silent Ethernet device costs up to 5 attempts × 5 sends × 250 ms = 6.25 s of acknowledgement
// waits before the exchange fails.
constexpr int attempts = 5;
constexpr int ack_sends = 5;
constexpr uint32_t ack_wait_ms = 250;
constexpr int data_waits = 2;
constexpr std::size_t reply_header = 6;
constexpr std::size_t max_text = 255;
constexpr uint32_t tick_ms = 55;
constexpr int32_t serial_settle_ms = 5500;

TakeControlQuestion ask_user = nullptr;

// Zeroing response[1] as well means a caller that reads only the first byte sees zero after a
// failed exchange that stored nothing.
void clear_response() {
    state.response_length = 0;
    state.response[1] = 0;
}

// Bytes past response_size are dropped, and response_length then gives the stored count, not the
// received one.
void store_response(std::span<const uint8_t> bytes) {
    const std::size_t n = std::min(bytes.size(), response_size);
    std::copy_n(bytes.begin(), n, state.response.begin() + 1);
    state.response_length = static_cast<int32_t>(n);
}

// The three-byte failure form: readers of the response see a zero status.
void failure_response() {
    state.response_length = 3;
    state.response[1] = 0;
    state.response[2] = 0;
}

// Block numbers stay in 1..65534: from 65534, (65534 + 1) % 65535 is 0, which becomes 1.
void advance_block() {
    state.block_number = static_cast<uint16_t>((state.block_number + 1u) % 65535u);
    if (state.block_number == 0) state.block_number = 1;
}

// Strips bytes up to 32, which are space and control characters, from both ends; an all-blank text
// becomes empty.
std::string trimmed(std::string_view text) {
    std::size_t first = 0, last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= 32) ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32) --last;
    return std::string(text.substr(first, last - first));
}

// ---- Serial ----

// Waits for the transmitter to report empty; a line that never drains gives up after the
// exchange time-out, so that a stuck port cannot hold the caller for ever.
void wait_transmitter_empty() {
    // The time-out is floored at 1 ms, so a zero or negative setting still gives a finite wait.
    const uint64_t limit = clock::microseconds() + static_cast<uint64_t>(std::max(state.timeout_ms, 1)) * 1000;
    while (!serial::transmitter_empty() && clock::microseconds() < limit) {
    }
}

// Pending output is dropped first so stale bytes cannot run into this frame. Each byte but the
// last is followed by a drain wait and a 50 µs gap, and the last only by the drain wait, so the
// call returns once the frame has left.
void serial_send(uint8_t channel, std::span<const uint8_t> payload) {
    serial::discard_output();
    const std::vector<uint8_t> frame = serial_frame(channel, payload);
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        serial::write_byte(frame[i]);
        wait_transmitter_empty();
        clock::delay_in_microseconds(50);
    }
    serial::write_byte(frame.back());
    wait_transmitter_empty();
}

bool serial_exchange(uint8_t channel, std::span<const uint8_t> payload) {
    if (!state.open) return false;
    // Unread input from an earlier exchange is dropped so it cannot be taken as this command's
    // reply.
    if (serial::char_ready()) serial::discard_input();
    serial_send(channel, payload);
    // Ticks per byte read, derived from the time-out: 1000 ms gives 1000 / 55 + 1 = 19, capped at
    // 0xFFFF.
    const auto ticks = static_cast<uint16_t>(std::min<int64_t>(state.timeout_ms / static_cast<int32_t>(tick_ms) + 1, 0xFFFF));
    // The first byte is the reply length. Zero announces a two-byte big-endian length, so 00 01 2C
    // means 300 bytes, and a zero there is an empty reply that counts as success.
    uint32_t n = serial::read_byte(ticks);
    if (serial::line_status() != 0) return false;
    if (n == 0) {
        const uint8_t high = serial::read_byte(ticks);
        const uint8_t low = serial::read_byte(ticks);
        n = static_cast<uint32_t>(high << 8 | low);
        if (n == 0) return true;
    }
    if (n > response_size) {
        // More than the response buffer holds: no reply of ours is that long.
        serial::discard_input();
        serial::discard_output();
        return false;
    }
    // response_length grows with each byte stored, so after a line error it counts the bytes that
    // did arrive.
    for (uint32_t i = 1; i <= n; ++i) {
        state.response[i] = serial::read_byte(ticks);
        if (serial::line_status() != 0) {
            serial::discard_input();
            serial::discard_output();
            return false;
        }
        state.response_length = static_cast<int32_t>(i);
    }
    return true;
}

// ---- USB ----

std::vector<uint8_t> message_of(uint8_t channel, std::span<const uint8_t> payload) {
    std::vector<uint8_t> message;
    message.reserve(payload.size() + 1);
    message.push_back(channel);
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

// A negative time-out is passed as zero. The 1280-byte reply buffer is then clamped to
// response_size by store_response.
bool usb_exchange(uint8_t channel, std::span<const uint8_t> payload) {
    if (!state.open) return false;
    if (!usb::usb_write_frame(message_of(channel, payload))) return false;
    trace_line("USB Packet Sent");
    std::array<uint8_t, 1280> reply{};
    uint32_t length = 0;
    if (!usb::usb_read_frame(reply, length, static_cast<uint32_t>(std::max(state.timeout_ms, 0)))) {
        state.response_length = 0;
        return false;
    }
    store_response(std::span(reply).first(std::min<std::size_t>(length, reply.size())));
    trace_line("USB Packet Received");
    return true;
}

// ---- Ethernet ----

enum PhaseStatus { phase_ok = 0, ack_timed_out = 1, nak_received = 2, data_timed_out = 3 };

uint16_t be16(const std::vector<uint8_t> &b, std::size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// Layout: opcode (2 bytes, big-endian), block number (2 bytes, big-endian), channel, then payload.
// Opcode 3 with block 0x1234 on channel 1 starts 00 03 12 34 01.
std::vector<uint8_t> command_datagram(uint16_t opcode, uint8_t channel, std::span<const uint8_t> payload) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(opcode),
                              static_cast<uint8_t>(state.block_number >> 8), static_cast<uint8_t>(state.block_number), channel};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// A datagram counts only when it comes from the peer (its address text and its port), for the
// current block number.
bool from_peer(const ethernet::Datagram &d) {
    // Datagrams under four bytes are rejected before be16 reads bytes 2..3. await reads the opcode
    // at bytes 0..1 only after this check passes.
    return d.address == state.target_address && d.port == state.device_port && d.bytes.size() >= 4 &&
           be16(d.bytes, 2) == state.block_number;
}

using Clock = std::chrono::steady_clock;

uint32_t ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<uint32_t>(std::max<int64_t>(left, 0));
}

// Datagrams that do not count are dropped; the wait goes on until its end, so that a stream of
// foreign datagrams cannot hold the caller for ever.
template <class Match>
bool await(uint32_t wait_ms, ethernet::Datagram &got, Match match) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        // Each receive gets only the time left of the whole wait, so skipped datagrams never
        // extend it.
        if (!ethernet::receive_datagram(ms_left(deadline), got)) return false;
        if (from_peer(got) && match(be16(got.bytes, 0))) return true;
        if (Clock::now() >= deadline) return false;
    }
}

// The same datagram, block number included, is resent up to ack_sends times. The first ACK or NAK
// from the peer for this block ends the phase.
PhaseStatus ack_phase(uint8_t channel, std::span<const uint8_t> payload, bool take_control, uint32_t wait_ms) {
    state.reply_arrived = false;
    const auto datagram = command_datagram(take_control ? op_take_control : op_data, channel, payload);
    ethernet::Datagram got;
    for (int send = 0; send < ack_sends; ++send) {
        ethernet::send_datagram(state.target_address, state.device_port, datagram);
        if (await(wait_ms, got, [](uint16_t op) { return op == op_ack || op == op_nak; }))
            return be16(got.bytes, 0) == op_nak ? nak_received : phase_ok;
    }
    return ack_timed_out;
}

// Waits up to data_waits times, timeout + 200 ms each, so a 1000 ms time-out allows 2 × 1.2 s. The
// first reply_header bytes of the reply are cut off and the rest is stored as the response.
PhaseStatus data_phase() {
    ethernet::Datagram got;
    PhaseStatus status = data_timed_out;
    const auto wait = static_cast<uint32_t>(std::max(state.timeout_ms, 0)) + 200;
    for (int i = 0; i < data_waits; ++i) {
        if (await(wait, got, [](uint16_t op) { return op == op_data; })) {
            store_response(std::span(got.bytes).subspan(std::min(got.bytes.size(), reply_header)));
            state.reply_arrived = true;
            status = phase_ok;
            break;
        }
    }
    // The block number moves on whether or not a reply came, so a late reply to this command
    // cannot match the next one.
    advance_block();
    return status;
}

// With no question handler installed the answer is no; the question and the answer are traced
// either way.
bool user_takes_control() {
    const bool yes = ask_user && ask_user(take_control_question);
    trace_line(std::string(take_control_question) + (yes ? " Yes" : " No"));
    return yes;
}

// The attempt loop; with `data` false, only the ACK phase (send-only).
bool ethernet_attempts(uint8_t channel, std::span<const uint8_t> payload, bool data) {
    // Whatever is waiting arrived before this command went out, so it cannot answer it, even
    // with the block number this command is about to carry.
    ethernet::discard_received();
    bool take_control = false;
    bool done = false, declined = false;
    int attempt = 0;
    // Send-only commands spend the whole time-out waiting for each acknowledgement. Commands that
    // expect data wait ack_wait_ms per send and spend the time-out in the data phase.
    const uint32_t ack_wait = data ? ack_wait_ms : static_cast<uint32_t>(std::max(state.timeout_ms, 0));
    for (; attempt < attempts; ++attempt) {
        PhaseStatus status = ack_phase(channel, payload, take_control, ack_wait);
        if (status == phase_ok && data) status = data_phase();
        if (status == phase_ok) {
            done = true;
            break;
        }
        // A data time-out ends the loop at once without the failure form. The result is then
        // reply_arrived, which is false, with the response left as programmer_exchange cleared it.
        if (status == data_timed_out) break;
        if (status == nak_received) {
            // Agreeing switches every later attempt to the take-control opcode; declining ends the
            // loop at once.
            if (!user_takes_control()) {
                declined = true;
                break;
            }
            take_control = true;
        }
    }
    if (declined || (!done && attempt >= attempts)) {
        failure_response();
        return false;
    }
    return data ? state.reply_arrived : done;
}

// Any exception from the body becomes false, so no exception leaves the exchange functions.
bool guarded_bool(auto &&body) {
    try {
        return body();
    } catch (...) {
        return false;
    }
}

// Also clears the Commsmode that programmer_open_ethernet sets before identifying.
int32_t fail_open(int32_t code) {
    programmer_close();
    state.Commsmode = Comms_nomode;
    return code;
}

// Reads four response bytes big-endian from 1-based index at; 00 01 51 80 gives 86400.
uint32_t be32_response(int at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | state.response[static_cast<std::size_t>(at + i)];
    return v;
}

// Success needs a delivered exchange and a non-zero first reply byte; an empty reply and a zero
// status both fail.
bool first_byte_done(const std::vector<uint8_t> &command, uint8_t channel) {
    return programmer_exchange(command, channel) && state.response_length >= 1 && state.response[1] != 0;
}

}  // namespace

LinkState &link_state() { return state; }

// Runs one exchange under a temporary time-out, then copies the reply bytes from index 1 on. It
// uses the single saved-time-out slot, so it must not run between another save and restore.
bool pod_exchange(uint8_t channel, std::span<const uint8_t> payload, uint32_t timeout_ms, std::vector<uint8_t> &response) {
    programmer_save_timeout();
    programmer_set_timeout(static_cast<int32_t>(timeout_ms));
    const bool ok = programmer_exchange(payload, channel);
    programmer_restore_timeout();
    response.assign(state.response.begin() + 1, state.response.begin() + 1 + std::max(state.response_length, 0));
    return ok;
}

// Draws until a value lies in 1..65534, the range advance_block keeps to. Each draw tries
// getrandom first, then std::random_device, then clock microseconds XORed with the process id
// shifted left by seven. After 16 rejected draws it settles on 1.
uint16_t random_block_number() {
    for (int draw = 0; draw < 16; ++draw) {
        uint16_t value = 0;
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
            try {
                value = static_cast<uint16_t>(std::random_device()());
            } catch (...) {
                value = static_cast<uint16_t>(clock::microseconds() ^ static_cast<uint64_t>(getpid()) << 7);
            }
        }
        if (value >= 1 && value <= 65534) return value;
    }
    return 1;
}

void seed_block_number() { state.block_number = random_block_number(); }

void set_take_control_question(TakeControlQuestion question) { ask_user = question; }

// Table-driven CRC-8, most significant bit first, polynomial 0x07, starting from the caller's
// value; the table is built on the first call.
uint8_t crc8(std::span<const uint8_t> bytes, uint8_t crc) {
    static const auto table = [] {
        std::array<uint8_t, 256> t{};
        for (int i = 0; i < 256; ++i) {
            auto c = static_cast<uint8_t>(i);
            for (int bit = 0; bit < 8; ++bit) c = static_cast<uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
            t[static_cast<std::size_t>(i)] = c;
        }
        return t;
    }();
    for (uint8_t b : bytes) crc = table[b ^ crc];
    return crc;
}

// A payload up to max_short_payload gets one length byte of size + 2; a longer one gets 00, then a
// big-endian 16-bit length of size + 4. The trailing CRC covers channel and payload, not the
// length bytes. A 3-byte short payload on channel 1 gives 05 01 p p p crc.
std::vector<uint8_t> serial_frame(uint8_t channel, std::span<const uint8_t> payload) {
    std::vector<uint8_t> frame;
    frame.reserve(payload.size() + 5);
    if (payload.size() <= max_short_payload) {
        frame.push_back(static_cast<uint8_t>(payload.size() + 2));
    } else {
        const auto length = static_cast<uint16_t>(payload.size() + 4);
        frame = {0x00, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    }
    const std::size_t body = frame.size();
    frame.push_back(channel);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(crc8(std::span(frame).subspan(body)));
    return frame;
}

// Clears the response first, so a failed exchange leaves response_length 0 unless the Ethernet
// failure form sets it to 3. Serial and USB need state.open; the Ethernet path does not check it,
// which lets identification run during the open.
bool programmer_exchange(std::span<const uint8_t> command, uint8_t channel) {
    return guarded_bool([&] {
        clear_response();
        switch (state.Commsmode) {
        case Comms_serial: return serial_exchange(channel, command);
        case Comms_usb: return usb_exchange(channel, command);
        case Comms_ethernet: return ethernet_attempts(channel, command, true);
        default: return false;
        }
    });
}

// The response is not cleared. Serial and USB do nothing while closed and report nothing back,
// while Ethernet still waits for each acknowledgement.
void programmer_send(std::span<const uint8_t> command, uint8_t channel) {
    guarded_bool([&] {
        switch (state.Commsmode) {
        case Comms_serial:
            if (state.open) serial_send(channel, command);
            return true;
        case Comms_usb:
            if (state.open) usb::usb_write_frame(message_of(channel, command));
            return true;
        case Comms_ethernet: return ethernet_attempts(channel, command, false);
        default: return false;
        }
    });
}

int32_t programmer_open_ethernet(std::string_view address) {
    try {
        programmer_close();
        std::string text = trimmed(address);
        if (text.empty()) return fail_open(ip_not_found);
        // "address:port" reaches a device that does not listen on the usual port (a simulated
        // one, or one behind a port forward).
        uint16_t port = state.device_port ? state.device_port : ethernet::device_port;
        if (const auto colon = text.rfind(':'); colon != std::string::npos) {
            const std::string digits = text.substr(colon + 1);
            const bool numeric = !digits.empty() && digits.size() <= 5 &&
                                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
            const unsigned long value = numeric ? std::stoul(digits) : 0;
            if (value == 0 || value > 65535) return fail_open(ip_not_found);
            port = static_cast<uint16_t>(value);
            text.resize(colon);
        }
        state.target_address = text;
        state.device_port = port;
        // The mode is set before identification because programmer_exchange dispatches on it. open
        // stays false until a reply starting with TVX comes back.
        state.Commsmode = Comms_ethernet;
        if (programmer_identify() != no_error) return fail_open(ip_not_found);
        state.open = true;
        return no_error;
    } catch (...) {
        return fail_open(open_exception);
    }
}

int32_t programmer_open_usb(int32_t index, int32_t family) {
    try {
        programmer_close();
        // An index outside 1..19 becomes 1. family 1 picks the trace-pod list, 2 the OpenSDA list,
        // and any other value the programmer list.
        if (index < 1 || index > 19) index = 1;
        const usb::DeviceList list = family == 1   ? usb::DeviceList::trace_pod
                                     : family == 2 ? usb::DeviceList::opensda
                                                   : usb::DeviceList::programmer;
        const usb::ListedDevice *device = usb::usb_device(list, index);
        // This failure returns usb_not_present directly; programmer_close has already cleared the
        // mode.
        if (!device || !usb::usb_open_by_name(device->name)) return usb_not_present;
        state.usb_device_name = device->name;
        state.open = true;
        state.Commsmode = Comms_usb;
        return no_error;
    } catch (...) {
        return fail_open(open_exception);
    }
}

int32_t programmer_open_serial(int32_t com_port) {
    try {
        programmer_close();
        serial::set_rts(false);
        // Opened at 115200 baud, no parity, 8 data bits, 1 stop bit, with RTS lowered beforehand.
        serial::open_port(static_cast<uint16_t>(com_port), 115200, 'n', 8, 1, 1024, 1024);
        // The device settles after the line change; a port that did not open has nothing to wait for.
        if (serial::is_open()) clock::delay_in_milliseconds(serial_settle_ms);
        if (!serial::is_open()) return serial_not_present;
        state.open = true;
        state.Commsmode = Comms_serial;
        return no_error;
    } catch (...) {
        return fail_open(open_exception);
    }
}

// The medium is closed only when open, but mode and flag are cleared every time, which also undoes
// an Ethernet open that failed before open was set. Ethernet closes nothing, since its endpoint is
// shared with discovery.
void programmer_close() {
    if (state.open) {
        try {
            if (state.Commsmode == Comms_usb) usb::usb_close();
            if (state.Commsmode == Comms_serial) serial::close_port();
        } catch (...) {
        }
    }
    state.Commsmode = Comms_nomode;
    state.open = false;
}

// Any reply to 0x0B on the query channel that starts with TVX identifies the device; anything
// else, no reply included, gives serial_not_present.
int32_t programmer_identify() {
    const TextResult id = text_command(0x0B, channel_query, "");
    return id.text.starts_with("TVX") ? no_error : serial_not_present;
}

// A closed link is left alone. After settle_ms, USB counts as back if it re-attached or reopens by
// name. Ethernet counts as back if it identifies within ten tries 50 ms apart. Serial always
// reports no_error.
int32_t programmer_reset(int32_t settle_ms) {
    if (!state.open) return no_error;
    // Cleared before the reset is sent, so a set flag afterwards can only come from a re-attach
    // during the settle time.
    usb::clear_usb_attach_flag();
    trace_line("RESETDEVICE Called");
    static constexpr std::array<uint8_t, 1> reset = {0x03};
    programmer_send(reset, channel_control);
    if (state.Commsmode == Comms_serial) {
        // Pulses RTS and DTR for 1 ms, then services the port until output drains or 5 s pass.
        serial::set_rts(true);
        serial::set_dtr(true);
        clock::delay_in_milliseconds(1);
        serial::set_rts(false);
        serial::set_dtr(false);
        const uint64_t limit = clock::microseconds() + 5000000;
        do serial::process();
        while (!serial::transmitter_empty() && clock::microseconds() < limit);
    }
    clock::delay_in_milliseconds(settle_ms);
    int32_t result = no_error;
    if (state.Commsmode == Comms_usb && !usb::usb_attach_flag() && !usb::usb_open_by_name(state.usb_device_name))
        result = device_not_opened;
    if (state.Commsmode == Comms_ethernet) {
        result = device_not_opened;
        for (int i = 0; i < 10; ++i) {
            const TextResult id = text_command(0x0B, channel_query, "");
            if (id.text.size() >= 3 && id.text.starts_with("TVX")) {
                result = no_error;
                break;
            }
            clock::delay_in_milliseconds(50);
        }
    }
    return result;
}

void programmer_set_timeout(int32_t ms) { state.timeout_ms = ms; }
int32_t programmer_get_timeout() { return state.timeout_ms; }
void programmer_save_timeout() { state.saved_timeout_ms = state.timeout_ms; }
void programmer_restore_timeout() { state.timeout_ms = state.saved_timeout_ms; }
void advance_block_number() { advance_block(); }

std::string response_text() {
    // Floors a negative length at zero and caps the text at max_text, 255 bytes.
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max(state.response_length, 0)), max_text);
    return std::string(state.response.begin() + 1, state.response.begin() + 1 + static_cast<std::ptrdiff_t>(n));
}

// Gives two units: hours and minutes under a day, days and hours up to seven days, weeks and days
// from eight. 90061 s gives '01d01h'; 777600 s (nine days) gives '01w02d'.
std::string duration_text(uint32_t s) {
    const uint32_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60;
    if (d >= 8) return fmt::format("{:02}w{:02}d", d / 7, d % 7);
    if (d >= 1) return fmt::format("{:02}d{:02}h", d, h);
    return fmt::format("{:02}h{:02}m", h, m);
}

// A failed exchange gives no_communication with the caller's default text; success gives the reply
// as text, which may be empty.
TextResult text_command(uint8_t code, uint8_t channel, std::string_view default_text) {
    const std::array<uint8_t, 1> command = {code};
    if (!programmer_exchange(command, channel)) return {no_communication, std::string(default_text)};
    return {no_error, response_text()};
}

TextResult duration_command(uint8_t code, std::string_view default_text) {
    const std::array<uint8_t, 1> command = {code};
    // A reply shorter than four bytes counts as no reply; otherwise the first four bytes are
    // big-endian seconds.
    if (!programmer_exchange(command, channel_query) || state.response_length < 4)
        return {no_communication, std::string(default_text)};
    return {no_error, duration_text(be32_response(1))};
}

// Six reply bytes as colon-separated upper-case hex, such as 00:1A:2B:3C:4D:5E; empty when the
// reply is short or missing.
std::string hardware_address() {
    const std::array<uint8_t, 1> command = {0x0A};
    if (!programmer_exchange(command, channel_query) || state.response_length < 6) return {};
    std::string text;
    for (int i = 1; i <= 6; ++i) text += fmt::format("{}{:02X}", i > 1 ? ":" : "", state.response[static_cast<std::size_t>(i)]);
    return text;
}

// Takes the second comma-separated field of the 0x20 reply, trimmed, so 'TVX, 13,...' gives 13.
// With no further comma the field runs to the end. Empty, non-digit or over-nine-digit fields give
// 255, which keeps std::stoi within int range.
int32_t device_type_code() {
    const TextResult info = text_command(0x20, channel_query, "");
    if (info.code != no_error || !info.text.starts_with("TVX")) return 255;
    const auto first = info.text.find(',');
    if (first == std::string::npos) return 255;
    const std::string field = trimmed(info.text.substr(first + 1, info.text.find(',', first + 1) - first - 1));
    if (field.empty() || field.size() > 9 || !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 255;
    return std::stoi(field);
}

bool unlock_block(uint8_t selector) { return first_byte_done({0x30, selector}, channel_query); }
bool erase_sector(uint8_t sector) { return first_byte_done({0x05, sector}, channel_control); }

// At most 4096 bytes, sent in block_write_chunk pieces. Each piece is 0x07, a big-endian 32-bit
// address and 16-bit length, then the bytes. Pieces go in order; the first failure stops the
// write, and earlier pieces are not undone.
bool block_write(uint32_t address, std::span<const uint8_t> data) {
    if (data.empty() || data.size() > 4096) return false;
    for (std::size_t offset = 0; offset < data.size(); offset += block_write_chunk) {
        const std::size_t n = std::min(block_write_chunk, data.size() - offset);
        const uint32_t a = address + static_cast<uint32_t>(offset);
        std::vector<uint8_t> command = {0x07,
                                        static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                        static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a),
                                        static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
        command.insert(command.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                       data.begin() + static_cast<std::ptrdiff_t>(offset + n));
        if (!first_byte_done(command, channel_control)) return false;
    }
    return true;
}

bool flash_crc(uint32_t address, uint32_t length, uint32_t &crc) {
    // The CRC comes back in the first four reply bytes, big-endian.
    const std::vector<uint8_t> command = {0x28,
                                          static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                                          static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                                          static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    if (!programmer_exchange(command, channel_control) || state.response_length < 4) return false;
    crc = be32_response(1);
    return true;
}

bool image_check(uint32_t &length, uint32_t &crc) {
    const std::array<uint8_t, 1> command = {0x29};
    // The length comes back in bytes 1..4 and the CRC in bytes 5..8, both big-endian.
    if (!programmer_exchange(command, channel_control) || state.response_length < 8) return false;
    length = be32_response(1);
    crc = be32_response(5);
    return true;
}

// Packs bits 0..4 and 5..11 of speed into two bytes, so 100 gives 04 03; bits 12 and up are
// dropped.
bool set_shift_speed(uint16_t speed) {
    return programmer_exchange(std::vector<uint8_t>{0x1D, static_cast<uint8_t>(speed & 0x1F),
                                                    static_cast<uint8_t>((speed >> 5) & 0x7F)},
                               channel_control);
}

// Both ignore whether the exchange succeeded.
void update_announce(uint8_t device_type) { programmer_exchange(std::vector<uint8_t>{0x3C, device_type, 0x01}, channel_query); }
void update_done() { programmer_exchange(std::vector<uint8_t>{0x3D}, channel_query); }

// After the command, USB waits up to 121 × 100 ms for a re-attach plus 1 s; the other media wait a
// fixed 12 s. Success is judged only by SUCCESSFULLY appearing, in any letter case, in the 0x20
// reply on the control channel.
bool fpga_update(uint8_t selector) {
    usb::clear_usb_attach_flag();
    programmer_exchange(std::vector<uint8_t>{0x1F, selector}, channel_control);
    if (state.Commsmode == Comms_usb) {
        for (int i = 0; i < 121 && !usb::usb_attach_flag(); ++i) clock::delay_in_milliseconds(100);
        clock::delay_in_milliseconds(1000);
    } else {
        clock::delay_in_milliseconds(12000);
    }
    const TextResult status = text_command(0x20, channel_control, "");
    std::string upper = status.text;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("SUCCESSFULLY") != std::string::npos;
}

}  // namespace cfbdm::programmer
