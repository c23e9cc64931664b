// Loading S-record and raw binary files straight into target memory. Bytes go through a stage that
// combines consecutive ones into blocks of up to 500 bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace cfbdm::bdm {

void stage_byte(uint8_t byte);  // feeds the byte for load_address, then advances it
void stage_bytes(const uint8_t *bytes, std::size_t count);  // as many stage_byte calls, in order
void flush_stage();             // writes what is staged

// False when the file cannot be read; target write errors show in buss_error and error_flags.
bool load_bin_file(const std::string &path, uint32_t address);
// False also at the first malformed record; the records before it are written.
bool load_srec_file(const std::string &path, uint32_t offset);

}  // namespace cfbdm::bdm
