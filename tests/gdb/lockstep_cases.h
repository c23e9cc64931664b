// The cases of the generated lockstep: every instruction of the simulated core in every
// addressing mode the ColdFire allows it, over the edge operands and every condition code state
// before (lockstep_cases.cpp).
#pragma once
#include "lockstep_program.h"

#include <cstdint>
#include <vector>

namespace cfbdm::lockstep {

// The edge operands: 0, 1, -1, 0x7F/0x80, 0x7FFF/0x8000, 0x7FFFFFFF/0x80000000 and a plain one.
// (xxx).W reaches them as longs from low_data, in that order.
std::vector<uint32_t> edge_operands();

// Cases QEMU's MCF5208 (ISA_A+) serves as the reference for. Divides that overflow or divide by
// zero are left out: QEMU stops on some of them, and they are in manual_rows() instead.
Program isa_a_cases();
// The ISA_B byte and word compares (CMP.B/W, CMPI.B/W), against QEMU's V4e core.
Program isa_b_cases();

// A divide or remainder case whose expected result comes from the ColdFire Programmer's
// Reference Manual, not from QEMU: dividend in D0, divisor in D1, remainder register D2.
struct ManualRow {
    const char *instruction;  // with %d1 as divisor, %d0 as quotient, %d2 as remainder
    uint32_t dividend, divisor;
    unsigned ccr_before;
    uint32_t d0_after, d2_after;
    unsigned ccr_after;
    bool divide_by_zero;  // the divide-by-zero exception instead
    const char *rule;     // the manual's rule the row shows
};
const std::vector<ManualRow> &manual_rows();
Program manual_cases();

}  // namespace cfbdm::lockstep
