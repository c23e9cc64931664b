// The BDM port at frame level: what each command answers and in which frame, not-ready, bus
// errors, illegal commands and the forced acknowledge.
#include "sim_host.h"

#include <vector>

namespace cfbdm::sim {
namespace {

// Drives a simulated mcf5208 target one frame at a time through PortHost::swap, which shifts in a
// command word and returns the frame shifted out in exchange. The fixture loads the target in a
// given state, puts eight known bytes at sram and known values in D3 and A5, and then builds a
// fresh host. The sequence test calls SetUp again for each case, so the cases share no state.
// Fault settings on the target are changed before the frames they should affect. These constants
// name the fixed responses, and data() builds the answers that carry a word.
constexpr Frame NR = response::not_ready, DONE = response::complete, BERR = response::bus_error,
                ILL = response::illegal;
// Memory operands go in as a high word then a low word, so 0x8000 followed by 0x0000 addresses
// sram.
constexpr uint32_t sram = 0x80000000;

class BdmCommands : public ::testing::Test {
protected:
    void SetUp() override { load("halted"); }
    void load(const char *state) {
        load_single_target(std::string(R"({"profile": "mcf5208", "state": ")") + state + "\"}");
        t = world().target("lpt1");
        ASSERT_NE(t, nullptr);
        // With these bytes, a word read at sram gives 0x1234, and a long read at sram + 4 gives
        // 0x9ABC then 0xDEF0.
        const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
        ASSERT_TRUE(t->load(sram, bytes));
        t->core().d[3] = 0xCAFEBABE;
        t->core().a[5] = 0x80001000;
        // The host is built last, after the target's state, memory and registers are set.
        host = std::make_unique<PortHost>(*t);
    }

