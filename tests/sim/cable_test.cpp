// The parallel cable at register level, driven as the library's cable SWAP drives it: run
// control through the BKPT and RESET lines, single steps, the halted indication, the forced
// acknowledge, frames out of step and the bit-shift recovery, and that time only moves with host
// accesses.
#include "sim_host.h"

namespace cfbdm::sim {
namespace {

class CableTest : public ::testing::Test {
protected:
    void SetUp() override { use_default_world(); }
    void use_default_world() {
        load_world(default_world_json());
        attach();
    }
    void attach() {
        cable = world().lpt(1);
        ASSERT_NE(cable, nullptr);
        t = cable->target();
        host = std::make_unique<CableHost>(*cable);
        host->out(0, 0xFC);  // the host's port initialisation
        host->out(2, 0x07);
    }
    // WAIT_FOR_FREEZE as the host polls it: status bit 6, at most `polls` tries.
    bool wait_for_halt(int polls = 100) {
        for (int i = 0; i < polls; ++i) {
            if (host->halted_indication()) return true;
        }
        return false;
    }
    // The host's RESUME: CSR bit 14 set, then GO with BKPT released.
    void resume() {
        uint32_t csr_value = host->read_csr();
        host->write_csr(csr_value | csr::emu);
        host->go();
    }

    Cable *cable = nullptr;
    Target *t = nullptr;
    std::unique_ptr<CableHost> host;
};

TEST_F(CableTest, SwapThroughTheRegistersGivesTheFramesOfThePort) {
    host->assert_bkpt();
    ASSERT_TRUE(wait_for_halt());
    const uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_TRUE(t->load(0x80000000, bytes));
    EXPECT_EQ(host->swap(cmd::read_l), response::complete);
    EXPECT_EQ(host->swap(0x8000), response::not_ready);
    EXPECT_EQ(host->swap(0x0000), response::not_ready);
    EXPECT_EQ(host->swap(cmd::nop), data(0xDEAD));
    EXPECT_EQ(host->swap(cmd::nop), data(0xBEEF));
    EXPECT_EQ(host->swap(cmd::nop), response::complete);
    EXPECT_EQ(host->swap(0x4321), response::complete);
    EXPECT_EQ(host->swap(cmd::nop), response::illegal);
    EXPECT_EQ(host->in(0) & 0x07, 0x00) << "a frame keeps BKPT (and leaves DSCLK low)";
}

TEST_F(CableTest, CableWithoutTargetReadsFloatingLines) {
    load_world(R"({"lpt": [{"base": "0x3BC", "target": null}]})");
    Cable *c = world().lpt(1);
    ASSERT_NE(c, nullptr);
    CableHost h(*c);
    EXPECT_EQ(h.in(1), status::floating);
    EXPECT_EQ(h.swap(cmd::nop), response::illegal);
    EXPECT_EQ(h.swap(cmd::rdmreg), response::illegal);
    h.out(0, 0x5A);
    EXPECT_EQ(h.in(0), 0x5A) << "the data register reads back";
    EXPECT_EQ(c->read(0x3BF), 0xFF) << "not one of its registers";
}

TEST_F(CableTest, BkptHaltsARunningCoreAndGoResumesIt) {
    ASSERT_EQ(t->state(), RunState::running);
    EXPECT_FALSE(host->halted_indication());
    host->assert_bkpt();
    ASSERT_TRUE(wait_for_halt());
    uint32_t csr_value = host->read_csr();
    EXPECT_EQ(csr_value & csr::status, csr::bkpt);
    EXPECT_EQ((csr_value >> csr::hrl_shift) & 0xF, 9u);
    uint32_t d0 = host->read_register(cmd::rdreg);
    EXPECT_GT(d0, 0u) << "the idle loop counted while running";
    EXPECT_EQ(host->read_register(cmd::rdreg), d0) << "a halted core does not count";

    resume();
    EXPECT_EQ(host->in(0) & line::bkpt, line::bkpt) << "the GO frame releases BKPT";
    EXPECT_EQ(t->state(), RunState::running);
    for (int i = 0; i < 10; ++i) host->in(1);
    EXPECT_FALSE(host->halted_indication());
    host->assert_bkpt();
    ASSERT_TRUE(wait_for_halt());
    EXPECT_GT(host->read_register(cmd::rdreg), d0);
}

TEST_F(CableTest, SingleStepAdvancesThePcByOneInstruction) {
    host->assert_bkpt();
    ASSERT_TRUE(wait_for_halt());
    host->read_csr();  // the halt status is consumed
    uint32_t pc = host->read_control(control::pc);
    uint32_t d0 = host->read_register(cmd::rdreg);
    ASSERT_TRUE(pc == 0x402 || pc == 0x404) << std::hex << pc;
    // BEFORE_STEP, SINGLE_STEP (GO, BKPT asserted at once), WAIT_FOR_FREEZE, AFTER_STEP.
    uint32_t saved = host->read_csr();
    host->write_csr(saved | 0x4030);
    host->go();
    host->assert_bkpt();
    ASSERT_TRUE(wait_for_halt());
    EXPECT_EQ(host->read_csr() & csr::status, csr::halt);
    host->write_csr(saved & 0xBFEF);

    uint32_t next = host->read_control(control::pc);
    if (pc == 0x402) {  // addq.l #1,d0
        EXPECT_EQ(next, 0x404u);
        EXPECT_EQ(host->read_register(cmd::rdreg), d0 + 1);
    } else {  // bra.s loop
        EXPECT_EQ(next, 0x402u);
        EXPECT_EQ(host->read_register(cmd::rdreg), d0);
    }
}

TEST_F(CableTest, ResetWithBkptEntersBackgroundMode) {
    host->reset_pulse();
    ASSERT_TRUE(wait_for_halt());
    EXPECT_EQ(host->read_csr() & csr::status, csr::bkpt);
    EXPECT_EQ(host->read_control(control::pc), 0x400u) << "the reset vector";
    EXPECT_EQ(host->read_register(cmd::rdreg + 15), 0x80004000u) << "the reset stack pointer";
    EXPECT_EQ(host->read_control(control::sr), 0x2700u);

    // Released without BKPT, the core runs from the reset vector.
    host->out(0, 0xF4);  // RESET asserted, BKPT released
    EXPECT_EQ(t->state(), RunState::in_reset);
    EXPECT_FALSE(host->halted_indication());
    host->out(0, 0xFC);
    EXPECT_EQ(t->state(), RunState::running);
}

TEST_F(CableTest, TargetThatNeverFreezesIgnoresBkptAndReset) {
    t->faults().never_freezes = true;
    host->assert_bkpt();
    EXPECT_FALSE(wait_for_halt());
    host->reset_pulse();
    EXPECT_FALSE(wait_for_halt());
    EXPECT_EQ(t->state(), RunState::running);
    EXPECT_EQ(host->swap(cmd::rdreg), response::complete);
    EXPECT_EQ(host->swap(cmd::nop), response::illegal) << "registers need a halted core";
}

TEST_F(CableTest, TargetThatHaltsButDoesNotAnswer) {
    t->faults().silent_when_halted = true;
    host->assert_bkpt();
    ASSERT_TRUE(wait_for_halt()) << "the halted indication is on";
    EXPECT_EQ(host->in(1), status::floating);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host->swap(cmd::nop), response::illegal);
}

TEST_F(CableTest, DsackPulseEndsAHungReadOverTheCable) {
    host->assert_bkpt();
    ASSERT_TRUE(wait_for_halt());
    t->faults().hung.push_back({0x80000000, 4});
    for (uint16_t w : {cmd::read_w, uint16_t{0x8000}, uint16_t{0x0000}}) host->swap(w);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host->swap(cmd::nop), response::not_ready);
    host->dsack();
    EXPECT_EQ(host->in(0) & line::ack, line::ack);
    EXPECT_EQ(host->swap(cmd::nop), data(0xFFFF));
}

