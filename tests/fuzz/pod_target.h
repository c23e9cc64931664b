// The engine on the pod path, answered by the packet-level fake pod of the engine tests: the
// image loaders run against it as fast as the parsers allow.
#pragma once
#include "../bdm/fake_pod.h"

namespace cfbdm::fuzz {

class PodTarget {
public:
    PodTarget() {
        library_state.initialised = true;
        pod.record_events = false;
        test::use_pod_path(pod);
    }
    ~PodTarget() { install_pod_primitives(nullptr); }

    // A target with untouched memory and nothing recorded.
    void reset() {
        pod.memory.clear();
        pod.packets.clear();
        pod.replies.clear();
    }

    test::FakePod pod;
};

}  // namespace cfbdm::fuzz
