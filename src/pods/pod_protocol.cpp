/*
 * Carries the pod command protocol over two carriers. On the direct link (transport_kind 1), bytes
 * queued by send8 collect in st.pod_packet behind a four-byte header. They go out through the
 * device link chosen by pod_subkind when send_cmd_wait adds the last byte. On the programmer link
 * (transport_kind 2), they collect in st.programmer_queue and go through the installed exchange,
 * whose reply is kept in response. RECV16 and recv8 then take reply bytes through receive, high
 * byte first. st.interface_responding is the shared failure flag: a lost or wrong acknowledge
 * zeroes it, later sends and receives do nothing and return 0, and HS_GOOD turns it into a
 * CommandException.
 */
#include "pods/pod_protocol.h"

#include "bdm/run_control.h"
#include "core/clock.h"
#include "core/guard.h"
#include "core/host.h"
#include "core/library_state.h"
#include "core/trace.h"
#include "link/pod_primitives.h"
#include "osbdm/osbdm_header.h"
#include "parallel/shift.h"
#include "programmer/sapinterface.h"
#include "usb/wdusb_main.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>

namespace cfbdm::pods {
namespace {

// Short alias for the shared library state; every function here reads and writes the pod's state
// through it.
auto &st = library_state;

// The byte the pod answers each direct packet with, read before any reply data; a programmer reply
// must end with it, and send_programmer strips it.
constexpr uint8_t ack = 0xEE;
// The wait given to send_cmd, to information queries and to send_cmd_std over Ethernet.
constexpr uint32_t long_wait_ms = 5000;
constexpr uint32_t standard_wait_ms = 1250;
// 0xAA, 0x55 and the payload length as a 16-bit big-endian count; the USB link strips these four
// bytes because its frame carries only the payload.
constexpr std::size_t packet_header = 4;
// The channel that send_cmd_channel switches to for the information query, for that one packet
// only.
constexpr uint8_t information_channel = 26;

bool direct_link() { return st.transport_kind == 1; }
bool programmer_link() { return st.transport_kind == 2; }

// "(HC=$FFxx/HE=$FFxx)" while the pod answers.
std::string prefix() { return fmt::format("(HC=$FFxx/HE=${}xx)", hex2(st.interface_responding >> 8)); }

// ---- The pod's data register ----

// What the pod's data register holds, as far as this library knows: a data-port write (7, 1,
// value) sets it, and so does a raw frame (7, 2, drive bits, word), which is shifted with that
// image and leaves it there. Nothing else the engine sends touches it; anything that may restart
// the pod, a packet without an answer and another link make it unknown again.
struct DataRegister {
    bool known = false;
    uint8_t value = 0;
    // The link the value was seen on; data_register_holds trusts the value only on that same link.
    uint8_t transport_kind = 0, pod_subkind = 0;
    uint16_t port_number = 0;
    // The USB layer's reopen count when the value was recorded, so that a reopened device counts
    // as another link.
    uint64_t usb_reopens = 0;
};
DataRegister data_register;

void forget_data_register() { data_register.known = false; }

// Example: 0x40 written on USB port 21 is trusted for a second write of 0x40 there, but not after
// a switch to port 22 or a USB reopen.
bool data_register_holds(uint8_t value) {
    const DataRegister &r = data_register;
    return r.known && r.value == value && r.transport_kind == st.transport_kind && r.pod_subkind == st.pod_subkind &&
           r.port_number == st.port_number && r.usb_reopens == usb::usb_reopen_count();
}

// After a packet went out; `head`: its first bytes (7, the command code, the first parameter).
void note_data_register(std::span<const uint8_t> head) {
    // A pod that stopped answering may have restarted, so its value is dropped. A packet that does
    // not start with 7 leaves the register alone. Example: head {7, 1, 0x40} records 0x40; {7, 34}
    // forgets it; {4, 0x7F, 0xFE} changes nothing.
    if (st.interface_responding == 0 || head.size() < 2 || head[0] != 7) {
        if (st.interface_responding == 0) forget_data_register();
        return;
    }
    const uint8_t code = head[1];
    // The value is the third byte, so a head of two bytes records nothing.
    if ((code == 1 || code == 2) && head.size() >= 3) {
        data_register = {true, head[2], st.transport_kind, st.pod_subkind, st.port_number, usb::usb_reopen_count()};
    } else if (code == 34 || code >= 128) {
        forget_data_register();  // target power, firmware and boot-loader commands, resynchronisation
    }
}

// ---- Device links ----

std::array<uint8_t, 1280> read_buffer{};

// The USB device layer's link: one frame out, one reply frame into the receive store.
struct ReceiveStore {
    // One reply frame as read from the USB layer; length is its size and position is how much
    // receive has taken so far.
    std::array<uint8_t, 1280> bytes{};
    uint32_t length = 0;
    uint32_t position = 0;
    void clear() { length = position = 0; }
    uint32_t unread() const { return length - position; }
};
ReceiveStore store;

// A failed read sets the length to zero, so bytes from an earlier frame are never read as this
// reply.
bool read_reply_into_store(uint32_t wait_ms) {
    uint32_t length = 0;
    const bool ok = usb::usb_read_frame(store.bytes, length, wait_ms);
    store.length = ok ? length : 0;
    store.position = 0;
    return ok;
}

// Clears the device's status and drops any reply bytes not yet read.
void usb_link_reset() {
    usb::usb_clear_status();
    store.clear();
}
uint32_t usb_link_pending() { return store.unread(); }
// Copies at most what is unread, so a short frame returns fewer bytes than asked; receive treats
// that as a lost reply.
uint32_t usb_link_read(std::span<uint8_t> into) {
    const uint32_t n = std::min(static_cast<uint32_t>(into.size()), store.unread());
    std::copy_n(store.bytes.begin() + store.position, n, into.begin());
    store.position += n;
    return n;
}
uint32_t usb_link_error() { return usb::usb_last_status(); }
// The store is cleared first, so pending only counts this packet's reply. Only the direct link
// resynchronises after a lost reply; the programmer link returns with an empty store.
void usb_link_write(std::span<const uint8_t> packet, uint32_t wait_ms) {
    store.clear();
    if (!usb::usb_write_frame(packet.subspan(packet_header))) return;
    if (read_reply_into_store(wait_ms) || !direct_link()) return;
    // A lost reply: the resynchronisation packet, with short time-outs, and whatever it brings.
    static constexpr std::array<uint8_t, 2> resync = {0x07, 0xFF};
    // The usual write time-out is restored at once, so only the resynchronisation packet uses 250
    // ms.
    const uint32_t saved = usb::usb_write_timeout();
    usb::set_usb_write_timeout(250);
    const bool written = usb::usb_write_frame(resync);
    usb::set_usb_write_timeout(saved);
    if (written) read_reply_into_store(250);
    // After a lost reply the pod's state is unknown, so the next data-port write always goes out.
    forget_data_register();
}

// The members in order: reset, pending, read, write and error.
const DeviceLink usb_link{usb_link_reset, usb_link_pending, usb_link_read, usb_link_write, usb_link_error};

// Never has bytes, reads nothing, ignores writes and always reports error 1, so send_direct and
// HS_GOOD treat every packet on it as a failure.
const DeviceLink none_link{[] {}, [] { return uint32_t{0}; }, [](std::span<uint8_t>) { return uint32_t{0}; },
                           [](std::span<const uint8_t>, uint32_t) {}, [] { return uint32_t{1}; }};

// Indexed by pod_subkind: slot 1 is the USB device layer; slots 0 and 2 are replaced by
// install_device_link; slot 3 always stays the none link.
std::array<const DeviceLink *, 4> links = {&none_link, &usb_link, &none_link, &none_link};

// A subkind beyond the table falls back to slot 3, which is the none link.
const DeviceLink &link() { return *links[st.pod_subkind < links.size() ? st.pod_subkind : 3]; }

// ---- Programmer link ----

ProgrammerExchange programmer_exchange = nullptr;
FirmwareCheck firmware_check = nullptr;
std::vector<uint8_t> response;  // the programmer's reply, 0xEE removed

// ---- Sending ----

void send_direct(uint8_t last, uint32_t wait_ms) {
    const DeviceLink &l = link();
    if (l.pending() > 0) {
        trace_line(prefix() + " : WARNING - EXTRA CHARACTER REMOVED FROM PROTOCOL!");
        while (l.pending() > 0) l.read(std::span(read_buffer).first(1));
    }
    auto &packet = st.pod_packet;
    // Covers a packet never set up by reset_queues, so the header bytes always have room.
    if (packet.size() < packet_header) packet.assign(packet_header, 0);
    packet.push_back(last);
    const std::size_t count = packet.size() - packet_header;
    packet[0] = 0xAA;
    packet[1] = 0x55;
    packet[2] = static_cast<uint8_t>(count >> 8);
    packet[3] = static_cast<uint8_t>(count);
    l.write(packet, wait_ms + 100);
    // Back to a bare header, so the next send8 starts a new packet.
    packet.resize(packet_header);
    // Every link but the FTDI pod's has the whole reply when its write returns, or nothing; the
    // FTDI pod's read waits for the acknowledge (up to the wait the write was given), and what it
    // did not bring counts as a wrong one.
    read_buffer[0] = 0;
    // A link error ends here without a trace line; the acknowledge check below traces its own
    // failure.
    if (l.error() != 0 || (l.read(std::span(read_buffer).first(1)) < 1 && st.pod_subkind != 0)) {
        st.interface_responding = 0;
        return;
    }
    if (read_buffer[0] != ack) {
        trace_line(prefix() + " : ACK WRONG CHARACTER IN PROTOCOL - NOT EE!");
        st.interface_responding = 0;
    }
}

// queue[0], the leading 7 or 4, is not sent; the payload starts at the command code, shifted by
// command_offset. Example: queue {7, 162} with last 2 and offset 0 sends {162, 2}. A reply {0x00,
// 0x05, 0xEE} becomes response {0x00, 0x05}, which RECV16 then reads as 5.
void send_programmer(uint8_t last, uint32_t wait_ms) {
    auto &queue = st.programmer_queue;
    queue.push_back(last);
    // Only a queue that has a command code gets the offset.
    if (queue.size() >= 2) queue[1] = static_cast<uint8_t>(queue[1] + st.command_offset);
    std::vector<uint8_t> reply;
    // A missing exchange or a one-byte queue counts as a failed packet.
    const bool ok = queue.size() >= 2 && programmer_exchange &&
                    programmer_exchange(st.pod_channel, std::span(queue).subspan(1), wait_ms + 225, reply);
    // A reply is accepted only when it ends with the acknowledge; reading then restarts at the
    // response's first byte.
    if (ok && !reply.empty() && reply.back() == ack) {
        st.interface_responding = 0xFFFF;
        st.reply_read_position = 1;
        reply.pop_back();
        response = std::move(reply);
    } else {
        st.interface_responding = 0;
    }
    queue.clear();
}

// Takes n reply bytes (1 or 2) as one value; false when they are not there (the link's failure
// raises CommandException).
bool receive(uint32_t n, uint16_t &value) {
    // On the direct link a short read calls HS_GOOD; it returns false only when the link itself
    // reports no error.
    if (direct_link()) {
        if (link().read(std::span(read_buffer).first(n)) < n) {
            HS_GOOD();
            return false;
        }
        value = n == 2 ? static_cast<uint16_t>(read_buffer[0] << 8 | read_buffer[1]) : read_buffer[0];
        return true;
    }
    if (programmer_link()) {
        // reply_read_position is 1-based. Example: position 3 with n = 2 reads response[2] and
        // response[3], then moves the position to 5.
        const std::size_t at = st.reply_read_position - 1u;
        if (response.size() < at + n) return false;
        value = n == 2 ? static_cast<uint16_t>(response[at] << 8 | response[at + 1]) : response[at];
        st.reply_read_position = static_cast<uint16_t>(st.reply_read_position + n);
        return true;
    }
    return false;
}

// Used at install and at every RESET_CABLE, so no bytes from an interrupted packet reach the next
// one.
void reset_queues() {
    forget_data_register();
    st.programmer_queue.clear();
    st.reply_read_position = 1;
    st.pod_packet.assign(packet_header, 0);
}

// The engine's view of this protocol.
class Protocol final : public PodPrimitives {
public:
    void send8(uint8_t byte) override { pods::send8(byte); }
    void send_cmd_std(uint8_t last) override { pods::send_cmd_std(last); }
    void send_cmd(uint8_t last) override { pods::send_cmd(last); }
    uint16_t recv16() override { return RECV16(); }
    uint8_t pod_port_read(uint16_t port) override { return pods::pod_port_read(port); }
    void pod_port_write(uint16_t port, uint8_t value) override { pods::pod_port_write(port, value); }
    uint16_t max_pod_payload() override { return pods::max_pod_payload(); }
    void set_shift_speed(uint16_t speed) override { set_quenlo_hw_shift_speed(speed); }
    bool osbdm_block_read(uint32_t address, uint32_t length, uint8_t width, uint8_t *data) override {
        return osbdm::osbdm_do_read_block(0, width, address, length, data);
    }
    bool osbdm_block_write(uint32_t address, uint32_t length, uint8_t width, const uint8_t *data) override {
        return osbdm::osbdm_do_write_block(0, width, address, length, data);
    }
};

Protocol protocol;

// On the programmer link the answer comes from the device type code alone, and pod_subkind 2 is
// never capable. Otherwise the information query is sent. interface_responding is then set back to
// 0xFFFF whatever happened, so a pod that did not know the query still counts as answering. Any
// pending reply bytes mean the pod is capable; its two words are read and thrown away so the reply
// is used up.
bool capability_test() {
    if (programmer_link()) {
        const int32_t model = programmer::device_type_code();
        return model == 13 || model == 14;
    }
    if (st.pod_subkind == 2) return false;
    send8(7);
    send8(162);
    send_cmd_channel(1, information_channel, 0, long_wait_ms);
    st.interface_responding = 0xFFFF;
    if (pending_reply_bytes() == 0) return false;
    RECV16();
    RECV16();
    return true;
}

// The programmer's firmware version text, "5.05": its first digit and the two after the point.
void read_programmer_version() {
    // A text shorter than two characters or without '.' in second place becomes "0.00". Example:
    // "5.05" gives major 5 and minor 5, which is traced as 5.05. Text whose digits are not digits,
    // or "5.1", leaves both values as they were; RESET_CABLE zeroes them before this call.
    std::string text = programmer::text_command(0x1D, 1, "").text.substr(0, 10);
    if (text.size() < 2 || text[1] != '.') text = "0.00";
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.size() >= 4 && digit(text[0]) && digit(text[2]) && digit(text[3])) {
        st.interface_major = static_cast<uint8_t>(text[0] - '0');
        st.interface_minor = static_cast<uint8_t>((text[2] - '0') * 10 + (text[3] - '0'));
    }
    tracef("{})  Interface Version :{}.{:02}", prefix(), st.interface_major.load(), st.interface_minor.load());
}

// Chosen by interface_major; the trailing space separates the name from the text that follows it
// in the banner.
const char *family_banner() {
    switch (st.interface_major) {
    case 2: return "TETHRA12 ";
    case 3:
    case 4: return "BDM QUENLO ";
    case 5: return "USB-QN-CF ";
    default: return "Tavix Interface ";
    }
}

// The "detected" line names the pod as the port list does: the name its firmware version stands
// for is kept where the pod's product carries it ("USB-QN-CF REV C"), and gives way to the product
// where it does not (an FTDI "USB-ML-CF" pod also runs 5.xx firmware).
std::string banner() {
    // Compared case-insensitively, without the family's trailing space. Example: family "USB-QN-CF
    // " and product "usb-qn-cf rev c" give "USB-QN-CF "; product "USB-ML-CF" gives "USB-ML-CF ".
    const std::string family = family_banner();
    const std::string &product = st.interface_product;
    const auto upper = [](std::string t) {
        for (char &c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return t;
    };
    if (product.empty() || upper(product).find(upper(family.substr(0, family.size() - 1))) != std::string::npos) return family;
    return product + " ";
}

}  // namespace

// The primitives are installed first, then the interface reset hook, and the queues are emptied
// last.
void install_pod_protocol() {
    install_pod_primitives(&protocol);
    bdm::set_pod_interface_reset(RESET_CABLE);
    reset_queues();
}

// Only subkinds 0 and 2 can be replaced; a null link restores the none link. Subkind 1 always
// keeps the USB device layer.
void install_device_link(uint8_t pod_subkind, const DeviceLink *link_ops) {
    if (pod_subkind == 0 || pod_subkind == 2) links[pod_subkind] = link_ops ? link_ops : &none_link;
}

void install_programmer_exchange(ProgrammerExchange exchange) { programmer_exchange = exchange; }

void install_firmware_check(FirmwareCheck check) { firmware_check = check; }

uint32_t device_link_error() { return link().error(); }

// Once the pod stopped answering, the rest of a packet is dropped, and so is every byte sent while
// transport_kind is 0.
void send8(uint8_t byte) {
    if (st.interface_responding == 0) return;
    if (direct_link()) {
        if (st.pod_packet.size() < packet_header) st.pod_packet.assign(packet_header, 0);
        st.pod_packet.push_back(byte);
    } else if (programmer_link()) {
        st.programmer_queue.push_back(byte);
    }
}

// The first three bytes are copied before sending, because sending clears the packet or the queue.
// Example: a packet holding 7 and 1 with last 0x40 gives head {7, 1, 0x40}. They are noted only
// after the send, so a failure that zeroed interface_responding makes the register unknown.
void send_cmd_wait(uint8_t last, uint32_t wait_ms) {
    if (st.interface_responding == 0) return;
    const bool direct = direct_link();
    if (!direct && !programmer_link()) return;
    // The packet's first bytes, for what it does to the pod's data register.
    const std::vector<uint8_t> &queued = direct ? st.pod_packet : st.programmer_queue;
    const std::size_t skip = direct ? std::min(packet_header, queued.size()) : 0;
    std::array<uint8_t, 3> head{};
    std::size_t head_size = 0;
    for (std::size_t i = skip; i < queued.size() && head_size < head.size(); ++i) head[head_size++] = queued[i];
    // The last byte counts only when fewer than three bytes were queued before it.
    if (head_size < head.size()) head[head_size++] = last;
    if (direct)
        send_direct(last, wait_ms);
    else
        send_programmer(last, wait_ms);
    note_data_register(std::span(head).first(head_size));
}

void send_cmd(uint8_t last) { send_cmd_wait(last, long_wait_ms); }

// A programmer reached over Ethernet always gets the long wait.
void send_cmd_std(uint8_t last) {
    const bool over_ethernet = programmer_link() && programmer::link_state().Commsmode == programmer::Comms_ethernet;
    send_cmd_wait(last, over_ethernet ? long_wait_ms : standard_wait_ms);
}

// The channel and offset are restored afterwards, so only this packet uses them; offset 0 sends
// the command code as it is.
void send_cmd_channel(uint8_t last, uint8_t channel, uint8_t offset, uint32_t wait_ms) {
    const uint8_t saved_channel = st.pod_channel, saved_offset = st.command_offset;
    st.pod_channel = channel;
    st.command_offset = offset;
    send_cmd_wait(last, wait_ms);
    st.pod_channel = saved_channel;
    st.command_offset = saved_offset;
}

// reply_word is cleared first, so a failed read leaves 0 there and returns 0; callers then use
// HS_GOOD. If receive throws, Level's destructor closes the trace level as the stack unwinds.
uint16_t RECV16() {
    st.reply_word = 0;
    // A block read receives hundreds of words a packet: build no trace text while the log is off.
    struct Level {
        bool open = trace_enabled();
        Level() {
            if (open) trace_enter(prefix() + "RECV16_RevB");
        }
        ~Level() {
            // Checked again so that no leave goes to a log that was switched off meanwhile.
            if (open && trace_enabled()) trace_leave();
        }
    } level;
    if (st.interface_responding == 0) {
        if (trace_enabled()) trace_line(prefix() + " : ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!");
        return 0;
    }
    uint16_t value = 0;
    if (!receive(2, value)) {
        st.interface_responding = 0;
        return 0;
    }
    st.reply_word = value;
    if (trace_enabled()) tracef("{}   Result = (0x{})", prefix(), hex4(value));
    return value;
}

// Works like RECV16 for a single byte, but builds its trace text every time.
uint8_t recv8() {
    st.reply_word = 0;
    if (st.interface_responding == 0) {
        trace_line(prefix() + " : ALREADY ERROR HS_ERROR=0!!!!!!!!!!!!!!!!!!");
        return 0;
    }
    uint16_t value = 0;
    if (!receive(1, value)) {
        trace_line(prefix() + " : ERROR HS_ERROR=0 (100)");
        st.interface_responding = 0;
        return 0;
    }
    st.reply_word = value;
    return static_cast<uint8_t>(value);
}

// Always 0 on the programmer link, where the whole reply is already in response.
uint16_t pending_reply_bytes() {
    if (!direct_link() || st.interface_responding == 0) return 0;
    return static_cast<uint16_t>(link().pending());
}

// The trace levels that were open when the pod failed close themselves as the exception unwinds
// them, so no levels are closed here by hand.
bool HS_GOOD() {
    // The direct link also needs a link with no error. Any other case traces and throws a
    // CommandException with an empty message, so false is never returned.
    if (direct_link() && link().error() == 0 && st.interface_responding != 0) return true;
    if (programmer_link() && st.interface_responding != 0) return true;
    trace_line(prefix() + "HS_GOOD: An ERROR has occured. Will Attempt to recover.");
    throw CommandException("");
}

// 56 bytes for the open-source pod on the direct link; 1200 otherwise, which still fits the
// 1280-byte buffers.
uint16_t max_pod_payload() { return direct_link() && st.pod_subkind == 2 ? 56 : 1200; }

// Emulates parallel-port registers at port_base_address. The base address returns the data shadow
// and base + 2 the control shadow, each only once it has been written. Base + 1 asks the pod with
// 7, 0 and keeps the reply's low byte. Addresses up to 64 and any others return 255.
uint8_t pod_port_read(uint16_t address) {
    if (address <= 64) return 255;
    uint8_t value = 255;
    if (address == st.port_base_address && st.pod_data_shadow_written) value = st.pod_data_shadow;
    if (address == st.port_base_address + 2 && st.pod_control_shadow_written) value = st.pod_control_shadow;
    if (address == st.port_base_address + 1 && (direct_link() || programmer_link())) {
        send8(7);
        send_cmd_std(0);
        value = static_cast<uint8_t>(RECV16());
    }
    return value;
}

// The control register is only shadowed. A data write goes to the pod as 7, 1, value, unless the
// register already holds it. Example: 0x40 written twice on the same link updates the shadow both
// times but sends only one packet.
void pod_port_write(uint16_t address, uint8_t value) {
    if (address <= 64) return;
    if (address == st.port_base_address + 2) {
        st.pod_control_shadow = value;
        st.pod_control_shadow_written = true;
    } else if (address == st.port_base_address) {
        st.pod_data_shadow = value;
        st.pod_data_shadow_written = true;
        // Writing what the register already holds would change no line: a round trip saved
        // (after a single step, for one, BKPT is asserted again while it still is).
        if (data_register_holds(value)) return;
        if (direct_link() || programmer_link()) {
            send8(7);
            send8(1);
            send_cmd_std(value);
        }
    }
}

// The speed is stored in pod_shift_speed. The direct link sends its low byte with 7, 10; the
// programmer link hands the full value to the programmer's own call.
void set_quenlo_hw_shift_speed(uint16_t speed) {
    TraceScope scope("{}set_quenlo_hw_shift_speed({})", prefix(), hex2(speed));
    st.pod_shift_speed = speed;
    if (direct_link()) {
        send8(7);
        send8(10);
        send_cmd_std(static_cast<uint8_t>(speed));
    } else if (programmer_link()) {
        programmer::set_shift_speed(speed);
    }
}

// Supported only on the programmer link, or on the direct link with pod_model 2 on subkind 1. If
// the pod was lost, HS_GOOD throws before the wait. The wait is the configured delay for the link
// plus 250 ms.
void target_power_off() {
    const bool supported = programmer_link() || (direct_link() && st.pod_model == 2 && st.pod_subkind == 1);
    if (!supported) {
        trace_line("Error 15002: poweruptarget not implemented");
        return;
    }
    send8(7);
    send_cmd(34);
    HS_GOOD();
    const uint32_t delay = programmer_link() ? st.vorlanpro_power_down_delay : st.quenlo_power_down_delay;
    clock::delay_in_milliseconds(static_cast<int32_t>(delay + 250));
}

// Packet 4, address high, address low, then 2; one word comes back. Example: 0x7FFE sends 4, 0x7F,
// 0xFE, 2.
uint16_t READ_CABLE_WORD(uint16_t address) {
    TraceScope scope("{}READ_CABLE_WORD({})", prefix(), hex8(address));
    send8(4);
    send8(static_cast<uint8_t>(address >> 8));
    send8(static_cast<uint8_t>(address));
    send_cmd_std(2);
    RECV16();
    HS_GOOD();
    tracef("{}Result = ${}", prefix(), hex4(st.reply_word));
    return st.reply_word;
}

// The two words hold ASCII digits. Example: a first word 0x35xx gives major 5, and a second word
// 0x3035 gives minor 5. The checksum word sits at the top of the address's 16 KB block: 0x4058
// checks 0x7FFE and 0xC058 checks 0xFFFE. An erased word, 0xFFFF, sets both parts to 255.
void Check_firmware_version(uint16_t address) {
    TraceScope scope("Check_firmware_version at address ${}", hex8(address));
    if (direct_link() && st.pod_subkind == 2) {
        // The open-source pod's library reported the version when the pod was opened.
        st.interface_major = osbdm::osbdm_version().build_ver();
        st.interface_minor = osbdm::osbdm_version().build_ver_rev();
        tracef("{})  Interface Major Rev:{}", prefix(), st.interface_major.load());
        tracef("{})  Interface Minor Rev:{}", prefix(), st.interface_minor.load());
        return;
    }
    send8(4);
    send8(static_cast<uint8_t>(address >> 8));
    send8(static_cast<uint8_t>(address));
    send_cmd_std(4);
    const uint16_t first = RECV16();
    st.interface_major = static_cast<uint8_t>((first >> 8) - 0x30);
    const uint16_t second = RECV16();
    st.interface_minor = static_cast<uint8_t>(((second >> 8) - 0x30) * 10 + ((second & 0xFF) - 0x30));
    if (trace_enabled()) {
        tracef("{})  Interface Major Rev:{}", prefix(), static_cast<char>(first >> 8));
        tracef("{})  Interface Minor Rev:{}{}", prefix(), static_cast<char>(second >> 8), static_cast<char>(second));
    }
    if (READ_CABLE_WORD(static_cast<uint16_t>((address & 0xC000) | 0x3FFE)) == 0xFFFF) {
        trace_line("FIRMWARE BLOCK HAS NO CHECKSUM!");
        st.interface_major = st.interface_minor = 255;
    }
}

// The low byte of the reply word to 7, 149.
uint8_t get_upgrade_crc8() {
    TraceScope scope("get_upgrade_crc8");
    send8(7);
    send_cmd_std(149);
    const auto crc = static_cast<uint8_t>(RECV16());
    tracef("Result {}", hex2(crc));
    return crc;
}

// The command code is 128 or more, so note_data_register forgets the data register afterwards.
void switch_to_updated_firmware() {
    TraceScope scope("{})switch_to_updated_firmware", prefix());
    send8(7);
    send_cmd(144);
}

// The information query 7, 162 for an item, by the item's parameter in `parameters` (2 beyond it).
static void send_info_query(uint8_t item, const std::array<uint8_t, 7> &parameters) {
    send8(7);
    send8(162);
    send_cmd_channel(item < parameters.size() ? parameters[item] : 2, information_channel, 0, long_wait_ms);
}

// Two words, high first, combined. Example: 0x0000 and 0x01F9 give 505, which RESET_CABLE splits
// into major 5 and minor 5. Any value of 10000 or more becomes 0.
uint32_t query_pod_info(uint8_t item) {
    send_info_query(item, {0, 1, 2, 5, 2, 3, 4});
    const uint32_t high = RECV16();
    const uint32_t value = high * 65536 + RECV16();
    return value >= 10000 ? 0 : value;
}

// On the programmer link, with at least four reply bytes, the first four are a big-endian number
// and the rest is "code,text". Otherwise the number comes from a second query through
// query_pod_info, after which interface_responding is zeroed.
PodInfoRecord read_pod_info_record(uint8_t item) {
    send_info_query(item, {0, 1, 1, 5, 2, 3, 4});  // item 2 asks for parameter 1 here
    PodInfoRecord r;
    if (st.interface_responding == 0 || !programmer_link() || response.size() < 4) {
        r.number = query_pod_info(item);
        st.interface_responding = 0;
        return r;
    }
    // At most 255 reply bytes become text.
    const std::string text(response.begin(), response.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(response.size(), 255)));
    r.number = static_cast<uint32_t>(static_cast<uint8_t>(text[0]) << 24 | static_cast<uint8_t>(text[1]) << 16 |
                                     static_cast<uint8_t>(text[2]) << 8 | static_cast<uint8_t>(text[3]));
    const auto trim = [](std::string t) {
        const auto first = t.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return std::string();
        return t.substr(first, t.find_last_not_of(" \t\r\n") - first + 1);
    };
    // Example: bytes 00 00 01 F9 followed by " 3,Ready\r\n" give number 505, code 3 and text
    // "Ready". The code is parsed only when it has 1 to 9 digits, so stoul cannot overflow;
    // otherwise code stays 255.
    const std::string rest = trim(text.substr(4));
    if (rest.size() < 2) return r;
    const auto comma = rest.find(',');
    const std::string digits = rest.substr(0, comma);
    if (!digits.empty() && digits.size() <= 9 && digits.find_first_not_of("0123456789") == std::string::npos)
        r.code = static_cast<uint32_t>(std::stoul(digits));
    r.text = comma == std::string::npos ? std::string() : trim(rest.substr(comma + 1));
    return r;
}

