// A serial driver library for the fuzz targets: it serves the replies a target hands it instead
// of a line. Each command frame the link sends starts the next reply (the link empties the output
// buffer first); reads past a reply's end time out, as a silent line would.
#include "serialcm/serialcm_api.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace {

std::deque<std::vector<uint8_t>> pending;
std::vector<uint8_t> current;
std::size_t position = 0;
int32_t status = SERIALCM_STATUS_OK;
bool open = false;

}  // namespace

// Each reply: a 16-bit big-endian length, then its bytes; a length past the end takes the rest.
extern "C" __attribute__((visibility("default"))) void fuzz_serial_replies(const uint8_t *data, std::size_t size) {
    pending.clear();
    current.clear();
    position = 0;
    status = SERIALCM_STATUS_OK;
    std::size_t at = 0;
    while (at + 2 <= size) {
        std::size_t n = static_cast<std::size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (n > size - at) n = size - at;
        pending.emplace_back(data + at, data + at + n);
        at += n;
    }
}

extern "C" {

void InitPort(uint16_t, uint32_t, char, uint16_t, uint16_t, uint16_t, uint16_t) { open = true; }
void InitPortDontSetDTRRTS(uint16_t, uint32_t, char, uint16_t, uint16_t, uint16_t, uint16_t) { open = true; }
void DonePort(void) { open = false; }
void InitTracing(int32_t) {}
void DumpTrace(const char *) {}
uint8_t Getchar(void) {
    uint8_t b = 0;
    GetCharTimeout(&b, 0);
    return b;
}
void GetCharTimeout(uint8_t *byte, uint16_t) {
    if (position < current.size()) {
        *byte = current[position++];
        status = SERIALCM_STATUS_OK;
    } else {
        *byte = 0;
        status = SERIALCM_STATUS_TIMEOUT;
    }
}
int32_t GetStringTimeout(char *, int32_t, uint16_t) { return 0; }
void Putstring(const char *) {}
void dump_encode_file(const char *) {}
void addtraceentry(uint8_t, uint8_t) {}
void AddTracestring(const char *) {}
void AddTracestringtime(const char *) {}
void Putchar(uint8_t) { status = SERIALCM_STATUS_OK; }
void kdelay(uint32_t) {}
void delay(uint32_t) {}
void Waitdelay(uint32_t) {}
void change_baud_rate(uint32_t) {}
uint8_t transmitter_empty(void) { return 1; }
uint8_t charready(void) { return position < current.size(); }
void flushinbuffer(void) { position = current.size(); }
// A new command frame: its reply comes next.
void flushoutbuffer(void) {
    current.clear();
    position = 0;
    if (!pending.empty()) {
        current = std::move(pending.front());
        pending.pop_front();
    }
}
void bufferflush(void) {}
void DrainoutBuffer(void) {}
void Sendbreak(void) {}
void Setrts(uint8_t) {}
void Setdtr(uint8_t) {}
uint8_t checkdsr(void) { return 0; }
uint8_t checkdtr(void) { return 0; }
uint8_t checkrts(void) { return 0; }
uint8_t checklinebreak(void) { return 0; }
int32_t getlineerror(void) { return 0; }
int32_t GetBlockTimeout(uint8_t *, int32_t, uint16_t) { return 0; }
uint8_t IsComPortOpen(void) { return open; }
void DoProcessCommunications(void) {}
void wait_for_output_done(void) {}
uint8_t CheckTE(void) { return 1; }
uint8_t receiver_empty(void) { return position >= current.size(); }
uint8_t checkcts(void) { return 0; }
void putBlock(const uint8_t *, int32_t) {}
uint32_t get_comport_baud(void) { return 115200; }
uint8_t get_comport_tracing(void) { return 0; }
int32_t get_comport_outbuffused(void) { return 0; }
uint16_t get_comport_stopbits(void) { return 1; }
uint16_t get_comport_comnumber(void) { return 1; }
void set_comport_stopbits(uint16_t) {}
uint8_t is_com_component_created(void) { return 1; }
void set_comdelay(uint32_t) {}
void set_comdelayenter(uint32_t) {}
void set_board_response_multiply(int32_t) {}
uint8_t breakdetected(void) { return 0; }
void comtrace(uint8_t) {}
int32_t AsyncStatus(void) { return status; }
void clear_asyncstatus(void) { status = SERIALCM_STATUS_OK; }
void set_asyncstatus(int32_t s) { status = s; }
int32_t board_response_multiply(void) { return 1; }
void Setbreak(uint8_t) {}
void delay_in_microseconds_with_async(uint32_t) {}

}  // extern "C"
