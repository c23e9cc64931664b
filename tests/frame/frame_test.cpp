// The call frame, reached through the library's own code: the one-time initialisation, the lock,
// the barriers, the error poll and host messages.
#include "child_process.h"
#include "temp_dir.h"
#include "trace_reader.h"

#include "core/host.h"
#include "core/trace.h"
#include "exports/frame.h"

#include <cfbdm/cfbdm.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

using namespace cfbdm;
using namespace std::chrono_literals;
using cfbdm::test::in_child;
using cfbdm::test::TempDir;

namespace {

// Filled by record_message, in order, with the exact text each host message arrives with.
std::vector<std::string> messages;
uint8_t record_message(const char *text) {
    messages.emplace_back(text);
    return 0;
}

// Runs `body` on another thread and says whether it finished within `limit`.
bool finishes_within(std::chrono::milliseconds limit, std::function<void()> body,
                     std::future<void> *pending = nullptr) {
    // The body runs on a new thread, so it does not share the caller's hold on the library lock.
    // This is what lets the lock tests observe blocking.
    auto done = std::async(std::launch::async, std::move(body));
    bool finished = done.wait_for(limit) == std::future_status::ready;
    // A std::async future waits for its thread when it is destroyed. Handing it to the caller
    // keeps a blocked body from stalling this function until the lock is freed.
    if (pending) *pending = std::move(done);
    return finished;
}

// Counts whole lines equal to text. A line that only contains text does not count.
int count_lines(const std::vector<std::string> &lines, const std::string &text) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// One case for the initialisation test: a name for SCOPED_TRACE, the export called first, and
// whether that call by itself leaves library_state.initialised set.
struct FirstCall {
    const char *name;
    std::function<void()> call;
    bool initialises;
};

}  // namespace

TEST(Initialisation, RunsOnceWhicheverExportComesFirst) {
    const std::vector<FirstCall> cases = {
        {"get_dll_version", [] { get_dll_version(); }, true},
        {"version", [] { version(); }, true},
        {"read_data_long", [] { read_data_long(0x80000000); }, true},
        {"check_critical_error", [] { check_critical_error(); }, true},
        {"get_port_descriptor", [] { get_port_descriptor(1, 1); }, true},
        {"send8", [] { send8(7); }, true},
        {"get_register", [] { uint32_t v; get_register(0, &v); }, true},
        {"get_cable_version", [] { get_cable_version(); }, false},
        {"set_reset_delay_in_ms", [] { set_reset_delay_in_ms(5); }, false},
        {"jtag_data_xchng16", [] { jtag_data_xchng16(0, 0, 4); }, false},
        {"drive_bgnd_low", [] { drive_bgnd_low(); }, false},
    };
    for (const auto &first : cases) {
        SCOPED_TRACE(first.name);
        // Each case runs under in_child, because each one needs a library that no earlier case has
        // initialised.
        in_child([&] {
            TempDir dir;
            // Opened below the exports, so that the initialisation's own line is recorded.
            open_trace_file(dir.file("t.log"));
            first.call();
            EXPECT_EQ(library_state.initialised, first.initialises);
            // Two more exports follow the first call. Whichever case it is, exactly one
            // initialize_dll line must appear. A non-initialising first call leaves the work to
            // read_data_byte, and an initialising one must not be repeated.
            check_io_delay_cnt_value();
            read_data_byte(0);
            close_trace_file();
            EXPECT_EQ(count_lines(read_trace_file(dir.file("t.log")), "initialize_dll"), 1);
        });
    }
}

TEST(Initialisation, VersionFirstLeavesTheLibraryInitialised) {
    in_child([] {
        EXPECT_EQ(get_dll_version(), 573);
        EXPECT_TRUE(library_state.initialised);
    });
}

TEST(Lock, UnlockedExportsDoNotWaitForAHolder) {
    in_child([] {
        get_dll_version();  // initialised: the unlocked exports no longer need the lock at all
        // This thread now holds the lock. The other thread's exports must still finish within 2s,
        // which they can only do if they never take the lock.
        enter_library();
        EXPECT_TRUE(finishes_within(2s, [] {
            get_cable_version();
            set_reset_delay_in_ms(7);
            set_io_delay_cnt_value(3);
            check_io_delay_cnt_value();
            buss_error_value();
        }));
        leave_library();
        // The delay was written while this thread held the lock: 7 set on the other thread is 7
        // stored.
        EXPECT_EQ(library_state.reset_delay, 7);
    });
}