    Target *t = nullptr;
    std::unique_ptr<PortHost> host;
};

struct Step {
    uint16_t word;
    Frame answer;  // the response shifted out in the same frame (to the frame before)
};

struct SequenceCase {
    const char *name;
    std::vector<Step> steps;
};

TEST_F(BdmCommands, EachCommandAnswersInTheFramesBehindIt) {
    // The answers lag the words. A READ byte at 0x80000001 answers DONE, NR and NR to its command
    // and two operand words, and only the following NOP (frame 3) returns data(0x0034), the second
    // stored byte. FILL writes just past the previous WRITE: a byte FILL goes one byte on and a
    // long FILL four bytes on.
    const SequenceCase cases[] = {
        {"READ byte",
         {{cmd::read_b, DONE}, {0x8000, NR}, {0x0001, NR}, {cmd::nop, data(0x0034)}, {cmd::nop, DONE}}},
        {"READ word", {{cmd::read_w, DONE}, {0x8000, NR}, {0x0002, NR}, {cmd::nop, data(0x5678)}}},
        {"READ long: high word first",
         {{cmd::read_l, DONE}, {0x8000, NR}, {0x0004, NR}, {cmd::nop, data(0x9ABC)},
          {cmd::nop, data(0xDEF0)}, {cmd::nop, DONE}}},
        {"DUMP continues after READ",
         {{cmd::read_w, DONE}, {0x8000, NR}, {0x0000, NR}, {cmd::nop, data(0x1234)},
          {cmd::dump_w, DONE}, {cmd::nop, data(0x5678)}, {cmd::dump_l, DONE}, {cmd::nop, data(0x9ABC)},
          {cmd::nop, data(0xDEF0)}}},
        {"DUMP without a READ before it", {{cmd::dump_l, DONE}, {cmd::nop, ILL}, {cmd::nop, DONE}}},
        {"WRITE word, read back",
         {{cmd::write_w, DONE}, {0x8000, NR}, {0x0010, NR}, {0xBEEF, NR}, {cmd::nop, DONE},
          {cmd::read_w, DONE}, {0x8000, NR}, {0x0010, NR}, {cmd::nop, data(0xBEEF)}}},
        {"WRITE byte then FILL bytes",
         {{cmd::write_b, DONE}, {0x8000, NR}, {0x0020, NR}, {0x00A1, NR}, {cmd::fill_b, DONE},
          {0x00A2, NR}, {cmd::fill_b, DONE}, {0x00A3, NR}, {cmd::read_l, DONE}, {0x8000, NR},
          {0x0020, NR}, {cmd::nop, data(0xA1A2)}, {cmd::nop, data(0xA300)}}},
        {"WRITE long then FILL long",
         {{cmd::write_l, DONE}, {0x8000, NR}, {0x0030, NR}, {0x1111, NR}, {0x2222, NR},
          {cmd::fill_l, DONE}, {0x3333, NR}, {0x4444, NR}, {cmd::read_l, DONE}, {0x8000, NR},
          {0x0034, NR}, {cmd::nop, data(0x3333)}, {cmd::nop, data(0x4444)}}},
        {"FILL after a READ", {{cmd::read_b, DONE}, {0x8000, NR}, {0x0000, NR}, {cmd::fill_b, data(0x12)},
                               {0x0000, ILL}}},
        {"READ from no memory", {{cmd::read_l, DONE}, {0x1000, NR}, {0x0000, NR}, {cmd::nop, BERR},
                                 {cmd::nop, DONE}}},
        {"WRITE to flash is ignored",
         {{cmd::write_w, DONE}, {0x0000, NR}, {0x0400, NR}, {0xFFFF, NR}, {cmd::nop, DONE},
          {cmd::read_w, DONE}, {0x0000, NR}, {0x0400, NR}, {cmd::nop, data(0x7000)}}},
        {"RDREG D3", {{cmd::rdreg + 3, DONE}, {cmd::nop, data(0xCAFE)}, {cmd::nop, data(0xBABE)}}},
        {"RAREG A5", {{cmd::rdreg + 8 + 5, DONE}, {cmd::nop, data(0x8000)}, {cmd::nop, data(0x1000)}}},
        {"WDREG D1, read back",
         {{cmd::wdreg + 1, DONE}, {0x0102, NR}, {0x0304, NR}, {cmd::rdreg + 1, DONE},
          {cmd::nop, data(0x0102)}, {cmd::nop, data(0x0304)}}},
        {"RCREG PC", {{cmd::rcreg, DONE}, {0x0000, NR}, {0x080F, NR}, {cmd::nop, data(0x0000)},
                      {cmd::nop, data(0x0400)}}},
        {"WCREG VBR, RCREG VBR",
         {{cmd::wcreg, DONE}, {0x0000, NR}, {0x0801, NR}, {0x4000, NR}, {0x0000, NR},
          {cmd::rcreg, DONE}, {0x0000, NR}, {0x0801, NR}, {cmd::nop, data(0x4000)}, {cmd::nop, data(0)}}},
        {"RCREG of a register that does not exist",
         {{cmd::rcreg, DONE}, {0x0001, NR}, {0x0000, NR}, {cmd::nop, BERR}}},
        {"RDMREG CSR clears its status bits",
         {{cmd::rdmreg, DONE}, {cmd::nop, data(0x0190)}, {cmd::nop, data(0x0000)},
          {cmd::rdmreg, DONE}, {cmd::nop, data(0x0090)}, {cmd::nop, data(0x0000)}}},
        {"WDMREG CSR keeps HRL and read-only bits",
         {{cmd::wdmreg, DONE}, {0xFFFF, NR}, {0xFFFF, NR}, {cmd::rdmreg, DONE},
          {cmd::nop, data(0x0197)}, {cmd::nop, data(0xFFF0)}}},
        {"WDMREG and RDMREG of another register",
         {{cmd::wdmreg + 0x0E, DONE}, {0x1234, NR}, {0x5678, NR}, {cmd::rdmreg + 0x0E, DONE},
          {cmd::nop, data(0x1234)}, {cmd::nop, data(0x5678)}}},
        {"unknown command word", {{0x1234, DONE}, {cmd::nop, ILL}, {cmd::nop, DONE}}},
        {"NOP after NOP", {{cmd::nop, DONE}, {cmd::nop, DONE}}},
        {"a new command drops results not collected",
         {{cmd::rdreg + 3, DONE}, {cmd::rdreg + 8 + 5, data(0xCAFE)}, {cmd::nop, data(0x8000)}}},
    };
    for (const SequenceCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Reloading restores a halted core and a new host with no pending command before each
        // sequence. The frame index in the message counts from 0.
        SetUp();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(host->swap(c.steps[i].word), c.steps[i].answer) << "frame " << i;
        }
    }
}

TEST_F(BdmCommands, RunningCoreAcceptsOnlyMemoryAndDebugModuleCommands) {
    load("running");
    ASSERT_EQ(t->state(), RunState::running);
    for (uint16_t word : {cmd::rdreg, cmd::wdreg, cmd::rcreg, cmd::wcreg, cmd::go}) {
        SCOPED_TRACE(word);
        // On a running core, register commands and GO answer ILL in the next frame. The extra NOP
        // collects the frame after that, so the next command starts in step.
        host->swap(word);
        EXPECT_EQ(host->swap(cmd::nop), ILL);
        host->swap(cmd::nop);
    }
    EXPECT_EQ(host->read_long(sram), 0x12345678u);
    // DUMP continues from the address the READ left, at sram + 4, as it does on a halted core.
    host->swap(cmd::dump_l);
    EXPECT_EQ(host->swap(cmd::nop), data(0x9ABC)) << "DUMP goes on from the READ";
    EXPECT_EQ(host->swap(cmd::nop), data(0xDEF0));
    EXPECT_EQ(host->write_long(sram, 0xA5A5A5A5), DONE);
    host->swap(cmd::fill_l);
    host->swap(0x5A5A);
    EXPECT_EQ(host->swap(0x5A5A), NR);
    EXPECT_EQ(host->swap(cmd::nop), DONE) << "FILL goes on from the WRITE";
    EXPECT_EQ(host->read_long(sram), 0xA5A5A5A5u);
    EXPECT_EQ(host->read_long(sram + 4), 0x5A5A5A5Au);
    EXPECT_EQ(host->read_csr(), 0x00900000u);
    EXPECT_EQ(t->state(), RunState::running);
}

TEST_F(BdmCommands, GoResumesAndSingleStepsWithSsm) {
    // With SSM set, GO runs a single instruction and halts again. The PC moves from 0x400 to
    // 0x402.
    host->write_csr(csr::ssm);
    EXPECT_EQ(host->read_control(control::pc), 0x400u);
    host->swap(cmd::go);
    EXPECT_EQ(host->swap(cmd::nop), DONE);
    EXPECT_TRUE(t->halted());
    EXPECT_EQ(host->read_control(control::pc), 0x402u) << "one instruction: moveq #0,d0";
    EXPECT_EQ(host->read_csr() & csr::status, csr::halt);

    // With CSR cleared, the same GO leaves the core running.
    host->write_csr(0);
    host->swap(cmd::go);
    EXPECT_EQ(t->state(), RunState::running);
    EXPECT_EQ(host->read_csr() & csr::status, 0u) << "GO clears the status bits";
}

TEST_F(BdmCommands, SlowAccessIsNotReadyForItsFramesThenCompletes) {
    // Each access answers NR for two extra frames before its result. The later word write puts
    // 0x4321 at sram, so the long read gives 0x43215678.
    t->faults().not_ready_frames = 2;
    for (uint16_t w : {cmd::read_l, uint16_t{0x8000}, uint16_t{0x0000}}) host->swap(w);
    EXPECT_EQ(host->swap(cmd::nop), NR);
    EXPECT_EQ(host->swap(cmd::nop), NR);
    EXPECT_EQ(host->swap(cmd::nop), data(0x1234));
    EXPECT_EQ(host->swap(cmd::nop), data(0x5678));

    for (uint16_t w : {cmd::write_w, uint16_t{0x8000}, uint16_t{0x0000}, uint16_t{0x4321}}) host->swap(w);
    EXPECT_EQ(host->swap(cmd::nop), NR);
    EXPECT_EQ(host->swap(cmd::nop), NR);
    EXPECT_EQ(host->swap(cmd::nop), DONE);
    t->faults().not_ready_frames = 0;
    EXPECT_EQ(host->read_long(sram), 0x43215678u);
}

TEST_F(BdmCommands, ForcedAcknowledgeEndsAnAccessThatIsStillNotReady) {
    // Three not-ready frames, then the host forces the cycle: the next frame carries whatever the
    // floating bus gave, with S = 0 (which the host then takes for a bus error).
    t->faults().not_ready_frames = 3;
    // The three NR checks run before dsack(), so the forced acknowledge ends an access that is
    // still pending.
    for (uint16_t w : {cmd::read_w, uint16_t{0x8000}, uint16_t{0x0000}}) host->swap(w);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host->swap(cmd::nop), NR);
    host->dsack();
    EXPECT_EQ(host->swap(cmd::nop), data(0xFFFF));
    EXPECT_EQ(host->swap(cmd::nop), DONE);
}

