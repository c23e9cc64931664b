// The serial driver library over termios (libtavix_serialcm2.so): one port open at a time, raw
// 8-bit bytes, waits by poll. COM n is /dev/ttyS<n-1> unless set_comport_device() named another
// device file for it (a USB serial adapter, a pseudo-terminal).
//
// Received framing, parity and overrun errors and breaks are marked by the kernel (PARMRK) and
// turn into the line-error status; a read that finds nothing in time gives the time-out status.
#include "serialcm_api.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

// Gives each entry point C linkage and default visibility, so the caller binds it by its plain
// name.
#define SERIALCM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One tick, in milliseconds, for the tick counts callers pass. For example, GetCharTimeout with 4
// ticks waits 220 ms, times the response multiplier.
constexpr int tick_ms = 55;
// Also bounds wait_for_output_done, which makes up to this many 1 ms sleeps.
constexpr int write_wait_ms = 2000;  // a byte that cannot leave in this time is an error

// The single port's state. fd is -1 while nothing is open. status is the result of the last
// operation and is what AsyncStatus and the line-error queries report. devices survives DonePort
// and later opens.
struct Port {
    int fd = -1;
    uint16_t com = 0;
    uint32_t baud = 0;
    uint16_t stop_bits = 1;
    int32_t status = SERIALCM_STATUS_OK;
    bool tracing = false;
    // Scales only GetCharTimeout's wait, and values below 1 count as 1 there.
    int32_t response_multiply = 1;
    std::map<uint16_t, std::string> devices;  // COM number -> device file, where not the default
};

// Every exported function that touches the port takes this lock, so calls from different threads
// run one at a time. The helpers below expect it to be held.
std::mutex port_mutex;
Port port;

// COM 1 maps to /dev/ttyS0 and COM 3 to /dev/ttyS2; COM 0 also maps to /dev/ttyS0.
std::string device_of(uint16_t com) {
    auto it = port.devices.find(com);
    if (it != port.devices.end()) return it->second;
    return "/dev/ttyS" + std::to_string(com > 0 ? com - 1 : 0);
}

// Only these rates are supported. Any other rate returns B0, which configure and change_baud_rate
// treat as unsupported.
speed_t speed_of(uint32_t baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
    }
}

// Builds raw mode with errors marked instead of dropped. With PARMRK and INPCK set and IGNPAR,
// IGNBRK and ISTRIP cleared, the kernel passes a bad byte x as 0xFF 0x00 x, a break as 0xFF 0x00
// 0x00, and a real 0xFF as 0xFF 0xFF; read_one undoes these marks.
bool configure(int fd, uint32_t baud, char parity, uint16_t data_bits, uint16_t stop_bits) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    // Turning off IXON and IXOFF lets the XON and XOFF bytes pass as data.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | ISTRIP | IXON | IXOFF);
    t.c_iflag |= PARMRK | INPCK;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CLOCAL makes the port ignore the modem lines, and CREAD turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD;
    switch (data_bits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    // Any data size other than 5, 6 or 7 means 8 bits.
    default: t.c_cflag |= CS8; break;
    }
    if (parity == 'e' || parity == 'E') t.c_cflag |= PARENB;
    // Any other parity character means no parity.
    if (parity == 'o' || parity == 'O') t.c_cflag |= PARENB | PARODD;
    if (stop_bits == 2) t.c_cflag |= CSTOPB;
    // Reads return at once with whatever has arrived; all waiting is done by poll() in wait_for.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const speed_t speed = speed_of(baud);
    // An unsupported rate fails the whole configuration, so open_port reports the open as failed.
    if (speed == B0) return false;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

void close_port() {
    if (port.fd >= 0) close(port.fd);
    port.fd = -1;
}

void open_port(uint16_t com, uint32_t baud, char parity, uint16_t data_bits, uint16_t stop_bits, bool set_lines) {
    close_port();
    const std::string path = device_of(com);
    // O_NONBLOCK keeps open, read and write from blocking, and O_NOCTTY keeps the device from
    // becoming the process's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A file that is not a terminal is rejected. Any failure here leaves no port open, because the
    // old port was already closed above.
    if (fd < 0 || !isatty(fd) || !configure(fd, baud, parity, data_bits, stop_bits)) {
        if (fd >= 0) close(fd);
        port.status = SERIALCM_STATUS_OPEN_FAILED;
        return;
    }
    port.fd = fd;
    port.com = com;
    port.baud = baud;
    port.stop_bits = stop_bits;
    port.status = SERIALCM_STATUS_OK;
    if (set_lines) {
        int bits = TIOCM_DTR | TIOCM_RTS;
        ioctl(fd, TIOCMBIS, &bits);  // a line without modem control lines has none to set
    }
}