TEST(Lock, AnotherThreadWaitsWhileTheLockIsHeld) {
    in_child([] {
        get_dll_version();
        enter_library();
        std::future<void> pending;
        // The 200ms limit is expected to run out. The future is kept so that, once leave_library
        // frees the lock, the test can confirm the blocked call then completes.
        EXPECT_FALSE(finishes_within(200ms, [] { check_critical_error(); }, &pending));
        leave_library();
        EXPECT_EQ(pending.wait_for(5s), std::future_status::ready);
    });
}

TEST(Lock, FirstInitialisationMakesOtherThreadsWait) {
    in_child([] {
        enter_library();  // as if initialize_dll were running on this thread
        std::future<void> pending;
        // The library is not yet initialised, so get_dll_version has to take the lock and wait,
        // even though it runs unlocked after initialisation.
        EXPECT_FALSE(finishes_within(200ms, [] { get_dll_version(); }, &pending));
        leave_library();
        EXPECT_EQ(pending.wait_for(5s), std::future_status::ready);
    });
}

TEST(Lock, NestedExportsOnOneThreadDoNotDeadlock) {
    in_child([] {
        // The host's message callback calls back into the library while the export that sent
        // the message still holds the lock.
        static int nested_result = -1;
        cfbdm_host_callbacks host{};
        host.message_output = [](const char *) -> uint8_t {
            nested_result = check_critical_error();
            return 0;
        };
        init_interface(&host);
        // A nested export that waited for its own thread's lock would hang here. The 5s limit
        // turns that hang into a failure.
        EXPECT_TRUE(finishes_within(5s, [] {
            reporting_frame("warning", []() -> bool { throw std::runtime_error("boom"); });
        }));
        // A result of 0 shows that the nested check ran to its end and found no critical error.
        EXPECT_EQ(nested_result, 0);
    });
}

TEST(Barrier, ExceptionGivesTheDefaultAndFreesTheLock) {
    in_child([] {
        // Each barrier returns the value-initialised default for the body's type: 0u for uint32_t
        // and false for bool. A thrown int is caught as well as a std exception.
        EXPECT_EQ(standard_frame([]() -> uint32_t { throw std::runtime_error("x"); }), 0u);
        EXPECT_EQ(standard_frame([]() -> bool { throw 42; }), false);
        EXPECT_TRUE(finishes_within(2s, [] { check_critical_error(); }));
    });
}

TEST(Barrier, ReportingBarrierSendsItsTwoMessages) {
    in_child([] {
        cfbdm_host_callbacks host{};
        host.message_output = record_message;
        init_interface(&host);
        // The first argument is the heading of the report, and the exception's own text follows in
        // the second message.
        EXPECT_FALSE(reporting_frame("Warning - Exception Occured. (Tavix.12)",
                                     []() -> bool { throw std::runtime_error("boom"); }));
        EXPECT_EQ(messages, (std::vector<std::string>{"UWarning - Exception Occured. (Tavix.12)\n",
                                                     "UException Message : boom\n"}));
        EXPECT_TRUE(finishes_within(2s, [] { check_critical_error(); }));
    });
}

TEST(Barrier, EveryBarrierThatMeetsACommandFailureMarksTheInterfaceLost) {
    const std::vector<std::pair<const char *, std::function<void()>>> frames = {
        {"standard", [] { standard_frame([]() -> int { throw CommandException("lost"); }); }},
        {"unlocked", [] { unlocked_frame([] { throw CommandException("lost"); }); }},
        {"uninitialised", [] { uninitialised_frame([] { throw CommandException("lost"); }); }},
        {"reporting", [] { reporting_frame("w", []() -> bool { throw CommandException("lost"); }); }},
    };
    // Every frame kind runs in its own child, so the 0 left by one case cannot satisfy the next.
    for (const auto &[name, frame] : frames) {
        SCOPED_TRACE(name);
        in_child([&] {
            frame();
            EXPECT_EQ(library_state.interface_responding, 0);
        });
    }
}

