// The trace pod's capture buffer: start and stop a capture of the target's program flow and read
// the recorded bytes back. The commands are pod command packets on the programmer link's trace
// channel (127); the bytes mean what the trace pod makes them mean and pass through unread.
#pragma once
#include <cstdint>
#include <span>

namespace cfbdm::features {

inline constexpr uint32_t trace_buffer_size = 0x20000;
inline constexpr uint32_t trace_block = 1024;

// Starts a capture (mode 8, the buffer size's code) and forgets what was read ahead.
void trace_start();
// Stops it and makes the recorded bytes readable from their beginning.
void trace_stop();
// Bytes still to read since the last stop.
uint32_t trace_available();
// Reads the next bytes: what was read ahead first, then whole blocks from the pod.
void trace_read(std::span<uint8_t> destination);

// The size code the start command sends: 0x20000 -> 0 ... 0x8000000 -> 5 (0 for any other size).
uint8_t trace_size_code(uint32_t size);
// The bytes to drop before the first whole record at a capture position: 0, or 16 - 2 * (p mod 8).
uint32_t trace_skip(uint32_t position);

}  // namespace cfbdm::features