// A signal restarts the wait with the full ms again, and ms -1 waits with no limit. The result is
// true only when a requested event is reported, so a hang-up or error alone returns false.
bool wait_for(short events, int ms) {
    pollfd p{port.fd, events, 0};
    for (;;) {
        const int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 && (p.revents & events);
    }
}

// One byte as the line delivered it, undoing PARMRK's marks: false with the status set when
// nothing came in time, the line failed, or the byte was received in error.
bool read_one(uint8_t &byte, int wait_ms) {
    if (port.fd < 0) {
        port.status = SERIALCM_STATUS_NOT_OPEN;
        return false;
    }
    // Reads one byte. EAGAIN after poll reported data counts as a time-out, and a read of 0 bytes
    // or any other error counts as an I/O error.
    auto next = [&](uint8_t &b, int ms) -> int {
        if (!wait_for(POLLIN, ms)) return SERIALCM_STATUS_TIMEOUT;
        const ssize_t n = read(port.fd, &b, 1);
        if (n == 1) return SERIALCM_STATUS_OK;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return SERIALCM_STATUS_TIMEOUT;
        return SERIALCM_STATUS_IO_ERROR;  // hung up
    };
    int s = next(byte, wait_ms);
    // 0xFF begins a mark. Its follow-up bytes are already on the way, so each gets only 100 ms. If
    // the next byte is 0xFF, the result is a plain data 0xFF with an OK status.
    if (s == SERIALCM_STATUS_OK && byte == 0xFF) {
        uint8_t second = 0;
        s = next(second, 100);
        if (s == SERIALCM_STATUS_OK && second == 0x00) {
            uint8_t third = 0;
            // The third byte's read status is ignored, because the result is a line error either
            // way; it is the byte as received, 0 for a break.
            next(third, 100);
            byte = third;
            s = SERIALCM_STATUS_LINE_ERROR;
        }
    }
    port.status = s;
    return s == SERIALCM_STATUS_OK;
}

