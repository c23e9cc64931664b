// The diagnostic trace log. Lines are collected in memory while a trace file is open and written,
// scrambled, when it is closed. With tracing off every call returns after one flag test, and the
// formatting helpers below do not format at all.
#pragma once
#include "core/library_state.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace cfbdm {

inline bool trace_enabled() noexcept { return library_state.trace_open; }

void trace_line(std::string_view text);   // one line, indented by the current depth
void trace_enter(std::string_view text);  // a line, then one level deeper
void trace_leave();                       // one level up; an error line at depth 0

void open_trace_file(std::string_view path);  // behind open_debug_file
void close_trace_file();                      // behind close_debug_file
void shut_down_trace();                       // at unload: "Done." and write what is collected

// Formats a line only when tracing is on; the text goes straight into the collected lines.
void trace_line_fmt(fmt::string_view format, fmt::format_args args);
template <class... A>
void tracef(fmt::format_string<A...> format, A &&...args) {
    if (trace_enabled()) trace_line_fmt(format, fmt::make_format_args(args...));
}
template <class... A>
void trace_enterf(fmt::format_string<A...> format, A &&...args) {
    if (!trace_enabled()) return;
    trace_line_fmt(format, fmt::make_format_args(args...));
    ++library_state.trace_depth;
}

// An entry line and exactly one trace_leave on every way out of a routine. As everywhere in the
// engine, both ends look at trace_enabled() when they run.
class TraceScope {
public:
    template <class... A>
    explicit TraceScope(fmt::format_string<A...> format, A &&...args) {
        trace_enterf(format, std::forward<A>(args)...);
    }
    ~TraceScope() {
        if (trace_enabled()) trace_leave();
    }
    TraceScope(const TraceScope &) = delete;
    TraceScope &operator=(const TraceScope &) = delete;
};

// Fixed-width upper-case hexadecimal for trace lines: hex2, hex4, hex8 and hex16 show exactly
// that many digits of the value's low bits. Write the "$" in the format text.
template <int Digits>
struct Hex {
    uint64_t value;
};
constexpr Hex<2> hex2(uint64_t v) { return {v & 0xFFu}; }
constexpr Hex<4> hex4(uint64_t v) { return {v & 0xFFFFu}; }
constexpr Hex<8> hex8(uint64_t v) { return {v & 0xFFFFFFFFu}; }
constexpr Hex<16> hex16(uint64_t v) { return {v}; }

}  // namespace cfbdm

template <int Digits>
struct fmt::formatter<cfbdm::Hex<Digits>> {
    constexpr auto parse(format_parse_context &ctx) { return ctx.begin(); }
    template <class Context>
    auto format(cfbdm::Hex<Digits> h, Context &ctx) const {
        static constexpr char digits[] = "0123456789ABCDEF";
        char text[Digits];
        for (int i = Digits - 1; i >= 0; --i, h.value >>= 4) text[i] = digits[h.value & 0xF];
        return std::copy(text, text + Digits, ctx.out());
    }
};