TEST_F(BdmCommands, HungAddressWaitsForTheForcedAcknowledge) {
    // The hung range covers 0x80000100 up to 0x800001FF. Accesses there stay NR until dsack(),
    // shown here for 20 frames. A forced read yields 0xFFFF for each word.
    t->faults().hung.push_back({0x80000100, 0x100});
    for (uint16_t w : {cmd::read_l, uint16_t{0x8000}, uint16_t{0x0100}}) host->swap(w);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(host->swap(cmd::nop), NR) << i;
    host->dsack();
    EXPECT_EQ(host->swap(cmd::nop), data(0xFFFF));
    EXPECT_EQ(host->swap(cmd::nop), data(0xFFFF));

    for (uint16_t w : {cmd::write_b, uint16_t{0x8000}, uint16_t{0x01FF}, uint16_t{0x0055}}) host->swap(w);
    EXPECT_EQ(host->swap(cmd::nop), NR);
    host->dsack();
    EXPECT_EQ(host->swap(cmd::nop), DONE);
    uint8_t b = 0;
    ASSERT_TRUE(t->peek(0x800001FF, {&b, 1}));
    // 0x800001FF is the last byte of the hung range, so this write was ended by force.
    EXPECT_EQ(b, 0) << "a write ended by force is lost";
    host->dsack();
    EXPECT_EQ(host->read_long(sram), 0x12345678u) << "a forced acknowledge between commands does nothing";
}