// Bytes still waiting in the kernel's output queue. With no port, or a failed query, this is 0,
// which callers read as an empty queue.
int output_queued() {
    int queued = 0;
    if (port.fd < 0 || ioctl(port.fd, TIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

// Loops over partial writes. On EAGAIN it waits up to write_wait_ms for room; if that wait fails,
// or any other error occurs, the status becomes an I/O error, possibly after part of the data was
// sent.
void write_bytes(const uint8_t *bytes, std::size_t size) {
    if (port.fd < 0) {
        port.status = SERIALCM_STATUS_NOT_OPEN;
        return;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(port.fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && wait_for(POLLOUT, write_wait_ms)) continue;
        port.status = SERIALCM_STATUS_IO_ERROR;
        return;
    }
    port.status = SERIALCM_STATUS_OK;
}

void set_line(int bit, uint8_t level) {
    if (port.fd < 0) {
        port.status = SERIALCM_STATUS_NOT_OPEN;
        return;
    }
    // Once the port is open the status is always OK, because the ioctl's result is not checked.
    ioctl(port.fd, level ? TIOCMBIS : TIOCMBIC, &bit);  // no modem lines (a pty): nothing to do
    port.status = SERIALCM_STATUS_OK;
}

bool line_is(int bit) {
    int bits = 0;
    // False when no port is open or the query fails.
    return port.fd >= 0 && ioctl(port.fd, TIOCMGET, &bits) == 0 && (bits & bit);
}

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using Lock = std::lock_guard<std::mutex>;

}  // namespace

// Takes effect at the next open and leaves an already open port alone. A null or empty path
// restores the default device for that COM number.
SERIALCM_EXPORT void set_comport_device(uint16_t com, const char *path) {
    Lock lock(port_mutex);
    if (!path || !*path)
        port.devices.erase(com);
    else
        port.devices[com] = path;
}

// The last two parameters are ignored. The outcome is reported only through the status.
SERIALCM_EXPORT void InitPort(uint16_t com, uint32_t baud, char parity, uint16_t data_bits, uint16_t stop_bits,
                              uint16_t, uint16_t) {
    Lock lock(port_mutex);
    open_port(com, baud, parity, data_bits, stop_bits, true);
}

SERIALCM_EXPORT void InitPortDontSetDTRRTS(uint16_t com, uint32_t baud, char parity, uint16_t data_bits,
                                           uint16_t stop_bits, uint16_t, uint16_t) {
    Lock lock(port_mutex);
    open_port(com, baud, parity, data_bits, stop_bits, false);
}

SERIALCM_EXPORT void DonePort() {
    Lock lock(port_mutex);
    close_port();
    // Also clears the status, so a failed open is forgotten here.
    port.status = SERIALCM_STATUS_OK;
}

SERIALCM_EXPORT uint8_t IsComPortOpen() {
    Lock lock(port_mutex);
    return port.fd >= 0;
}

SERIALCM_EXPORT void GetCharTimeout(uint8_t *byte, uint16_t ticks) {
    Lock lock(port_mutex);
    uint8_t b = 0;
    // On a time-out *byte receives 0, but after a line error it receives the byte that was
    // received in error.
    read_one(b, ticks * tick_ms * std::max<int32_t>(port.response_multiply, 1));
    if (byte) *byte = b;
}

SERIALCM_EXPORT uint8_t Getchar() {
    Lock lock(port_mutex);
    uint8_t b = 0;
    // Waits with no limit while holding the lock, so every other call blocks until a byte arrives
    // or the read fails.
    read_one(b, -1);
    return b;
}

SERIALCM_EXPORT int32_t GetBlockTimeout(uint8_t *buffer, int32_t size, uint16_t ticks) {
    Lock lock(port_mutex);
    int32_t n = 0;
    while (buffer && n < size && read_one(buffer[n], ticks * tick_ms)) ++n;
    return n;
}

SERIALCM_EXPORT int32_t GetStringTimeout(char *buffer, int32_t size, uint16_t ticks) {
    Lock lock(port_mutex);
    int32_t n = 0;
    uint8_t b = 0;
    while (buffer && n + 1 < size && read_one(b, ticks * tick_ms) && b != '\r' && b != '\n') buffer[n++] = static_cast<char>(b);
    if (buffer && size > 0) buffer[n] = 0;
    return n;
}

SERIALCM_EXPORT void Putchar(uint8_t byte) {
    Lock lock(port_mutex);
    write_bytes(&byte, 1);
}

SERIALCM_EXPORT void putBlock(const uint8_t *buffer, int32_t size) {
    Lock lock(port_mutex);
    if (buffer && size > 0) write_bytes(buffer, static_cast<std::size_t>(size));
}

SERIALCM_EXPORT void Putstring(const char *text) {
    Lock lock(port_mutex);
    if (text) write_bytes(reinterpret_cast<const uint8_t *>(text), std::strlen(text));
}

SERIALCM_EXPORT uint8_t CheckTE() {
    Lock lock(port_mutex);
    // CheckTE and transmitter_empty also report empty when no port is open.
    return output_queued() == 0;
}

SERIALCM_EXPORT uint8_t transmitter_empty() {
    Lock lock(port_mutex);
    return output_queued() == 0;
}

SERIALCM_EXPORT void wait_for_output_done() {
    Lock lock(port_mutex);
    // Gives up silently after write_wait_ms polls, even if bytes are still queued.
    for (int i = 0; i < write_wait_ms && output_queued() > 0; ++i) sleep_ms(1);
}

SERIALCM_EXPORT void DrainoutBuffer() { wait_for_output_done(); }

SERIALCM_EXPORT uint8_t charready() {
    Lock lock(port_mutex);
    int available = 0;
    // Counts bytes waiting in the kernel without reading them, so the bytes of a PARMRK mark are
    // counted too.
    return port.fd >= 0 && ioctl(port.fd, FIONREAD, &available) == 0 && available > 0;
}

SERIALCM_EXPORT uint8_t receiver_empty() { return !charready(); }

SERIALCM_EXPORT void flushinbuffer() {
    Lock lock(port_mutex);
    // These flushes do nothing when no port is open, and they leave the status unchanged.
    if (port.fd >= 0) tcflush(port.fd, TCIFLUSH);
}

SERIALCM_EXPORT void flushoutbuffer() {
    Lock lock(port_mutex);
    if (port.fd >= 0) tcflush(port.fd, TCOFLUSH);
}

SERIALCM_EXPORT void bufferflush() {
    Lock lock(port_mutex);
    if (port.fd >= 0) tcflush(port.fd, TCIOFLUSH);
}

SERIALCM_EXPORT void Setrts(uint8_t level) {
    Lock lock(port_mutex);
    set_line(TIOCM_RTS, level);
}

SERIALCM_EXPORT void Setdtr(uint8_t level) {
    Lock lock(port_mutex);
    set_line(TIOCM_DTR, level);
}

SERIALCM_EXPORT uint8_t checkdsr() {
    Lock lock(port_mutex);
    return line_is(TIOCM_DSR);
}
SERIALCM_EXPORT uint8_t checkdtr() {
    Lock lock(port_mutex);
    return line_is(TIOCM_DTR);
}
SERIALCM_EXPORT uint8_t checkrts() {
    Lock lock(port_mutex);
    return line_is(TIOCM_RTS);
}
SERIALCM_EXPORT uint8_t checkcts() {
    Lock lock(port_mutex);
    return line_is(TIOCM_CTS);
}

SERIALCM_EXPORT void Sendbreak() {
    Lock lock(port_mutex);
    // A duration of 0 sends a break of the system's default length.
    if (port.fd >= 0) tcsendbreak(port.fd, 0);
}

SERIALCM_EXPORT void Setbreak(uint8_t on) {
    Lock lock(port_mutex);
    if (port.fd >= 0) ioctl(port.fd, on ? TIOCSBRK : TIOCCBRK);
}

SERIALCM_EXPORT uint8_t checklinebreak() {
    Lock lock(port_mutex);
    // True after a read reported any received error, whether framing, parity, overrun or break. It
    // stays true until the next operation overwrites the status.
    return port.status == SERIALCM_STATUS_LINE_ERROR;
}
SERIALCM_EXPORT uint8_t breakdetected() { return checklinebreak(); }
SERIALCM_EXPORT int32_t getlineerror() {
    Lock lock(port_mutex);
    return port.status == SERIALCM_STATUS_LINE_ERROR ? port.status : 0;
}

SERIALCM_EXPORT void DoProcessCommunications() {}  // the kernel moves the data

SERIALCM_EXPORT int32_t AsyncStatus() {
    Lock lock(port_mutex);
    return port.status;
}
SERIALCM_EXPORT void clear_asyncstatus() {
    Lock lock(port_mutex);
    port.status = SERIALCM_STATUS_OK;
}
// Any value can be stored here, and the line-error queries then report it.
SERIALCM_EXPORT void set_asyncstatus(int32_t status) {
    Lock lock(port_mutex);
    port.status = status;
}

// Changes only the speed and keeps the framing. The stored baud rate changes only when the new
// speed is applied.
SERIALCM_EXPORT void change_baud_rate(uint32_t baud) {
    Lock lock(port_mutex);
    termios t{};
    const speed_t speed = speed_of(baud);
    if (port.fd < 0 || speed == B0 || tcgetattr(port.fd, &t) != 0) {
        port.status = SERIALCM_STATUS_IO_ERROR;
        return;
    }
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    port.status = tcsetattr(port.fd, TCSANOW, &t) == 0 ? SERIALCM_STATUS_OK : SERIALCM_STATUS_IO_ERROR;
    if (port.status == SERIALCM_STATUS_OK) port.baud = baud;
}

SERIALCM_EXPORT uint32_t get_comport_baud() {
    Lock lock(port_mutex);
    return port.baud;
}
SERIALCM_EXPORT uint8_t get_comport_tracing() {
    Lock lock(port_mutex);
    return port.tracing;
}
SERIALCM_EXPORT int32_t get_comport_outbuffused() {
    Lock lock(port_mutex);
    return output_queued();
}
SERIALCM_EXPORT uint16_t get_comport_stopbits() {
    Lock lock(port_mutex);
    return port.stop_bits;
}
SERIALCM_EXPORT uint16_t get_comport_comnumber() {
    Lock lock(port_mutex);
    return port.com;
}
SERIALCM_EXPORT void set_comport_stopbits(uint16_t stop_bits) {
    Lock lock(port_mutex);
    // Only the stored value changes; the line itself is not reconfigured.
    port.stop_bits = stop_bits;
}
SERIALCM_EXPORT uint8_t is_com_component_created() { return 1; }

SERIALCM_EXPORT void set_board_response_multiply(int32_t factor) {
    Lock lock(port_mutex);
    // Stored as given, and board_response_multiply returns it unchanged, even when it is below 1.
    port.response_multiply = factor;
}
SERIALCM_EXPORT int32_t board_response_multiply() {
    Lock lock(port_mutex);
    return port.response_multiply;
}

// Timing helpers the maker's tools use around the port.
SERIALCM_EXPORT void kdelay(uint32_t ms) { sleep_ms(ms); }
SERIALCM_EXPORT void delay(uint32_t ms) { sleep_ms(ms); }
// For example, 2 ticks sleep for 110 ms.
SERIALCM_EXPORT void Waitdelay(uint32_t ticks) { sleep_ms(ticks * tick_ms); }
SERIALCM_EXPORT void delay_in_microseconds_with_async(uint32_t us) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}
// These two calls accept a delay and ignore it.
SERIALCM_EXPORT void set_comdelay(uint32_t) {}
SERIALCM_EXPORT void set_comdelayenter(uint32_t) {}

// The driver's own byte trace is not kept: the library's trace log records the link.
SERIALCM_EXPORT void InitTracing(int32_t) {}
SERIALCM_EXPORT void DumpTrace(const char *) {}
SERIALCM_EXPORT void dump_encode_file(const char *) {}
SERIALCM_EXPORT void addtraceentry(uint8_t, uint8_t) {}
SERIALCM_EXPORT void AddTracestring(const char *) {}
SERIALCM_EXPORT void AddTracestringtime(const char *) {}
SERIALCM_EXPORT void comtrace(uint8_t on) {
    Lock lock(port_mutex);
    // Only records the flag, which get_comport_tracing reports; nothing is ever traced.
    port.tracing = on;
}
