// The serial link: the serial driver library (tavix_serialcm2, libtavix_serialcm2.so here), bound
// by name on the first open, and the thin wrappers through which the programmer link uses it.
// Every wrapper does nothing and gives the neutral value while the library is not bound.
#pragma once
#include <cstdint>
#include <string>

namespace cfbdm::programmer::serial {

// Binds the library unless bound; false when it is missing or lacks an entry point (it is then
// not searched for again until unload()).
bool bind();
bool bound();
bool unavailable();
void unload();  // at library unload: closes an open port first

// The device file of a COM number, from the settings ([SERIAL] COM<n>), else /dev/ttyS<n-1>.
std::string device_path(uint16_t com);

void open_port(uint16_t com, uint32_t baud, char parity, uint16_t data_bits, uint16_t stop_bits,
               uint16_t receive_size, uint16_t send_size);
void close_port();
bool is_open();
uint8_t read_byte(uint16_t ticks);  // the line status tells whether it came
void write_byte(uint8_t byte);
bool transmitter_empty();  // the last byte has left
bool output_drained();     // the send buffer is empty
bool char_ready();
void discard_input();
void discard_output();
void set_rts(bool level);
void set_dtr(bool level);
void process();
int32_t line_status();

// The very last step of unloading, after unload().
void release_at_unload();
}  // namespace cfbdm::programmer::serial
