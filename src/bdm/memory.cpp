/*
 * Reads and writes target memory in bytes, words and longs. A single access is either one pod
 * command answered by data and status words or, on the direct path, a command frame, address and
 * data frames, and a closing result NOP. Block reads widen the range to whole elements and split
 * it into chunks sized from the pod payload. Each chunk's bytes and per-byte error codes are
 * staged in two shared buffers before the asked bytes are copied out. Block writes move a
 * WriteCursor through leading bytes, whole elements and trailing bytes, stopping once buss_error
 * is set. Outcomes land in buss_error, error_flags and data_from_cpu.
 */
#include "bdm/memory.h"

#include "bdm/exchange.h"
#include "bdm/pod_command.h"
#include "core/clock.h"
#include "core/trace.h"

#include <algorithm>
#include <array>
#include <span>

namespace cfbdm::bdm {
namespace {

auto &st = library_state;

// The largest pod payload, and the size of the block-read staging buffers.
constexpr uint32_t max_payload = 1200;
// The smallest payload that still leaves room for one element of every block command; a link that
// claims less is taken at this, so that no chunk is ever empty.
constexpr uint32_t min_payload = 12;
// The open-source pod's driver library reads this much at a time.
constexpr uint32_t osbdm_chunk = 1200;

// Staging of one block-read chunk: the bytes and their error bytes.
std::array<uint8_t, max_payload> staged_data;
// One error byte per staged byte: 0 for success, 1 for a failed direct-path element, the pod's
// status byte on the pod path, and 2 for a failed open-source pod chunk.
std::array<uint8_t, max_payload> staged_errors;

const char *size_name(AccessSize size) {
    return size == long_access ? "long" : size == word_access ? "word" : "byte";
}
// AccessSize values are element byte counts, so doubling gives hex digits: long gives 8.
int hex_digits(AccessSize size) { return size * 2; }

uint16_t read_command(AccessSize size) {
    const auto &c = commands();
    return size == long_access ? c.read_long : size == word_access ? c.read_word : c.read_byte;
}
uint16_t write_command(AccessSize size) {
    const auto &c = commands();
    return size == long_access ? c.write_long : size == word_access ? c.write_word : c.write_byte;
}
uint16_t dump_command(AccessSize size) {
    const auto &c = commands();
    return size == long_access ? c.dump_long : size == word_access ? c.dump_word : c.dump_byte;
}
uint16_t fill_command(AccessSize size) {
    const auto &c = commands();
    return size == long_access ? c.fill_long : size == word_access ? c.fill_word : c.fill_byte;
}

uint16_t high_word(uint32_t v) { return static_cast<uint16_t>(v >> 16); }
uint16_t low_word(uint32_t v) { return static_cast<uint16_t>(v); }

uint32_t size_mask(AccessSize size) {
    return size == long_access ? 0xFFFFFFFFu : size == word_access ? 0xFFFFu : 0xFFu;
}

// Big-endian element of `size` bytes from a byte buffer, and back.
uint32_t load_element(const uint8_t *p, AccessSize size) {
    uint32_t v = 0;
    // Bytes 12 34 56 78 as a long give 0x12345678; store_element writes the value back starting
    // from the last byte.
    for (int i = 0; i < size; ++i) v = v << 8 | p[i];
    return v;
}
void store_element(uint8_t *p, AccessSize size, uint32_t v) {
    for (int i = size - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

void trace_result(AccessSize digits_of, uint32_t value) {
    // The nested width zero-pads to the element's digits, so a word 0x3F traces as 003F.
    tracef("Result = ${:0{}X}", value, hex_digits(digits_of));
}

// Direct path: the result NOP of a memory access failed; leave the target between commands.
void end_failed_access(bool expect_data) {
    DO_DSACK();
    exchange_bdm_word(commands().nop, expect_data);
    trace_line("BERR.");
}

// Collects a read's result on the direct path, starting with the NOP that carries its first word.
// Returns false when that NOP failed.
bool collect_direct_result(AccessSize size, uint32_t &value) {
    // The first NOP expects data, so a not-ready answer is retried rather than taken as success.
    const bool failed = exchange_bdm_word(commands().nop, true);
    st.buss_error = failed;
    if (failed) return false;
    value = st.data_from_cpu & 0xFFFF;
    if (size == long_access) {
        // For a long the first NOP carried the high word and this one carries the low word: 0x1234
        // then 0x5678 give 0x12345678. A failure of this NOP is not checked.
        exchange_bdm_word(commands().nop, false);
        value = value << 16 | (st.data_from_cpu & 0xFFFF);
    }
    // Masking trims byte and word results: a byte read answered with 0x12AB yields 0xAB.
    value &= size_mask(size);
    return true;
}

uint32_t read_single(AccessSize size, uint32_t address) {
    TraceScope scope("read_data_{}({}){}", size_name(size), hex8(address), size == byte_access ? "" : " = ");
    uint32_t value = 0;
    if (pod_path()) {
        PodCommand(pod_read_memory).word(read_command(size)).quad(address).send();
        // The pod always answers with three words (high, low, status); byte and word reads use
        // only the first. After a bus error the value stays 0.
        const uint32_t high = pod_reply();
        const uint32_t low = pod_reply();
        take_pod_status(pod_reply());
        if (!st.buss_error) value = (size == long_access ? high << 16 | low : high) & size_mask(size);
    } else {
        exchange_bdm_word(read_command(size), false);
        exchange_bdm_word(high_word(address), false);
        exchange_bdm_word(low_word(address), false);
        if (!collect_direct_result(size, value)) {
            end_failed_access(size != long_access);
            value = 0;
        }
    }
    // data_from_cpu ends up with the masked result, or 0 after a failure, not the last raw frame.
    st.data_from_cpu = value;
    trace_result(size, value);
    return value;
}

uint32_t read_next(AccessSize size, uint32_t address) {
    TraceScope scope("read_next_{}({})", size_name(size), hex8(address));
    uint32_t value = 0;
    if (pod_path()) {
        // On the pod path the next element is read as a single access at the given address.
        value = read_single(size, address);
    } else {
        // DUMP sends no address, so the address parameter serves only the fallback full read.
        exchange_bdm_word(dump_command(size), false);
        if (collect_direct_result(size, value)) {
            st.data_from_cpu = value;
        } else if (st.illegal_command_seen) {
            // The target refused the DUMP (no READ before it, say): read the address in full.
            DO_DSACK();
            value = read_single(size, address);
        } else {
            end_failed_access(true);
            st.data_from_cpu = 0;
        }
    }
    // The trace is at least four digits wide even for byte dumps.
    trace_result(size == long_access ? long_access : word_access, value);
    return value;
}

void write_single(AccessSize size, uint32_t address, uint32_t value) {
    TraceScope scope("write_data_{}({}) = {:0{}X} ", size_name(size), hex8(address), value, hex_digits(size));
    if (pod_path()) {
        // Longs carry the value as a quad, while bytes and words carry its low 16 bits; the pod
        // answers with a status word only.
        if (size == long_access)
            PodCommand(pod_write_long).word(write_command(size)).quad(address).quad(value).send();
        else
            PodCommand(pod_write_word_byte).word(write_command(size)).quad(address).word(low_word(value)).send();
        take_pod_status(pod_reply());
        return;
    }
    exchange_bdm_word(write_command(size), false);
    exchange_bdm_word(high_word(address), false);
    exchange_bdm_word(low_word(address), false);
    if (size == long_access) exchange_bdm_word(high_word(value), false);
    exchange_bdm_word(low_word(value), false);
    // With expect_data, a not-ready answer while the write completes is retried instead of passing
    // as success.
    st.buss_error = exchange_bdm_word(commands().nop, true);
    if (st.buss_error) {
        DO_DSACK();
        exchange_bdm_word(commands().nop, true);
        trace_line("BERR.");
    }
}

// ---- Block reads ----

uint32_t pod_payload() {
    // On the direct path chunks are bounded only by the staging buffers.
    if (!pod_path()) return max_payload;
    // The clamp keeps chunks non-empty on a tiny payload and within the staging buffers on a large
    // one.
    return std::clamp<uint32_t>(pod_primitives().max_pod_payload(), min_payload, max_payload);
}

uint32_t chunk_length(AccessSize size, uint64_t remaining) {
    uint64_t chunk = 0;
    if (osbdm_path()) {
        chunk = osbdm_chunk;
    } else {
        const uint32_t p = pod_payload();
        // With a 1200-byte payload, longs get 1194*4/6 = 796 bytes per chunk, and words and bytes
        // get 1194/2 = 597, cut to 596 for words.
        chunk = size == long_access ? (p - 6) * 4 / 6 : (p - 6) / 2;
    }
    // Whole elements only, so each chunk after an aligned start stays aligned.
    chunk -= chunk % size;
    return static_cast<uint32_t>(std::min<uint64_t>(remaining, chunk));
}

void stage_element(uint32_t offset, AccessSize size, uint32_t value, uint8_t error) {
    store_element(&staged_data[offset], size, value);
    std::fill_n(&staged_errors[offset], size, error);
}

// Direct path: one READ, then DUMPs that let the target advance the address; a failed element is
// followed by a full READ again.
void read_chunk_direct(AccessSize size, uint32_t start, uint32_t length) {
    // Starting as failed gives the first element of every chunk a full READ with its address.
    bool previous_failed = true;
    for (uint32_t offset = 0; offset < length; offset += size) {
        const uint32_t address = start + offset;
        const uint32_t value = previous_failed ? read_single(size, address) : read_next(size, address);
        // After any failed element the next one is read in full rather than by DUMP.
        previous_failed = st.buss_error;
        stage_element(offset, size, value, st.buss_error ? 1 : 0);
    }
}

void take_block_status(uint32_t offset, AccessSize size, uint16_t status) {
    status = received_pod_status(status);
    // The pod's status byte is recorded against every byte of the element.
    std::fill_n(&staged_errors[offset], size, pod_status_byte(status));
    apply_pod_status(status);
    st.buss_error = pod_status_byte(status) != 0;
}

// Pod path. Longs come as high word, low word, status; words as the word and the status, with one
// extra word behind the first; bytes as one word each (status high, data low), the first as three
// words: data, a discarded word, status.
void read_chunk_pod(AccessSize size, uint32_t start, uint32_t length) {
    const PodCode code = size == long_access   ? pod_read_long_block
                         : size == word_access ? pod_read_word_block
                                               : pod_read_byte_block;
    PodCommand(code).quad(start).word(static_cast<uint16_t>(length)).send_long_wait();
    for (uint32_t offset = 0; offset < length; offset += size) {
        const bool first = offset == 0;
        uint32_t value = pod_reply();
        uint16_t status = 0;
        if (size == long_access) {
            value = value << 16 | pod_reply();
            status = pod_reply();
        } else if (size == word_access) {
            if (first) pod_reply();
            status = pod_reply();
        } else {
            // For bytes the data word's high byte is the status, except for the first byte, whose
            // status comes in the third word.
            status = static_cast<uint16_t>(value);
            if (first) {
                pod_reply();
                status = pod_reply();
            }
            value &= 0xFF;
        }
        store_element(&staged_data[offset], size, value);
        take_block_status(offset, size, status);
    }
}

void read_chunk_osbdm(AccessSize size, uint32_t start, uint32_t length) {
    const bool ok = pod_primitives().osbdm_block_read(start, length, static_cast<uint8_t>(size * 8),
                                                       staged_data.data());
    // A failed open-source read marks every byte with 2 and is reported as a bus error through the
    // 0x0200 bit.
    std::fill_n(staged_errors.begin(), length, ok ? 0 : 2);
    apply_pod_status(ok ? 0 : 0x0200);
    st.buss_error = !ok;
}

void read_chunk(AccessSize size, uint32_t start, uint32_t length) {
    // An empty or misaligned chunk reads nothing and leaves the staging buffers as they were.
    if (length == 0 || length % size != 0 || start % size != 0) return;
    if (osbdm_path())
        read_chunk_osbdm(size, start, length);
    else if (pod_path())
        read_chunk_pod(size, start, length);
    else
        read_chunk_direct(size, start, length);
}

// ---- Block writes ----

// Where a block write has got to.
struct WriteCursor {
    uint32_t address;
    const uint8_t *data;
    uint32_t remaining;

    // address, data and remaining always move by the same count.
    void advance(uint32_t n) {
        address += n;
        data += n;
        remaining -= n;
    }
    // One single write; nothing more is written once a write of this block has failed.
    void put(AccessSize size) {
        if (st.buss_error) return;
        write_single(size, address, load_element(data, size));
        advance(size);
    }
};

void write_elements_direct(AccessSize size, const WriteCursor &c, uint32_t length) {
    // Only the first element goes as a full WRITE with its address; each later one is a FILL with
    // data frames only, closed by a NOP that expects data.
    if (st.buss_error) return;
    write_single(size, c.address, load_element(c.data, size));
    for (uint32_t offset = size; offset < length && !st.buss_error; offset += size) {
        const uint32_t value = load_element(c.data + offset, size);
        exchange_bdm_word(fill_command(size), false);
        if (size == long_access) exchange_bdm_word(high_word(value), false);
        exchange_bdm_word(low_word(value), false);
        st.buss_error = exchange_bdm_word(commands().nop, true);
    }
}

void write_elements_osbdm(AccessSize size, const WriteCursor &c, uint32_t length) {
    if (st.buss_error) return;
    // size * 8 gives the element width in bits: 8, 16 or 32.
    const bool ok = pod_primitives().osbdm_block_write(c.address, length, static_cast<uint8_t>(size * 8), c.data);
    st.buss_error = !ok;
    apply_pod_status(ok ? 0 : 0x0200);
}

// Sub-blocks that fit the payload with the command's 8 bytes. After a failure the rest are not sent
// but each is still traced and reported.
void write_elements_pod(AccessSize size, const WriteCursor &c, uint32_t length) {
    const PodCode code = size == long_access   ? pod_write_long_block
                         : size == word_access ? pod_write_word_block
                                               : pod_write_byte_block;
    // Eight payload bytes go to the command and the rest to data, in whole elements: a 1200-byte
    // payload gives 1192-byte sub-blocks for longs.
    uint32_t sub = pod_payload() - 8;
    sub -= sub % size;
    for (uint32_t offset = 0; offset < length; offset += sub) {
        const uint32_t n = std::min(sub, length - offset);
        const uint32_t address = c.address + offset;
        tracef("SUB_BLOCK(${},${})", hex8(address), hex8(n));
        if (st.buss_error) {
            report_bdm_error(bdm_bus_error);
            continue;
        }
        PodCommand(code).word(static_cast<uint16_t>(n)).quad(address).bytes({c.data + offset, n}).send_long_wait();
        const uint16_t status = received_pod_status(pod_reply());
        apply_pod_status(status);
        st.buss_error = pod_status_byte(status) != 0;
    }
}

// Writes the cursor's whole elements of `size` and advances past them.
void write_elements(AccessSize size, WriteCursor &c) {
    // Whole elements only: 7 bytes written as longs gives a length of 4 and leaves 3 for the
    // caller's trailing puts.
    const uint32_t length = c.remaining - c.remaining % size;
    if (length == 0) return;
    if (osbdm_path())
        write_elements_osbdm(size, c, length);
    else if (pod_path())
        write_elements_pod(size, c, length);
    else
        write_elements_direct(size, c, length);
    // The cursor moves over the whole length even when a write failed partway.
    c.advance(length);
}

bool missing_write_buffer(const uint8_t *data) {
    if (data) return false;
    trace_line("ERROR - BUFFER_PTR IS NIL!");
    st.buss_error = true;
    return true;
}

}  // namespace

uint32_t read_data_long(uint32_t address) { return read_single(long_access, address); }
uint16_t read_data_word(uint32_t address) { return static_cast<uint16_t>(read_single(word_access, address)); }
uint8_t read_data_byte(uint32_t address) { return static_cast<uint8_t>(read_single(byte_access, address)); }
void write_data_long(uint32_t address, uint32_t value) { write_single(long_access, address, value); }
void write_data_word(uint32_t address, uint16_t value) { write_single(word_access, address, value); }
void write_data_byte(uint32_t address, uint8_t value) { write_single(byte_access, address, value); }
uint32_t read_next_long(uint32_t address) { return read_next(long_access, address); }
uint16_t read_next_word(uint32_t address) { return static_cast<uint16_t>(read_next(word_access, address)); }
uint8_t read_next_byte(uint32_t address) { return static_cast<uint8_t>(read_next(byte_access, address)); }

bool GET_DATA_BLOCK(uint32_t address, uint32_t count, uint32_t size, uint8_t *data, uint8_t *errors) {
    TraceScope scope("PPCIO_P: GET_DATA_BLOCK(${},${},${},${})", hex8(address), hex8(count), hex8(size),
                     hex8(reinterpret_cast<uintptr_t>(data)));
    if (size != byte_access && size != word_access && size != long_access) {
        trace_line("ERROR - Invalid Read Type!");
        return false;
    }
    if (!data) {
        trace_line("ERROR - BUFFER_PTR IS NIL!");
        return false;
    }
    const auto access = static_cast<AccessSize>(size);
    // The aligned range: whole elements around [address, address + count).
    const uint32_t lead = address % size;
    const uint32_t start = address - lead;
    // Address 0x1003, count 6, size 4: lead 3, start 0x1000, length (3+6+3)/4*4 = 12. The sum is
    // done in 64 bits so a large count does not wrap.
    const uint64_t length = (uint64_t{lead} + count + size - 1) / size * size;
    for (uint64_t done = 0; done < length;) {
        const uint32_t chunk = chunk_length(access, length - done);
        read_chunk(access, static_cast<uint32_t>(start + done), chunk);
        // Copy out what lies inside the asked range; the alignment extension stays behind.
        for (uint32_t i = 0; i < chunk; ++i) {
            // In that example staged bytes 0-2 and 9-11 belong to the alignment extension, and
            // data gets bytes 3-8. The subtraction may wrap for i < lead, but those indices are
            // skipped by the first test.
            const uint64_t index = done + i - lead;
            if (done + i < lead || index >= count) continue;
            data[index] = staged_data[i];
            if (errors) errors[index] = staged_errors[i];
        }
        done += chunk;
    }
    // Returns true even when elements failed; failures show only in errors, buss_error and
    // error_flags.
    return true;
}

void GET_DATA_BYTE_BLOCK(uint32_t address, uint32_t count, uint8_t *data) {
    TraceScope scope("GET_DATA_BYTE_BLOCK(${},${})", hex8(address), hex2(count));
    // Reads in longs; unaligned edges are widened to whole longs and trimmed by GET_DATA_BLOCK.
    GET_DATA_BLOCK(address, count, long_access, data, nullptr);
}

void GET_DATA_BYTE_BLOCK_WITH_ERRORS(uint32_t address, uint32_t count, uint8_t *data, uint8_t *errors) {
    TraceScope scope("GET_DATA_BYTE_BLOCK_WITH_ERRORS(${},${})", hex8(address), hex2(count));
    GET_DATA_BLOCK(address, count, long_access, data, errors);
}

namespace {
// The start every block writer shares; false when there is nothing to write.
bool start_block_write(bool nothing_to_write, const uint8_t *data) {
    if (nothing_to_write) {
        trace_line("0 bytes passed - exiting.");
        return false;
    }
    if (missing_write_buffer(data)) return false;
    // buss_error is cleared only once there is something to write, because every cursor step stops
    // at a set buss_error.
    st.buss_error = false;
    return true;
}
}  // namespace

bool PUT_DATA_BLOCK(uint32_t address, uint32_t count, uint32_t size, const uint8_t *data) {
    // Cleared first, so a count of 0 returns true (the writer exits before touching buss_error),
    // while a null buffer or a bad size returns false.
    st.buss_error = false;
    switch (size) {
    case byte_access: PUT_DATA_BYTE_BLOCK_BYTES(address, count, data); break;
    case word_access: PUT_DATA_BYTE_BLOCK_WORDS(address, count, data); break;
    case long_access: PUT_DATA_BYTE_BLOCK(address, count, data); break;
    default: st.buss_error = true; break;
    }
    return !st.buss_error;
}

void PUT_DATA_BYTE_BLOCK(uint32_t address, uint32_t count, const uint8_t *data) {
    TraceScope scope("PUT_DATA_BYTE_BLOCK(${},${})", hex8(address), hex8(count));
    if (!start_block_write(count == 0, data)) return;
    WriteCursor c{address, data, count};
    // Fewer than four bytes go as single byte writes, stopping after a failure.
    if (count < 4) {
        while (c.remaining > 0 && !st.buss_error) c.put(byte_access);
        trace_line("NUM_BYTES < 4, writing as individual bytes and exiting");
        return;
    }
    // Alignment to 4 works like this. Address 0x1001 with count 10 gives a byte at 0x1001, a word
    // at 0x1002, a long at 0x1004, a word at 0x1008 and a byte at 0x100A.
    if (address % 4 != 0) {
        trace_line("Writing extra odd bytes at beginning of range.");
        if (c.address % 4 == 1) c.put(byte_access);
        if (c.address % 4 == 2)
            c.put(word_access);
        else if (c.address % 4 == 3)
            c.put(byte_access);
    }
    if (c.remaining >= 4) write_elements(long_access, c);
    if (c.remaining >= 2) c.put(word_access);
    if (c.remaining == 1) c.put(byte_access);
    trace_line("Done.");
}

void PUT_DATA_BYTE_BLOCK_WORDS(uint32_t address, uint32_t count, const uint8_t *data) {
    TraceScope scope("PUT_DATA_BYTE_BLOCK_WORDS(${},${})", hex8(address), hex8(count));
    if (!start_block_write(count == 0, data)) return;
    WriteCursor c{address, data, count};
    if (address % 2 != 0) {
        trace_line("Writing extra odd bytes at beginning of range.");
        c.put(byte_access);
    }
    if (c.remaining >= 2) write_elements(word_access, c);
    if (c.remaining == 1) c.put(byte_access);
    trace_line("Done.");
}

void PUT_DATA_BYTE_BLOCK_BYTES(uint32_t address, uint32_t count, const uint8_t *data) {
    TraceScope scope("PUT_DATA_BYTE_BLOCK_BYTES(${},${})", hex8(address), hex8(count));
    // Counts of 2^31 or more, negative as int32_t, are treated as nothing to write.
    if (!start_block_write(count == 0 || static_cast<int32_t>(count) < 0, data)) return;
    WriteCursor c{address, data, count};
    write_elements(byte_access, c);
    trace_line("Done.");
}

// ---- Write pacing of the open-source pod ----

uint64_t osbdm_pacing_wait(uint32_t count, uint64_t elapsed_us) {
    // 20480 bytes in 1 s exceeds the 10240 bytes/s rate, so the write is due after 2 s and the
    // wait is 1 s. An elapsed time of 0, or of 50 s or more, gives no wait.
    constexpr double bytes_per_second = 10240;
    if (elapsed_us == 0 || elapsed_us >= 50'000'000) return 0;
    if (count / (static_cast<double>(elapsed_us) / 1e6) <= bytes_per_second) return 0;
    const auto due = static_cast<uint64_t>(count / bytes_per_second * 1e6);
    return due > elapsed_us ? due - elapsed_us : 0;
}

OsbdmWritePacing::OsbdmWritePacing() : active_(osbdm_path()) {
    // Timing starts at construction, so the pacer must be created just before the write it paces.
    if (active_) start_us_ = clock::microseconds();
}

uint64_t OsbdmWritePacing::finish(uint32_t count) const {
    // A write that failed sent little or nothing to the pod: nothing to wait for.
    if (!active_ || count <= 16 || st.buss_error) return 0;
    const uint64_t wait = osbdm_pacing_wait(count, clock::microseconds() - start_us_);
    constexpr uint64_t step = 1'000'000'000;  // delays take a 32-bit count
    for (uint64_t left = wait; left > 0; left -= std::min(left, step))
        clock::delay_in_microseconds(static_cast<int32_t>(std::min(left, step)));
    // Returns the microseconds waited, 0 when no pacing applied.
    return wait;
}

}  // namespace cfbdm::bdm