// The host's checked NOP recovery: two illegal answers in a row mean the frames are out of step;
// then single clock pulses until a NOP answers S = 0, 0xFFFF. Returns the rounds it took, or -1.
int recover(CableHost &host) {
    host.dsack();
    if (host.swap(cmd::nop) == response::complete) return 0;
    host.dsack();
    Frame f = host.swap(cmd::nop);
    if (!f.status || f.data <= 1) return 0;
    for (int round = 1; round <= 17; ++round) {
        host.extra_clock();
        if (host.swap(cmd::nop) == response::complete) return round;
    }
    return -1;
}

TEST_F(CableTest, DroppedClockEdgeIsRecoveredByExtraClockPulses) {
    host->assert_bkpt();
    ASSERT_TRUE(wait_for_halt());
    t->bdm().drop_next_edge();
    // One bit late: the host reads a stale DSO for S, then the target's S and 15 data bits.
    EXPECT_EQ(host->swap(cmd::nop), (Frame{true, 0x7FFF}));
    EXPECT_EQ(host->swap(cmd::nop), (Frame{true, 0x7FFF}));
    EXPECT_EQ(recover(*host), 1);
    EXPECT_EQ(host->read_register(cmd::rdreg + 15), 0x80004000u) << "in step again";
    EXPECT_EQ(t->bdm().bit_position(), 0u);
}

TEST_F(CableTest, ConfiguredDroppedEdgePutsFramesOutOfStepOnce) {
    load_world(R"({"lpt": [{"base": "0x378", "target": {"profile": "mcf5208", "state": "halted",
                  "faults": {"drop_edge_after_frames": 3}}}]})");
    attach();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host->swap(cmd::nop), response::complete) << i;
    host->swap(cmd::nop);
    EXPECT_NE(host->swap(cmd::nop), response::complete);
    EXPECT_EQ(recover(*host), 1);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(host->swap(cmd::nop), response::complete) << "only once";
}

TEST_F(CableTest, WithoutAClockRateTimeMovesOnlyWithHostAccesses) {
    const std::string paced_by_host =
        R"({"instructions_per_second": 0, "lpt": [{"base": "0x378", "target": {"profile": "mcf5208"}}]})";
    load_world(paced_by_host);
    attach();
    uint64_t before = t->instructions();
    EXPECT_EQ(t->instructions(), before) << "nothing runs between accesses";
    for (int i = 0; i < 10; ++i) host->in(1);
    EXPECT_EQ(t->instructions(), before + 10 * t->instructions_per_access());

    // The same operations on a fresh world give the same state.
    auto run_script = [&] {
        load_world(paced_by_host);
        attach();
        for (int i = 0; i < 37; ++i) host->in(1);
        host->assert_bkpt();
        wait_for_halt();
        return std::pair(host->read_register(cmd::rdreg), t->instructions());
    };
    auto first = run_script();
    auto second = run_script();
    EXPECT_EQ(first, second);
    EXPECT_GT(first.first, 10u);
}

}  // namespace
}  // namespace cfbdm::sim