TEST_F(BdmCommands, InjectedFaultsOnCommandsAndAddresses) {
    // DUMP is made illegal even right after a READ. The bus-error range covers sram + 4 through
    // sram + 7.
    t->faults().illegal_commands = {BdmCommand::dump};
    t->faults().bus_error.push_back({sram + 4, 4});
    host->read_long(sram);
    host->swap(cmd::dump_l);
    EXPECT_EQ(host->swap(cmd::nop), ILL);
    for (uint16_t w : {cmd::read_b, uint16_t{0x8000}, uint16_t{0x0007}}) host->swap(w);
    EXPECT_EQ(host->swap(cmd::nop), BERR);
    for (uint16_t w : {cmd::read_l, uint16_t{0x8000}, uint16_t{0x0002}}) host->swap(w);
    // The long at sram + 2 covers sram + 2 through sram + 5. It overlaps the range by two bytes,
    // so the whole access answers BERR.
    EXPECT_EQ(host->swap(cmd::nop), BERR) << "a long that touches the range";
}

TEST_F(BdmCommands, SilentTargetFloatsWhileHalted) {
    t->faults().silent_when_halted = true;
    // A silent halted target answers ILL to every frame and does not leave the halted state.
    EXPECT_EQ(host->swap(cmd::rdreg), ILL);
    EXPECT_EQ(host->swap(cmd::nop), ILL);
    EXPECT_TRUE(t->halted());
}

// The register field of RDMREG is the low five bits: 0x2D9F - 0x2D80 = 0x1F = 31. Words outside
// the table, such as 0x2DA0 just past that field, decode to an empty result.
TEST(BdmDecode, CommandWordsOfTheTable) {
    EXPECT_EQ(decode_bdm_command(0x2D80)->command, BdmCommand::rdmreg);
    EXPECT_EQ(decode_bdm_command(0x2D9F)->reg, 31u);
    EXPECT_EQ(decode_bdm_command(0x218F)->command, BdmCommand::rareg);
    EXPECT_EQ(decode_bdm_command(0x1880)->operands, 4u);
    EXPECT_EQ(decode_bdm_command(0x1C40)->operands, 1u);
    for (int bad : {0x19C0, 0x2DA0, 0x2D00, 0x0001, 0x2981, 0xFFFF}) {
        EXPECT_FALSE(decode_bdm_command(static_cast<uint16_t>(bad))) << std::hex << bad;
    }
}

}  // namespace
}  // namespace cfbdm::sim
