// The FX pod's logic update: the pod carries a programmable logic device on a JTAG port of its own,
// whose design is part of the pod's update file (image addresses 0x1000000..0x10039FF). The pod's
// JTAG command takes a list of operations for that device and answers a status word and the bits
// each data shift captured:
//
//   0x00 TAP reset; 0x01 ir: shift the 8-bit instruction; 0x02 bits(2) data: shift `bits` bits
//   (bytes least significant first) and capture what comes out; 0x03 ms(2): wait in Run-Test/Idle.
//
// The device's instructions: 0xE0 IDCODE, 0x10 ENABLE (in-system programming), 0x11 DISABLE,
// 0x12 ERASE (both arrays), 0x13 ADDRESS (16 bits, bit 15 the secondary array), 0x14 PROGRAM and
// 0x15 READ (one row of 16 bytes; the row address steps on). The main array takes the first 14336
// bytes of the design, the secondary array the last 512.
#include "core/library_state.h"
#include "core/trace.h"
#include "firmware/firmware_sequences.h"
#include "firmware/firmware_update.h"
#include "loaders/image_store.h"
#include "pods/pod_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

namespace cfbdm::firmware {

using pods::RECV16;
using pods::send8;
using pods::send_cmd_wait;
using loaders::ImageRun;
using loaders::image_store_runs;

namespace {

using update::fail;
using update::status;

constexpr std::size_t row_bytes = 16, main_bytes = 0x3800;
constexpr uint32_t logic_idcode = 0x0612B043;
constexpr std::size_t rows_per_command = 32;  // 32 rows of 19 or 5 bytes: within any pod's packet

enum : uint8_t { tap_reset = 0x00, shift_ir = 0x01, shift_dr = 0x02, idle_wait = 0x03 };
enum : uint8_t { idcode = 0xE0, enable = 0x10, disable = 0x11, erase = 0x12, address = 0x13, program = 0x14,
                 read = 0x15 };
constexpr uint16_t secondary_rows = 0x8000;

struct Operations {
    std::vector<uint8_t> bytes;
    std::size_t captured = 0;  // bytes the data shifts will bring back
    void ir(uint8_t instruction) { bytes.insert(bytes.end(), {shift_ir, instruction}); }
    void dr(std::span<const uint8_t> data) {
        const auto bits = static_cast<uint16_t>(data.size() * 8);
        bytes.insert(bytes.end(), {shift_dr, static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)});
        bytes.insert(bytes.end(), data.begin(), data.end());
        captured += data.size();
    }
    void wait(uint16_t ms) { bytes.insert(bytes.end(), {idle_wait, static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms)}); }
};

// One JTAG command: its captured bytes, or nothing when the pod or the device failed it.
std::optional<std::vector<uint8_t>> run(uint8_t code, const Operations &ops, uint32_t wait_ms = 1250) {
    std::vector<uint8_t> packet{7, code};
    packet.insert(packet.end(), ops.bytes.begin(), ops.bytes.end());
    for (std::size_t i = 0; i + 1 < packet.size(); ++i) send8(packet[i]);
    send_cmd_wait(packet.back(), wait_ms);
    const uint16_t result = RECV16();
    std::vector<uint8_t> captured;
    for (std::size_t i = 0; i < ops.captured; i += 2) {
        const uint16_t w = RECV16();
        captured.push_back(static_cast<uint8_t>(w >> 8));
        captured.push_back(static_cast<uint8_t>(w));
    }
    captured.resize(ops.captured);
    if (library_state.interface_responding == 0 || result != 0) return std::nullopt;
    return captured;
}

// The design's bytes from the image store, or nothing when the file carries no design.
std::optional<std::vector<uint8_t>> logic_design() {
    std::vector<uint8_t> design(fx_logic_size, 0xFF);
    bool found = false;
    for (const ImageRun &run : image_store_runs()) {
        const uint64_t from = std::max<uint64_t>(run.address, fx_logic_start);
        const uint64_t to = std::min<uint64_t>(uint64_t{run.address} + run.bytes.size(), fx_logic_start + fx_logic_size);
        if (from >= to) continue;
        std::copy(run.bytes.begin() + static_cast<std::ptrdiff_t>(from - run.address),
                  run.bytes.begin() + static_cast<std::ptrdiff_t>(to - run.address),
                  design.begin() + static_cast<std::ptrdiff_t>(from - fx_logic_start));
        found = true;
    }
    if (!found) return std::nullopt;
    return design;
}