// Error flags and the capability are cleared even with transport_kind 0, which returns before any
// pod is contacted. interface_responding is set first, so the probing packets are not dropped.
// Pods capable of the information query take their version from query item 4, replacing what the
// version reads found. The banner and firmware check run only while banner_pending is set; shift
// speeds are applied last.
void RESET_CABLE() {
    TraceScope scope("{}RESET_CABLE", prefix());
    st.error_flags = 0;
    st.info_query_capable = false;
    if (st.transport_kind == 0) return;
    st.interface_responding = 0xFFFF;
    reset_queues();
    // Set only for models 1 to 3 on subkind 1 of the direct link.
    if (direct_link() && st.pod_subkind == 1 && st.pod_model >= 1 && st.pod_model <= 3) st.update_code_base = 128;
    if (direct_link()) {
        link().reset();
        st.info_query_capable = capability_test();
        Check_firmware_version(0x4058);
        // Pods without the information query are checked through their memory. A low byte of the
        // word at 0x7FFE that matches the pod's upgrade CRC, and 0x4000 not erased, switch an FTDI
        // pod (subkind 0) to its updated firmware.
        if (st.pod_subkind != 2 && !st.info_query_capable) {
            if (st.interface_major > 16) Check_firmware_version(0xC058);
            const auto crc = static_cast<uint8_t>(READ_CABLE_WORD(0x7FFE));
            if (crc == get_upgrade_crc8() && READ_CABLE_WORD(0x4000) != 0xFFFF && st.pod_subkind == 0)
                switch_to_updated_firmware();
        }
    } else {
        // A non-zero identify result marks the programmer as not answering; the capability test
        // still runs.
        if (programmer::programmer_identify() != 0) st.interface_responding = 0;
        st.info_query_capable = capability_test();
        st.interface_major = st.interface_minor = 0;
        if (st.interface_responding != 0) read_programmer_version();
    }
    if (st.info_query_capable) {
        const uint32_t v = query_pod_info(4);
        if (st.interface_responding != 0) {
            st.interface_major = static_cast<uint8_t>(v / 100);
            st.interface_minor = static_cast<uint8_t>(v % 100);
        }
    }
    if (st.interface_responding == 0) {
        report_message("Could not contact Tavix Hardware Interface. Check Power and Connections.");
        return;
    }
    // Programmer families 0 and 1 have their own names; every other value is named OpenSDA.
    std::string text = programmer_link() ? (st.programmer_family == 0 ? "VORLAN " : st.programmer_family == 1 ? "SENTREL " : "OpenSDA ")
                                          : banner();
    if (st.banner_pending) {
        st.banner_pending = false;
        report_message(fmt::format("{}detected - Flash Version {}.{:02}", text, st.interface_major.load(),
                                   st.interface_minor.load()));
        if (firmware_check) firmware_check();
    }
    apply_shift_speeds();
}

// Example: major 5 and minor 5 give 505.
uint16_t cable_version() { return static_cast<uint16_t>(st.interface_major * 100 + st.interface_minor); }

}  // namespace cfbdm::pods
