// A cable's whole state moved to another cable built from the same description (what a process
// attached to the background world does with the interfaces it uses): from there on, both answer
// every host access alike, even when the move falls in the middle of a frame.
#include "sim_host.h"

#include "cfbdm_sim/state_io.h"

#include <functional>

namespace cfbdm::sim {
namespace {

std::unique_ptr<Cable> lpt1_of(const WorldConfig &c) {
    return std::make_unique<Cable>(1, c.lpt[0].base, std::make_unique<Target>(*c.lpt[0].target, c.instructions_per_access));
}

// One clock edge of a frame with DSI = bit, as the host's SWAP clocks it.
void edge(CableHost &h, unsigned bit) {
    h.out(0, static_cast<uint8_t>(0xF8 | bit));
    h.out(0, static_cast<uint8_t>(0xFA | bit));
}

// The same host accesses on both cables; everything they answer must agree.
void drive_both(Cable &a, Cable &b, const std::function<void(CableHost &)> &steps) {
    CableHost ha(a), hb(b);
    steps(ha);
    steps(hb);
}

TEST(SimState, MovedCableCarriesOnExactlyFromTheMiddleOfAFrame) {
    const WorldConfig config = parse_world_config(default_world_json());
    auto a = lpt1_of(config);
    CableHost host(*a);
    host.out(0, 0xFC);
    host.out(2, 0x07);
    for (int i = 0; i < 500; ++i) host.in(1);  // the idle program runs: D0 counts
    host.assert_bkpt();
    while (!host.halted_indication()) {
    }
    host.write_long(0x40000000, 0x12345678);
    host.write_long(0x80000010, 0xCAFEBABE);
    host.write_control(0x002, 0x80000000);  // the instruction cache on
    host.write_register(cmd::wdmreg + 0x08, 0x00000402);  // PBR
    host.write_register(cmd::wdmreg + 0x07, 0x40002002);  // TDR: halt at PBR
    // Half a frame of READ.L: the status bit and four bits of the word.
    edge(host, 0);
    for (int bit = 15; bit > 11; --bit) edge(host, (cmd::read_l >> bit) & 1);

    StateWriter saved;
    a->save(saved);
    auto b = lpt1_of(config);
    StateReader in(saved.data());
    b->restore(in);
    EXPECT_TRUE(in.done());
    ASSERT_EQ(b->target()->bdm().bit_position(), a->target()->bdm().bit_position());

    std::vector<uint32_t> seen[2];
    int which = 0;
    drive_both(*a, *b, [&](CableHost &h) {
        auto &out = seen[which++];
        for (int bit = 11; bit >= 0; --bit) {  // the rest of the frame
            edge(h, (cmd::read_l >> bit) & 1);
            out.push_back(h.in(1));
        }
        h.out(0, 0xF8);
        out.push_back(h.swap(0x4000).data);
        out.push_back(h.swap(0x0000).data);
        out.push_back(h.swap(cmd::nop).data);
        out.push_back(h.swap(cmd::nop).data);
        out.push_back(h.read_long(0x80000010));
        out.push_back(h.read_control(0x080F));
        out.push_back(h.read_csr());
        h.go();  // runs to the PC breakpoint
        while (!h.halted_indication()) {
        }
        out.push_back(h.read_csr());
        out.push_back(h.read_register(cmd::rdreg));
        out.push_back(h.read_control(0x080F));
    });
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0][14], 0x12345678u >> 16) << "the READ.L begun before the move reads what was written";
    EXPECT_EQ(seen[0][15], 0x5678u);
    EXPECT_EQ(a->target()->instructions(), b->target()->instructions());
    EXPECT_EQ(a->target()->core().d, b->target()->core().d);
}

TEST(SimState, StateOfAnotherTargetOrCutShortIsRefused) {
    const WorldConfig config = parse_world_config(default_world_json());
    auto a = lpt1_of(config);
    StateWriter saved;
    a->save(saved);

    StateReader cut(std::span<const uint8_t>(saved.data()).first(saved.data().size() / 2));
    auto b = lpt1_of(config);
    EXPECT_THROW(b->restore(cut), StateError);

    WorldConfig other = config;
    other.lpt[0].target->memory.pop_back();
    auto c = std::make_unique<Cable>(1, 0x378, std::make_unique<Target>(*other.lpt[0].target, 8));
    StateReader whole(saved.data());
    EXPECT_THROW(c->restore(whole), StateError);

    Cable empty(1, 0x378, nullptr);
    StateReader again(saved.data());
    EXPECT_THROW(empty.restore(again), StateError);
}

}  // namespace
}  // namespace cfbdm::sim
