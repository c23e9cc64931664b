/*
 * Drives a pod's trace capture over its trace channel. trace_start arms capture. trace_stop halts
 * it, reads the capture position and works out how many bytes are available. trace_read copies
 * captured bytes to the host. Reads are made in whole trace_block units; the part of a block the
 * host did not want is kept in capture.ahead and served first by the next trace_read, so
 * successive reads see one continuous stream. With a programmer on USB, whole blocks arrive in one
 * bulk transfer.
 */
#include "features/trace_capture.h"

#include "core/library_state.h"
#include "core/trace.h"
#include "pods/pod_protocol.h"
#include "programmer/sapinterface.h"
#include "usb/wdusb_main.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace cfbdm::features {
namespace {

constexpr uint8_t trace_channel = 127;
constexpr uint8_t capture_mode = 8;
constexpr uint32_t bulk_wait_ms = 3000;
enum Command : uint8_t { start = 1, stop = 2, position = 3, next_block = 4, rewind = 5, bulk = 7 };

struct CaptureState {
    bool armed = false;
    uint32_t available = 0;
    uint32_t skip = 0;
    std::array<uint8_t, trace_block> ahead{};  // the unused tail of the last block read
    uint32_t ahead_length = 0;
    uint32_t ahead_position = 0;

    void empty_read_ahead() { ahead_length = ahead_position = 0; }
} capture;

// One command on the trace channel; the pod command channel is put back whatever happens.
void trace_command(std::span<const uint8_t> bytes) {
    auto &st = library_state;
    // The saved channel is restored on both the normal and the exception path, and the exception
    // is then rethrown.
    const uint8_t saved = st.pod_channel;
    st.pod_channel = trace_channel;
    try {
        // Every byte but the last goes by send8 and the last by send_cmd, so bytes must not be
        // empty; every caller here passes at least two.
        for (std::size_t i = 0; i + 1 < bytes.size(); ++i) pods::send8(bytes[i]);
        pods::send_cmd(bytes.back());
    } catch (...) {
        st.pod_channel = saved;
        throw;
    }
    st.pod_channel = saved;
}

void read_block(uint8_t *into) {
    trace_command(std::array<uint8_t, 5>{7, next_block, 4, 0, 0});
    // A block is read one byte at a time, trace_block bytes in all, then acknowledged with
    // HS_GOOD.
    for (uint32_t i = 0; i < trace_block; ++i) into[i] = pods::recv8();
    pods::HS_GOOD();
}

bool programmer_on_usb() { return programmer::link_state().Commsmode == programmer::Comms_usb; }

// A programmer on USB sends n bytes at once; they arrive raw, outside its framed replies.
void read_bulk(uint8_t *into, uint32_t n) {
    trace_command(std::array<uint8_t, 7>{7, bulk, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0});
    pods::HS_GOOD();
    if (!usb::usb_read_block(std::span(into, n), bulk_wait_ms)) {
        trace_line("Trace capture: bulk read incomplete");
        // An incomplete bulk read marks the interface not responding; the destination may be only
        // partly filled.
        library_state.interface_responding = 0;
        pods::HS_GOOD();
    }
}

}  // namespace

// The code counts steps of four times upward from trace_buffer_size. A size 16 times
// trace_buffer_size gives code 2, and a size never reached also gives 0.
uint8_t trace_size_code(uint32_t size) {
    uint8_t code = 0;
    for (uint32_t s = trace_buffer_size; s <= 0x8000000; s <<= 2, ++code)
        if (s == size) return code;
    return 0;
}

// For a position that is not a multiple of 8, with remainder r, the skip is 16 - 2r. For example,
// position 0x1003 gives 10.
uint32_t trace_skip(uint32_t position) { return position % 8 == 0 ? 0 : 16 - 2 * (position % 8); }

void trace_start() {
    TraceScope scope("trace_start");
    trace_command(std::array<uint8_t, 4>{7, start, capture_mode, trace_size_code(trace_buffer_size)});
    pods::HS_GOOD();
    capture.empty_read_ahead();
    capture.armed = true;
}

void trace_stop() {
    TraceScope scope("trace_stop");
    trace_command(std::array<uint8_t, 2>{7, stop});
    pods::HS_GOOD();
    trace_command(std::array<uint8_t, 2>{7, position});
    const uint32_t high = pods::RECV16();
    const uint32_t p = high << 16 | pods::RECV16();
    pods::HS_GOOD();
    capture.skip = trace_skip(p);
    // The position is rounded down to a multiple of 8, and the skip is added after. For example,
    // position 0x1003 gives 0x1000 + 10 = 0x100A.
    capture.available = p & ~uint32_t{7};
    // Only when the rounded position differs from trace_buffer_size is the rewind sent, the
    // read-ahead emptied and capture marked armed.
    if (capture.available != trace_buffer_size) {
        trace_command(std::array<uint8_t, 2>{7, rewind});
        pods::HS_GOOD();
        capture.empty_read_ahead();
        capture.armed = true;
    }
    capture.available += capture.skip;
    tracef("  Position=${} Available=${}", hex8(p), hex8(capture.available));
}

uint32_t trace_available() { return capture.available; }

void trace_read(std::span<uint8_t> destination) {
    TraceScope scope("trace_read({})", hex8(static_cast<uint32_t>(destination.size())));
    if (destination.empty()) return;  // a host may ask for nothing, with no buffer
    uint8_t *out = destination.data();
    uint32_t n = static_cast<uint32_t>(destination.size());
    // Bytes left over from the previous block are served first; on the first read ahead_length is
    // 0, so none are.
    const uint32_t served = std::min(n, capture.ahead_length - capture.ahead_position);
    std::memcpy(out, capture.ahead.data() + capture.ahead_position, served);
    capture.ahead_position += served;
    out += served;
    n -= served;
    // With 2.5 blocks still wanted, two whole blocks go straight to the host and the last half
    // block is taken through the read-ahead.
    const uint32_t whole = n / trace_block * trace_block;
    if (whole > 0 && programmer_on_usb()) {
        read_bulk(out, whole);
    } else {
        for (uint32_t done = 0; done < whole; done += trace_block) read_block(out + done);
    }
    out += whole;
    n -= whole;
    if (n > 0) {
        // A full block is read into the read-ahead; its first n bytes go to the host and the rest
        // wait for the next read.
        read_block(capture.ahead.data());
        std::memcpy(out, capture.ahead.data(), n);
        capture.ahead_length = trace_block;
        capture.ahead_position = n;
    }
    // Available drops by the whole request, including bytes served from the read-ahead, and stops
    // at 0.
    capture.available -= std::min(capture.available, static_cast<uint32_t>(destination.size()));
}

}  // namespace cfbdm::features