TEST(Barrier, PodBarrierMarksTheInterfaceLostOnlyForCommandFailures) {
    in_child([] {
        pod_frame([] { throw std::runtime_error("not a pod failure"); });
        // A failure that is not a CommandException leaves the starting value 0xFFFF in place.
        EXPECT_EQ(library_state.interface_responding, 0xFFFF);
        EXPECT_EQ(pod_frame([]() -> bool { throw CommandException("pod silent"); }), false);
        EXPECT_EQ(library_state.interface_responding, 0);
    });
}

TEST(CriticalError, ABusErrorIsReportedOnceThenCleared) {
    in_child([] {
        library_state.buss_error = true;
        library_state.error_flags |= error_bus;
        // The first poll reports 2 and clears the state. The second poll sees nothing, while
        // buss_error_value still says the last access failed.
        EXPECT_EQ(check_critical_error(), 2);
        EXPECT_EQ(check_critical_error(), 0);
        EXPECT_TRUE(buss_error_value());  // the host can still see that the last access failed
        library_state.buss_error = true;  // the next failing access
        // Setting only buss_error again is enough to get 2 once more.
        EXPECT_EQ(check_critical_error(), 2);
    });
}

TEST(CriticalError, APodThatStoppedAnsweringReportsInterfaceLost) {
    in_child([] {
        // With transport_kind 1 and the pod silent, the result is 8 whatever buss_error says.
        // error_flags can still add its bit, giving 10 here. A transport_kind of 2 still keeps bit
        // 8.
        library_state.transport_kind = 1;
        library_state.interface_responding = 0;
        library_state.buss_error = true;
        EXPECT_EQ(check_critical_error(), 8);  // buss_error is not looked at
        library_state.error_flags = error_bus;
        EXPECT_EQ(check_critical_error(), 8 | 2);
        library_state.transport_kind = 2;
        EXPECT_EQ(check_critical_error() & 8, 8);
    });
}

TEST(CriticalError, TracesItsCallAndResult) {
    in_child([] {
        TempDir dir;
        open_debug_file(dir.file("t.log").c_str());
        // These two flags give a result of 5. The result is written on the line after the call's
        // name, indented seven spaces, as eight hex digits after a $.
        library_state.error_flags = error_not_ready | error_illegal_command;
        check_critical_error();
        close_debug_file();
        auto lines = read_trace_file(dir.file("t.log"));
        auto at = std::find(lines.begin(), lines.end(), "check_critical_error");
        ASSERT_NE(at, lines.end());
        EXPECT_EQ(*(at + 1), "       Result=$00000005");
    });
}

TEST(HostMessages, FirstCodeOneBecomesABlank) {
    in_child([] {
        cfbdm_host_callbacks host{};
        host.message_output = record_message;
        init_interface(&host);
        // Only the first code 1 is turned into a space, and the second is kept. The message also
        // gets its leading U and trailing newline.
        send_host_message("a\x01" "b\x01" "c");
        EXPECT_EQ(messages, std::vector<std::string>{"Ua b\x01" "c\n"});
    });
}

TEST(HostMessages, QuietFlagSilencesTheHost) {
    in_child([] {
        // The flag is static so the pointer handed to the library stays valid. The flag is read
        // for each message rather than once at init, so clearing it later lets "shown" through.
        static uint8_t quiet = 1;
        cfbdm_host_callbacks host{};
        host.message_output = record_message;
        host.quiet_flag = &quiet;
        init_interface(&host);
        send_host_message("hidden");
        quiet = 0;
        send_host_message("shown");
        EXPECT_EQ(messages, std::vector<std::string>{"Ushown\n"});
    });
}

TEST(HostMessages, NullRecordKeepsTheCallbacksAndARecordReplacesThem) {
    in_child([] {
        cfbdm_host_callbacks host{};
        host.message_output = record_message;
        init_interface(&host);
        // A null record leaves the earlier callbacks in place. A record with no message_output
        // replaces them, so "two" goes nowhere.
        init_interface(nullptr);
        send_host_message("one");
        cfbdm_host_callbacks silent{};
        init_interface(&silent);
        send_host_message("two");
        EXPECT_EQ(messages, std::vector<std::string>{"Uone\n"});
    });
}
