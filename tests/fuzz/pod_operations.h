// What the pod reply targets run on whatever the pod answers: single reads and writes, block
// reads of each access size and a block write, one byte received. A pod that answers wrongly may
// cost the interface (CommandException) and nothing else: the guard bytes around the block
// buffers stay as they were.
#pragma once
#include "bdm/memory.h"
#include "core/clock.h"
#include "core/library_state.h"
#include "exports/frame.h"
#include "pods/pod_protocol.h"

#include <cstdlib>
#include <vector>

namespace cfbdm::fuzz {

// A clock that moves on 50 ms at every reading: a wait for a reply that never comes ends after a
// few readings, the same way on every run.
inline void use_stepping_clock() {
    static uint64_t now = 0;
    clock::use_counter_source({[](uint64_t &per_second) {
                                   per_second = 1000000000;
                                   return true;
                               },
                               [] { return now += 50000000; }});
}

// The library initialised, with the pod command protocol on an open direct pod link of this kind
// (its device link installed by the caller) and the stepping clock.
inline void use_direct_pod_link(uint8_t pod_subkind) {
    auto &st = library_state;
    st.initialised = true;
    use_stepping_clock();
    pods::install_pod_protocol();
    st.transport_kind = 1;
    st.port_class = 2;
    st.pod_subkind = pod_subkind;
    st.port_open = true;
}

template <class Op>
void attempt(Op op) {
    library_state.interface_responding = 0xFFFF;
    try {
        op();
    } catch (const CommandException &) {
    }
}

// Runs the operations again and again while they take input; `taken` tells how much they have.
template <class Taken>
void run_pod_operations(Taken taken, std::size_t size) {
    std::vector<uint8_t> block(200, 0xA5), errors(200, 0xA5);
    while (taken() < size) {
        const std::size_t before = taken();
        attempt([] { bdm::read_data_long(0x80000000); });
        attempt([] { bdm::read_data_byte(0x80000003); });
        attempt([] { bdm::write_data_word(0x80000010, 0x1234); });
        for (uint32_t element : {1u, 2u, 4u})
            attempt([&] { bdm::GET_DATA_BLOCK(0x80000100, 128, element, block.data() + 8, errors.data() + 8); });
        attempt([&] { bdm::PUT_DATA_BLOCK(0x80000200, 64, 4, block.data() + 8); });
        attempt([] { pods::recv8(); });
        for (std::size_t i : {0, 7, 136, 199})
            if (block[i] != 0xA5 || errors[i] != 0xA5) std::abort();
        if (taken() == before) break;  // nothing of the input was taken: nothing was sent
    }
}

}  // namespace cfbdm::fuzz
