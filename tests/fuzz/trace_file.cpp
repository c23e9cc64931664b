// Trace files both ways: the input as a file for the reader (any bytes: lines or a clean
// refusal), and the input as a line the library traces, which must read back.
#include "fuzz_support.h"
#include "trace_reader.h"

#include "core/trace.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    using namespace cfbdm;
    static const std::string path = fuzz::scratch_dir().file("t.trc");
    const auto text = fuzz::as_text(data, size);
    try {
        (void)decode_trace(text);
    } catch (const NotATraceFile &) {
    }

    open_trace_file(path);
    trace_line(text);
    trace_enter(text);
    trace_leave();
    trace_leave();  // one too many: the depth error line
    close_trace_file();
    try {
        if (read_trace_file(path).size() < 11) std::abort();  // calibration, ours, closing
    } catch (const std::exception &) {
        std::abort();  // the library wrote a file its reader refuses
    }
    return 0;
}
