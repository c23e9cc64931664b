// The call frame every export runs in: the library lock, the one-time initialisation and the
// barrier that keeps every failure inside the library.
#pragma once
#include "core/guard.h"

#include <string_view>
#include <type_traits>

namespace cfbdm {

void ensure_initialised();
void initialize_dll();

namespace detail {
template <class F>
auto initialised_body(F &body) {
    return [&body] {
        ensure_initialised();
        return body();
    };
}
}  // namespace detail

// Standard frame: lock, initialise, barrier; the export's default result after an exception.
template <class F>
auto standard_frame(F &&body) noexcept {
    LibraryLock lock;
    if constexpr (std::is_void_v<detail::Result<F>>)
        detail::guarded(detail::initialised_body(body));
    else
        return detail::guarded(detail::initialised_body(body), detail::Result<F>{});
}

// As standard_frame, without the lock (exports that touch a single field or run unlocked).
template <class F>
auto unlocked_frame(F &&body) noexcept {
    if constexpr (std::is_void_v<detail::Result<F>>)
        detail::guarded(detail::initialised_body(body));
    else
        return detail::guarded(detail::initialised_body(body), detail::Result<F>{});
}

template <class F, class R>
R unlocked_frame(F &&body, R fallback) noexcept {
    return detail::guarded(detail::initialised_body(body), fallback);
}

// Lock without the one-time initialisation (the JTAG exports).
template <class F>
auto uninitialised_frame(F &&body) noexcept {
    LibraryLock lock;
    if constexpr (std::is_void_v<detail::Result<F>>)
        detail::guarded(body);
    else
        return detail::guarded(body, detail::Result<F>{});
}

// Pod frame: a command the pod could not complete marks the interface as lost.
template <class F>
auto pod_frame(F &&body) noexcept {
    using R = detail::Result<F>;
    LibraryLock lock;
    try {
        ensure_initialised();
        return body();
    } catch (const CommandException &) {
        detail::interface_lost();
    } catch (...) {
    }
    if constexpr (!std::is_void_v<R>) return R{};
}

// Sends the reporting barrier's two host messages for an exception that reached an export.
void report_exception(std::string_view warning, std::string_view what);

// Reporting frame: after an exception, tell the user (warning text and the exception's message)
// and answer false.
template <class F>
bool reporting_frame(std::string_view warning, F &&body) noexcept {
    LibraryLock lock;
    try {
        ensure_initialised();
        return body();
    } catch (const std::exception &e) {
        if (dynamic_cast<const CommandException *>(&e)) detail::interface_lost();
        detail::guarded([&] { report_exception(warning, e.what()); });
    } catch (...) {
        detail::guarded([&] { report_exception(warning, "unknown exception"); });
    }
    return false;
}

}  // namespace cfbdm
