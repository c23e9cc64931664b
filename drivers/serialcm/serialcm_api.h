/* The serial driver library's entry points, as the programmer link binds them by name from
 * libtavix_serialcm2.so. One port is open at a time; every call works on it. Ticks are 55 ms.
 *
 * AsyncStatus() is 0 when the last operation succeeded, else one of the SERIALCM_STATUS_ codes.
 *
 * set_comport_device() is our own addition, outside the 58 names the link requires: it names the
 * device file of a COM number (default /dev/ttyS<n-1>), so that USB serial adapters and
 * pseudo-terminals can stand behind any COM number. */
#ifndef CFBDM_SERIALCM_API_H
#define CFBDM_SERIALCM_API_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The enum has no tag, so its codes are plain int constants that compare directly with the int32_t
   that AsyncStatus returns, without a cast. No code with the value 1 is defined. */
enum {
    SERIALCM_STATUS_OK = 0,
    /* The calls whose last argument is a ticks count can report this code. At 55 ms a tick, ticks
       = 18 stands for about 990 ms, and the largest uint16_t value, 65535, for about 3604 seconds. */
    SERIALCM_STATUS_TIMEOUT = 2,      /* nothing arrived in time */
    SERIALCM_STATUS_NOT_OPEN = 3,     /* no port is open */
    SERIALCM_STATUS_OPEN_FAILED = 4,  /* the device could not be opened or set up */
    SERIALCM_STATUS_IO_ERROR = 5,     /* a read or write failed, or the line hung up */
    SERIALCM_STATUS_LINE_ERROR = 6,   /* a framing, parity or overrun error was received */
};

/* Each X(ret, name, args) entry is one entry point. Its parameter list sits in its own
   parentheses, so the commas inside it stay one macro argument. The list holds 58 entries, the
   count the link requires, which is why set_comport_device is declared apart from it. Any
   expansion with its own X gets every entry in this order, so adding, removing or renaming an
   entry changes all expansions together. The parameter names carry the units (ms, ticks of 55 ms,
   us), since the types are plain integers. */
#define SERIALCM_ENTRY_POINTS(X)                                                                     \
    X(void, InitPort, (uint16_t com, uint32_t baud, char parity, uint16_t data_bits, uint16_t stop_bits, \
                       uint16_t receive_size, uint16_t send_size))                                   \
    X(void, InitPortDontSetDTRRTS, (uint16_t com, uint32_t baud, char parity, uint16_t data_bits,       \
                                    uint16_t stop_bits, uint16_t receive_size, uint16_t send_size))   \
    X(void, DonePort, (void))                                                                        \
    X(void, InitTracing, (int32_t entries))                                                          \
    X(void, DumpTrace, (const char *file))                                                           \
    X(uint8_t, Getchar, (void))                                                                      \
    X(void, GetCharTimeout, (uint8_t * byte, uint16_t ticks))                                        \
    X(int32_t, GetStringTimeout, (char *buffer, int32_t size, uint16_t ticks))                       \
    X(void, Putstring, (const char *text))                                                           \
    X(void, dump_encode_file, (const char *file))                                                    \
    X(void, addtraceentry, (uint8_t kind, uint8_t byte))                                             \
    X(void, AddTracestring, (const char *text))                                                      \
    X(void, AddTracestringtime, (const char *text))                                                  \
    X(void, Putchar, (uint8_t byte))                                                                 \
    X(void, kdelay, (uint32_t ms))                                                                   \
    X(void, delay, (uint32_t ms))                                                                    \
    X(void, Waitdelay, (uint32_t ticks))                                                             \
    X(void, change_baud_rate, (uint32_t baud))                                                       \
    X(uint8_t, transmitter_empty, (void))                                                            \
    X(uint8_t, charready, (void))                                                                    \
    X(void, flushinbuffer, (void))                                                                   \
    X(void, flushoutbuffer, (void))                                                                  \
    X(void, bufferflush, (void))                                                                     \
    X(void, DrainoutBuffer, (void))                                                                  \
    X(void, Sendbreak, (void))                                                                       \
    X(void, Setrts, (uint8_t level))                                                                 \
    X(void, Setdtr, (uint8_t level))                                                                 \
    X(uint8_t, checkdsr, (void))                                                                     \
    X(uint8_t, checkdtr, (void))                                                                     \
    X(uint8_t, checkrts, (void))                                                                     \
    X(uint8_t, checklinebreak, (void))                                                               \
    X(int32_t, getlineerror, (void))                                                                 \
    X(int32_t, GetBlockTimeout, (uint8_t * buffer, int32_t size, uint16_t ticks))                    \
    X(uint8_t, IsComPortOpen, (void))                                                                \
    X(void, DoProcessCommunications, (void))                                                         \
    X(void, wait_for_output_done, (void))                                                            \
    X(uint8_t, CheckTE, (void))                                                                      \
    X(uint8_t, receiver_empty, (void))                                                               \
    X(uint8_t, checkcts, (void))                                                                     \
    X(void, putBlock, (const uint8_t *buffer, int32_t size))                                         \
    X(uint32_t, get_comport_baud, (void))                                                            \
    X(uint8_t, get_comport_tracing, (void))                                                          \
    X(int32_t, get_comport_outbuffused, (void))                                                      \
    X(uint16_t, get_comport_stopbits, (void))                                                        \
    X(uint16_t, get_comport_comnumber, (void))                                                       \
    X(void, set_comport_stopbits, (uint16_t stop_bits))                                              \
    X(uint8_t, is_com_component_created, (void))                                                     \
    X(void, set_comdelay, (uint32_t ms))                                                             \
    X(void, set_comdelayenter, (uint32_t ms))                                                        \
    X(void, set_board_response_multiply, (int32_t factor))                                           \
    X(uint8_t, breakdetected, (void))                                                                \
    X(void, comtrace, (uint8_t on))                                                                  \
    X(int32_t, AsyncStatus, (void))                                                                  \
    X(void, clear_asyncstatus, (void))                                                               \
    X(void, set_asyncstatus, (int32_t status))                                                       \
    X(int32_t, board_response_multiply, (void))                                                      \
    X(void, Setbreak, (uint8_t on))                                                                  \
    X(void, delay_in_microseconds_with_async, (uint32_t us))

/* Turns one entry into a prototype: X(void, DonePort, (void)) becomes "void DonePort (void);". It
   is undefined right after the expansion so the name stays free for other expansions and does not
   leak to files that include this header. */
#define SERIALCM_DECLARE(ret, name, args) ret name args;
/* The expansion sits inside the extern "C" block, so C++ includers see the unmangled names the
   library exports. C linkage carries no parameter types, so a binding by name cannot notice a
   changed signature. The fixed-width types here must therefore match the library's exactly. */
SERIALCM_ENTRY_POINTS(SERIALCM_DECLARE)
#undef SERIALCM_DECLARE

/* Optional: the device file behind a COM number (1..255); a null or empty path restores the
 * default. */
void set_comport_device(uint16_t com, const char *path);

#ifdef __cplusplus
}
#endif
#endif
