// Generated instruction streams for comparing the simulated CPU with another ColdFire.
//
// A program is a row of cases. Each case starts from the same state (stack, scratch memory and
// every register from fixed tables), sets its operands and the condition codes, runs the one
// instruction under test and calls `snap`, which writes a record of the state after it to a log:
// D0-D7, A0-A6, the instruction's SP, SR, where it came from (the PC after it), the long at SP,
// the scratch memory, and the exception frame (format/vector/SR and PC) when it faulted. Every
// exception goes to one handler, which records the frame and goes on with the next case. The log
// is then read out of both CPUs and compared record by record.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace cfbdm::lockstep {

inline constexpr uint32_t text_address = 0x40000000;  // SDRAM on QEMU's board and on the simulated 5208
inline constexpr uint32_t vector_table = 0x40F00000;  // VBR: 1 MiB aligned
inline constexpr uint32_t log_address = 0x41000000;
inline constexpr uint32_t table_pointer = 0x40E00000;
inline constexpr uint32_t low_data = 0x7F00;  // read-only data that (xxx).W reaches: written before the run
inline constexpr unsigned scratch_longs = 16;
inline constexpr unsigned record_longs = 15 + 4 + scratch_longs + 2;
inline constexpr uint32_t scratch_offset_of_an = 32;  // A0-A6 start at scratch + 32

// The names of a record's fields, in order.
std::vector<std::string> record_field_names();

// Base registers every case starts from (A0-A6 are relative to `scratch` and filled in by the
// program itself).
inline constexpr uint32_t base_d[8] = {0x01234567, 0x89ABCDEF, 0x00000002, 0xFFFF0004,
                                       0x55555555, 0xAAAAAAAA, 0x0F0F0F0F, 0x80000001};

class Program {
public:
    enum class Flow { straight, branch };

    // One case: `setup` lines (operands; they may change the flags, which are set after them),
    // the condition codes, the instruction line(s), and a description for reports.
    void add(std::string description, std::vector<std::string> setup, unsigned ccr, std::string instruction,
             Flow flow = Flow::straight);
    std::size_t size() const { return descriptions_.size(); }
    const std::string &description(std::size_t i) const { return descriptions_.at(i); }

    // The whole program as assembler source. It ends at the label `done`, and leaves at
    // `table_pointer` the address of a table of the address of every case's instruction.
    std::string source() const;

private:
    std::string body_;
    std::vector<std::string> descriptions_;
};

}  // namespace cfbdm::lockstep
