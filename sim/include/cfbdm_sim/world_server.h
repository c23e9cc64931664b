// The server side of the persistent world (remote.h): the process that keeps the world serves it
// on a Unix socket to the stand-in drivers of other processes.
//
// A carrier of whole packets adds its operations with register_call(): the handler runs in the
// server with the world locked and answers with bytes; a StateError or any other exception it
// throws goes back to the caller as a RemoteError. The USB pods' calls are registered this way
// ("usb.*", usb_remote.h).
#pragma once
#include "cfbdm_sim/api.h"
#include "cfbdm_sim/state_io.h"
#include "cfbdm_sim/world.h"

#include <functional>
#include <string>
#include <vector>

namespace cfbdm::sim {

using RemoteCall = std::function<std::vector<uint8_t>(World &, StateReader &)>;
CFBDM_SIM_API void register_call(const std::string &name, RemoteCall call);

// Serves world() on a listening socket until a client asks it to stop or `stop_fd` (a signalfd,
// or -1) becomes readable. Only processes of this user are served. `origin` says where the world's
// description came from, for the status text. Messages for the log go to stderr.
CFBDM_SIM_API void serve_world(int listen_fd, int stop_fd, const std::string &origin);

}  // namespace cfbdm::sim
