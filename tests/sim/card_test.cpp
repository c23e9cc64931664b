// The PCI card at register level, driven as the library's port emulation and card shift drive
// it: whole-frame shifts with the busy poll, the composed status, the lines of the emulated data
// register, and a card that never finishes.
#include "sim_host.h"

namespace cfbdm::sim {
namespace {

// Drives a simulated PCI card through its register regions with CardHost. The fixture loads the
// default world, takes card 1 and its target, opens the host and writes 0xFC to the emulated data
// register. wait_for_halt polls the halted indication up to 100 times. The tests check frames
// through swap, how many busy polls a shift took, the status composed from region 4, and how
// data-register lines change the target's run state. Some tests load a world from JSON and call
// attach() again to get a card with faults or with no target.
class CardTest : public ::testing::Test {
protected:
    void SetUp() override {
        load_world(default_world_json());
        attach();
    }
    void attach() {
        card = world().card(1);
        ASSERT_NE(card, nullptr);
        t = card->target();
        host = std::make_unique<CardHost>(*card);
        host->open();
        host->out_data(0xFC);
    }
    bool wait_for_halt() {
        for (int i = 0; i < 100; ++i) {
            if (host->halted_indication()) return true;
        }
        return false;
    }

    PciCard *card = nullptr;
    Target *t = nullptr;
    std::unique_ptr<CardHost> host;
};

TEST_F(CardTest, ShiftGivesTheFramesOfThePort) {
    host->assert_bkpt();
    ASSERT_TRUE(wait_for_halt());
    const uint8_t bytes[] = {0x80, 0x01, 0x7F, 0xFE};  // bit 0 of each word shows through region 4
    ASSERT_TRUE(t->load(0x20000000, bytes));
    EXPECT_EQ(host->swap(cmd::read_l), response::complete);
    EXPECT_EQ(host->swap(0x2000), response::not_ready);
    EXPECT_EQ(host->swap(0x0000), response::not_ready);
    EXPECT_EQ(host->swap(cmd::nop), data(0x8001));
    EXPECT_EQ(host->swap(cmd::nop), data(0x7FFE));
    EXPECT_EQ(host->swap(0x0001), response::complete);
    EXPECT_EQ(host->swap(cmd::nop), response::illegal);
    // A7 reads 0x20010000 after the halt. The test's message names the reset vector as its source.
    EXPECT_EQ(host->read_register(cmd::rdreg + 15), 0x20010000u) << "A7 from the reset vector";
    EXPECT_EQ(card->shift_speed(), 5u);
}

TEST_F(CardTest, BusyShowsForTheConfiguredPolls) {
    // host->polls counts the busy polls of the last shift. A setting of 0 means the shift needs no
    // poll.
    for (uint32_t polls : {0u, 1u, 4u}) {
        card->set_shift_polls(polls);
        host->swap(cmd::nop);
        EXPECT_EQ(host->polls, static_cast<int>(polls));
    }
}

TEST_F(CardTest, CardThatNeverFinishesStaysBusy) {
    load_world(R"({"pci": [{"faults": {"stuck_busy": true}, "target": {"profile": "mcf5235"}}]})");
    attach();
    // A stuck card keeps the host polling until its limit of 1000, and the busy bit is still set
    // afterwards.
    host->poll_limit = 1000;
    host->swap(cmd::nop);
    EXPECT_EQ(host->polls, 1000);
    EXPECT_EQ(card->read(1) & card::busy, card::busy);
}

TEST_F(CardTest, StatusComposesHaltedAndDsoFromRegionFour) {
    ASSERT_EQ(t->state(), RunState::running);
    uint32_t r4 = card->read(4);
    EXPECT_EQ(r4 & card::inputs, card::inputs);
    EXPECT_EQ(r4 & card::halted, 0u);
    EXPECT_EQ(r4 & 0xFF, 0xFCu) << "the image last written";
    EXPECT_EQ(host->in_status() & 0x40, 0);
    host->assert_bkpt();
    ASSERT_TRUE(wait_for_halt());

    // Reloading with no target and attaching again changes the status the host composes.
    load_world(R"({"pci": [{"target": null}]})");
    attach();
    EXPECT_EQ(host->in_status(), 0x78) << "floating: halted on, DSO high";
    EXPECT_EQ(host->swap(cmd::nop), response::illegal);
}

TEST_F(CardTest, ImageLinesResetAndResumeTheCore) {
    host->out_data(0xF0);  // BKPT and RESET asserted
    EXPECT_EQ(t->state(), RunState::in_reset);
    host->out_data(0xF8);  // RESET released, BKPT still asserted
    ASSERT_TRUE(wait_for_halt());
    EXPECT_EQ(host->read_csr() & csr::status, csr::bkpt);
    EXPECT_EQ(host->read_control(control::pc), 0x400u);
    host->go();
    EXPECT_EQ(host->in_data() & line::bkpt, line::bkpt) << "GO released BKPT";
    EXPECT_EQ(t->state(), RunState::running);
}

TEST_F(CardTest, ClockPulsesThroughTheImageReachNoTargetButAResetDoes) {
    host->assert_bkpt();
    ASSERT_TRUE(wait_for_halt());
    t->bdm().drop_next_edge();
    EXPECT_TRUE(host->swap(cmd::nop).status);
    // Extra clock pulses sent through the emulated data register never reach the target: none of
    // the 17 rounds brings the frames back in step. A reset with BKPT held does.
    for (int round = 0; round < 17; ++round) {
        host->extra_clock();
        EXPECT_NE(host->swap(cmd::nop), response::complete) << "round " << round;
    }
    host->out_data(0xF0);  // RESET and BKPT asserted
    host->out_data(0xF8);  // RESET released: background mode, frames in step
    EXPECT_EQ(host->swap(cmd::nop), response::complete);
    EXPECT_EQ(host->read_register(cmd::rdreg + 15), 0x20010000u);
}

TEST_F(CardTest, DsackThroughTheImageEndsAHungWrite) {
    host->assert_bkpt();
    ASSERT_TRUE(wait_for_halt());
    t->faults().hung.push_back({0x20000000, 0x10});
    // This long write goes to 0x20000000, inside the hung range of 0x10 bytes, so it stays NR
    // until dsack() ends it.
    for (uint16_t w : {cmd::write_l, uint16_t{0x2000}, uint16_t{0x0000}, uint16_t{1}, uint16_t{2}}) {
        host->swap(w);
    }
    EXPECT_EQ(host->swap(cmd::nop), response::not_ready);
    host->dsack();
    EXPECT_EQ(host->swap(cmd::nop), response::complete);
}

TEST_F(CardTest, UnusedRegionsKeepWhatIsWritten) {
    // Region 2 keeps the value written to it. Region 3 reads 0 because the host wrote 0 there when
    // it opened, and region 5 reads all ones.
    card->write(2, 0x12345678);
    EXPECT_EQ(card->read(2), 0x12345678u);
    EXPECT_EQ(card->read(3), 0u) << "written 0 when opened";
    EXPECT_EQ(card->read(5), 0xFFFFFFFFu);
    EXPECT_EQ(card->region_value(1), 0xFEB00000u);
    EXPECT_EQ(card->region_value(4), 0xFEB03000u);
}

}  // namespace
}  // namespace cfbdm::sim