void put_row_address(Operations &ops, uint16_t row) {
    ops.ir(address);
    const std::array<uint8_t, 2> a{static_cast<uint8_t>(row), static_cast<uint8_t>(row >> 8)};
    ops.dr(a);
}

// Programs one array, `rows_per_command` rows to a command. Rows of only 0xFF are left erased.
bool program_array(uint8_t code, std::span<const uint8_t> bytes, uint16_t first_row) {
    const std::size_t rows = bytes.size() / row_bytes;
    for (std::size_t r = 0; r < rows; r += rows_per_command) {
        const std::size_t n = std::min(rows_per_command, rows - r);
        const auto block = bytes.subspan(r * row_bytes, n * row_bytes);
        if (std::all_of(block.begin(), block.end(), [](uint8_t c) { return c == 0xFF; })) continue;
        Operations ops;
        put_row_address(ops, static_cast<uint16_t>(first_row + r));
        ops.ir(program);
        for (std::size_t i = 0; i < n; ++i) ops.dr(block.subspan(i * row_bytes, row_bytes));
        if (!run(code, ops)) return false;
    }
    return true;
}

// Reads one array back and compares it with `bytes`.
bool verify_array(uint8_t code, std::span<const uint8_t> bytes, uint16_t first_row) {
    const std::size_t rows = bytes.size() / row_bytes;
    const std::array<uint8_t, row_bytes> zeros{};
    for (std::size_t r = 0; r < rows; r += rows_per_command) {
        const std::size_t n = std::min(rows_per_command, rows - r);
        Operations ops;
        put_row_address(ops, static_cast<uint16_t>(first_row + r));
        ops.ir(read);
        for (std::size_t i = 0; i < n; ++i) ops.dr(zeros);
        const auto back = run(code, ops);
        // The address shift captures its own two bytes first.
        if (!back || back->size() != 2 + n * row_bytes) return false;
        if (!std::equal(back->begin() + 2, back->end(), bytes.begin() + static_cast<std::ptrdiff_t>(r * row_bytes))) return false;
    }
    return true;
}

}  // namespace

bool fx_logic_update(uint8_t code) {
    const auto design = logic_design();
    if (!design) {
        trace_line("The update file holds no logic design; the FX pod's logic stays as it is");
        return true;
    }
    status("Updating Quenlo FX Logic, please wait ...");
    Operations identify;
    identify.bytes.push_back(tap_reset);
    identify.ir(idcode);
    const std::array<uint8_t, 4> none{};
    identify.dr(none);
    const auto id = run(code, identify);
    const uint32_t answered =
        id ? uint32_t{(*id)[0]} | uint32_t{(*id)[1]} << 8 | uint32_t{(*id)[2]} << 16 | uint32_t{(*id)[3]} << 24 : 0;
    if (answered != logic_idcode) {
        if (id) trace_line(fmt::format("FX logic device answers IDCODE {:08X}", answered));
        return fail("Error. Check Port, Power, and Connections.");
    }

    status("Erasing Logic ...");
    Operations wipe;
    wipe.ir(enable);
    wipe.ir(erase);
    wipe.wait(100);
    if (!run(code, wipe, 5000)) return fail("Error. Check Port, Power, and Connections.");
    const auto all = std::span(*design);
    status("Programming Logic Main Array ...");
    bool written = program_array(code, all.first(main_bytes), 0);
    if (written) status("Programming Logic Secondary Array ...");
    written = written && program_array(code, all.subspan(main_bytes), secondary_rows);
    if (written) status("Verifying Logic Arrays ...");
    const bool verified = written && verify_array(code, all.first(main_bytes), 0) &&
                          verify_array(code, all.subspan(main_bytes), secondary_rows);
    // Whatever happened, let the logic run again: the pod needs it to reach the target.
    Operations leave;
    leave.ir(disable);
    run(code, leave);
    if (!written) return fail("Error. Check Port, Power, and Connections.");
    if (!verified) return fail("Failed on verification of Logic Arrays");
    status("Success.");
    return true;
}

}  // namespace cfbdm::firmware
