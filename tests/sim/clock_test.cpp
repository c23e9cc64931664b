// A running core keeps up with the wall clock at its instructions_per_second, whether a host
// drives its interface or nobody looks; an idle loop is jumped over instead of run.
#include "cfbdm_sim/world.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace cfbdm::sim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t rate = 5000000;

Target &fresh_target(const std::string &state) {
    load_world(R"({"instructions_per_second": )" + std::to_string(rate) +
               R"(, "lpt": [{"base": "0x378", "target": {"profile": "mcf5208", "state": ")" + state + R"("}}]})");
    return *world().target("lpt1");
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(WallClock, ProgramStartedAndLeftAloneFinishesAtTheStatedRate) {
    Target &t = fresh_target("halted");
    // move.l #0x100000,d0; loop: subq.l #1,d0; bne.s loop; halt -- about 2.1 million instructions
    const uint8_t code[] = {0x20, 0x3C, 0x00, 0x10, 0x00, 0x00, 0x53, 0x80, 0x66, 0xFC, 0x4A, 0xC8};
    ASSERT_TRUE(t.load(0x40000000, code));
    t.core().pc = 0x40000000;
    const auto started = Clock::now();
    t.go();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
        std::lock_guard lock(world_mutex());
        EXPECT_TRUE(t.keep_up());
    }
    // Never ahead of the clock (a coarse clock tick of slack).
    EXPECT_LE(static_cast<double>(t.instructions()), rate * (seconds_since(started) + 0.01));
    EXPECT_GT(t.core().d[0], 0u);

    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    {
        std::lock_guard lock(world_mutex());
        EXPECT_FALSE(t.keep_up());
    }
    EXPECT_EQ(t.state(), RunState::halted);
    EXPECT_EQ(t.halt_cause(), HaltCause::halt_instruction);
    EXPECT_EQ(t.core().d[0], 0u);
    EXPECT_EQ(t.core().pc, 0x4000000Cu);
}

TEST(WallClock, AHostPollingFastRunsTheCoreOnlyALittleAheadOfTheClock) {
    Target &t = fresh_target("halted");
    // move.l #0x1000000,d0; loop: subq.l #1,d0; bne.s loop; halt -- no idle loop to jump over
    const uint8_t code[] = {0x20, 0x3C, 0x01, 0x00, 0x00, 0x00, 0x53, 0x80, 0x66, 0xFC, 0x4A, 0xC8};
    ASSERT_TRUE(t.load(0x40000000, code));
    t.core().pc = 0x40000000;
    const auto started = Clock::now();
    t.go();
    const uint64_t before = t.instructions();
    // Far more accesses than the rate allows their instructions for.
    for (int i = 0; i < 200000; ++i) {
        std::lock_guard lock(world_mutex());
        t.tick();
    }
    EXPECT_GT(t.instructions(), before) << "polling still moves the core";
    // The lead allowed, and a coarse clock tick of slack.
    EXPECT_LE(static_cast<double>(t.instructions()), rate * (seconds_since(started) + 0.005 + 0.01));
}

TEST(WallClock, IdleLoopCountsWithTheClockWithoutBeingRun) {
    Target &t = fresh_target("running");  // the profile's idle program: addq.l #1,d0; bra.s
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard lock(world_mutex());
        EXPECT_FALSE(t.keep_up()) << "parked in its idle loop: nothing to serve";
    }
    const double elapsed = seconds_since(started);
    // Two instructions a count, at the rate, within a coarse clock tick.
    EXPECT_GE(static_cast<double>(t.core().d[0]), rate / 2 * (0.3 - 0.01));
    EXPECT_LE(static_cast<double>(t.core().d[0]), rate / 2 * (elapsed + 0.01));
    // moveq #0,d0 at 0x400, then addq at 0x402 and bra.s at 0x404 for each count.
    const uint64_t d0 = t.core().d[0];
    EXPECT_EQ(t.instructions(), t.core().pc == 0x402 ? 2 * d0 + 1 : 2 * d0);
    EXPECT_EQ(t.core().sr & 0x1F, 0) << "the flags of the last addq";
}

TEST(WallClock, HostAccessesStillMoveACoreWithoutARate) {
    load_world(R"({"instructions_per_second": 0, "lpt": [{"base": "0x378", "target": {"profile": "mcf5208"}}]})");
    Target &t = *world().target("lpt1");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard lock(world_mutex());
        EXPECT_FALSE(t.keep_up());
    }
    EXPECT_EQ(t.instructions(), 0u);
    t.tick();
    EXPECT_EQ(t.instructions(), t.instructions_per_access());
}

}  // namespace
}  // namespace cfbdm::sim
