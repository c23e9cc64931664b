// Target memory through the debug port: single accesses, sequential reads, and block transfers of
// any length and alignment (in chunks and sub-blocks that fit the pod's payload).
#pragma once
#include <cstdint>

namespace cfbdm::bdm {

// Access sizes in bytes.
enum AccessSize : uint8_t { byte_access = 1, word_access = 2, long_access = 4 };

uint32_t read_data_long(uint32_t address);
uint16_t read_data_word(uint32_t address);
uint8_t read_data_byte(uint32_t address);
void write_data_long(uint32_t address, uint32_t value);
void write_data_word(uint32_t address, uint16_t value);
void write_data_byte(uint32_t address, uint8_t value);

// Reads at the address that follows the previous READ or DUMP; `address` is only used when the
// target refuses the DUMP and a full read takes its place.
uint32_t read_next_long(uint32_t address);
uint16_t read_next_word(uint32_t address);
uint8_t read_next_byte(uint32_t address);

// Reads `count` bytes with accesses of `size`; `errors` (may be null) gets one byte per data byte,
// non-zero where it could not be read. False only for a bad size or a null `data`.
bool GET_DATA_BLOCK(uint32_t address, uint32_t count, uint32_t size, uint8_t *data, uint8_t *errors);
void GET_DATA_BYTE_BLOCK(uint32_t address, uint32_t count, uint8_t *data);
void GET_DATA_BYTE_BLOCK_WITH_ERRORS(uint32_t address, uint32_t count, uint8_t *data, uint8_t *errors);

// Writes `count` bytes with accesses of `size`; the result is not buss_error. Writing stops at the
// first failure.
bool PUT_DATA_BLOCK(uint32_t address, uint32_t count, uint32_t size, const uint8_t *data);
void PUT_DATA_BYTE_BLOCK(uint32_t address, uint32_t count, const uint8_t *data);        // longs
void PUT_DATA_BYTE_BLOCK_WORDS(uint32_t address, uint32_t count, const uint8_t *data);  // words
void PUT_DATA_BYTE_BLOCK_BYTES(uint32_t address, uint32_t count, const uint8_t *data);  // bytes

// Keeps block writes to the embedded open-source pod at or below 10240 bytes per second: start it
// before the transfer, call finish() after; it waits and returns how long it waited (µs).
class OsbdmWritePacing {
public:
    OsbdmWritePacing();
    uint64_t finish(uint32_t count) const;

private:
    bool active_;
    uint64_t start_us_ = 0;
};

// The wait, in microseconds, that brings `count` bytes written in `elapsed_us` down to the pod's
// rate (0 when none is needed).
uint64_t osbdm_pacing_wait(uint32_t count, uint64_t elapsed_us);

}  // namespace cfbdm::bdm
