// library_state: the one process-wide record through which exports, engine, transports and
// dialogs exchange parameters and results. Each subsystem defines and documents its own fields in
// its *_state.h header; this record only gathers them, so that every field keeps its plain name.
#pragma once
#include "core/connection_state.h"
#include "core/exchange_state.h"
#include "core/host_state.h"
#include "core/image_load_state.h"
#include "core/pod_state.h"
#include "core/port_access_state.h"
#include "core/selection_state.h"
#include "core/target_state.h"
#include "core/timing_state.h"
#include "core/trace_state.h"

#include <mutex>

namespace cfbdm {

// The call frame's own fields.
struct FrameState {
    // initialize_dll has begun. Set as its first step, before anything that can fail, so that a
    // failing or re-entered initialisation is never repeated.
    bool initialised = false;
    // Serialises all exports; created at load, destroyed at unload.
    std::recursive_mutex *library_lock = nullptr;
};

struct LibraryState : FrameState,
                      InterfaceSelection,
                      TimingState,
                      PciCardState,
                      ExchangeResults,
                      BdmCommandState,
                      TargetModel,
                      RegisterCells,
                      ImageLoadStage,
                      TraceState,
                      HostState,
                      PodProtocolState,
                      ConnectionState {};

extern LibraryState library_state;

}  // namespace cfbdm
