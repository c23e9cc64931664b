// The target's BDM serial port. Frames are 17 bits each way: a status bit, then a 16-bit word, most
// significant bit first. The target samples DSI on each DSCLK rising edge and presents the next bit
// of its response on DSO at the same edge, so that after edge k of a frame DSO shows response bit k
// (S first, then bits 15..0). The response shifted out in a frame answers the previous frame.
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/config.h"
#include "cfbdm_sim/state_io.h"

#include <array>
#include <cstdint>
#include <optional>

namespace cfbdm::sim {

class Target;

struct Frame {
    bool status = false;  // S
    uint16_t data = 0xFFFF;
    bool operator==(const Frame &) const = default;
};

namespace response {
inline constexpr Frame complete{false, 0xFFFF};  // idle, a write done, NOP after NOP
inline constexpr Frame not_ready{true, 0x0000};  // come again (also while operands arrive)
inline constexpr Frame bus_error{true, 0x0001};
inline constexpr Frame illegal{true, 0xFFFF};
}  // namespace response

inline constexpr uint16_t nop_word = 0x0000;

// A decoded command word.
struct BdmDecoded {
    BdmCommand command = BdmCommand::nop;
    unsigned size = 0;      // memory commands: 1, 2 or 4 bytes
    unsigned reg = 0;       // RDREG/WDREG 0-7 (D0-D7), RAREG/WAREG 0-7, RDMREG/WDMREG 0-31
    unsigned operands = 0;  // operand words that follow the command word
};
CFBDM_SIM_API std::optional<BdmDecoded> decode_bdm_command(uint16_t word);

class CFBDM_SIM_API BdmPort {
public:
    explicit BdmPort(Target &target);

    // Bit level, as the cable drives the port.
    void clock_rise(bool dsi);
    bool dso() const;  // a silent port floats high (inline, after Target)

    // One whole frame (host status bit 0, then the word), the way a card's shift register runs
    // it; returns what the host reads back.
    Frame exchange(uint16_t word);

    // Forced acknowledge: ends a bus cycle that hangs or has not completed yet. A read so ended
    // returns what the floating bus shows (all ones); a write so ended is lost.
    void forced_ack();
    void reset();  // the target's reset: partial frame and command state are dropped

    // Everything that changes while the port runs, for a port of a target built the same way.
    void save(StateWriter &w) const;
    void restore(StateReader &r);

    void drop_next_edge() { drop_next_edge_ = true; }  // fault injection: frames fall out of step
    uint64_t frames() const { return frames_; }       // whole frames received since reset
    unsigned bit_position() const { return bits_; }   // edges into the current frame

private:
    enum class Phase : uint8_t { idle, operands, pending };

    Frame next_response();
    void complete_frame(uint16_t word);
    void start(const BdmDecoded &decoded);
    void run_command();  // executes a command whose operands are complete
    void finish_pending(bool forced);
    void set_results(Frame first, std::optional<Frame> second = std::nullopt);
    bool needs_halted(BdmCommand command) const;

    Target &target_;
    // bit level
    uint32_t shift_in_ = 0;
    uint32_t shift_out_ = 0x1FFFF;
    unsigned bits_ = 0;
    bool dso_ = true;
    bool drop_next_edge_ = false;
    bool planned_drop_done_ = false;
    uint64_t frames_ = 0;
    // command level
    Phase phase_ = Phase::idle;
    BdmDecoded command_;
    std::array<uint16_t, 4> operands_{};
    unsigned operand_count_ = 0;
    uint32_t pending_frames_ = 0;  // not-ready frames left for a pending memory access
    bool pending_hung_ = false;
    std::array<Frame, 2> results_{};
    unsigned result_count_ = 0;
    unsigned result_next_ = 0;
    uint32_t access_ = 0;   // the address of the pending memory access
    uint32_t address_ = 0;  // where the next DUMP or FILL goes
    enum class LastAccess : uint8_t { none, read, write } last_access_ = LastAccess::none;
};

}  // namespace cfbdm::sim
