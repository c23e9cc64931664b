// The persistent world: one simulated world kept by a background process (`cfbdm-sim start`), so
// that a simulated board keeps its state from one program run to the next, as a real one does.
//
// A process whose stand-in drivers find that world running attaches to it on first use: world()
// then is a mirror built from the running world's description, and the stand-ins reach the
// running world in two ways.
//   - Interfaces driven bit by bit (cables, cards) are held: hold() moves the interface's whole
//     state (target, memory, port) into the mirror, where every port access runs at in-process
//     speed; the state goes back when the process ends (or the world is replaced). A process that
//     dies without giving it back leaves the interface as it was before it was taken.
//   - Carriers of whole packets or frames (USB pods, and the other pods' carriers) send each
//     operation to the world with call(), under a name the server registered (world_server.h).
//
// CFBDM_SIM_WORLD: unset, the user's world (socket_path()), unless CFBDM_SIM_CONFIG names a world
// file, which the process then keeps itself; "local", a world of this process only (what the
// tests use); anything else, the socket of the world to use.
#pragma once
#include "cfbdm_sim/api.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace cfbdm::sim::remote {

class CFBDM_SIM_API RemoteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Cables and cards are taken over whole; pods (USB kit, FTDI, open-source) stay in the world and are
// only locked: the world refuses their operations to every other process (by index in the world's
// lists, from 0).
enum class Kind : uint8_t { cable = 0, card = 1, usb_pod = 2, ftdi_pod = 3, osbdm_pod = 4 };

// The folder of the user's world: $XDG_RUNTIME_DIR/cfbdm-sim, else /tmp/cfbdm-sim-<uid>.
CFBDM_SIM_API std::string world_dir();
// The socket the stand-ins look for (CFBDM_SIM_WORLD, else world_dir()/world.sock).
CFBDM_SIM_API std::string socket_path();
CFBDM_SIM_API bool local_only();  // CFBDM_SIM_WORLD=local
// This process keeps a world of its own, whatever world runs in the background: with
// CFBDM_SIM_WORLD=local, and when CFBDM_SIM_CONFIG names a world file while CFBDM_SIM_WORLD does
// not name a running world's socket (a host that brings its own world gets that world).
CFBDM_SIM_API bool own_world();

// What runs at a socket, asked without attaching: the server's process id and a description
// of the world (`cfbdm-sim status`); nothing when no world answers there.
struct Status {
    pid_t pid = 0;
    std::string text;
};
CFBDM_SIM_API std::optional<Status> query(const std::string &socket);
// Asks the world at the socket to end. It refuses while programs use it, unless `force`.
struct StopAnswer {
    bool answered = false;  // a world answered at the socket
    bool stopped = false;
    std::string programs;   // refused: the programs using it ("process 4242 (cfbdm), ...")
};
CFBDM_SIM_API StopAnswer request_stop(const std::string &socket, bool force = false);
// True when this process used the persistent world and it has gone away since (stopped with force,
// or ended): what the process did after that went to a copy of it, and is lost.
CFBDM_SIM_API bool world_went_away();

// This process uses a running persistent world (decided on the first call, once).
CFBDM_SIM_API bool attached();
CFBDM_SIM_API pid_t attached_pid();
// The running world's description (JSON), for the mirror; only when attached().
CFBDM_SIM_API std::string attached_config();

// Takes the interface into the mirror world (a pod: locks it for this process); false when another
// process holds it (reported on stderr once) or the world went away. Call with world_mutex() held
// for a cable or card. A cable or card that is busy is waited for a while; a pod is not.
CFBDM_SIM_API bool hold(Kind kind, int number);
// Unlocks a pod this process locked.
CFBDM_SIM_API void let_go(Kind kind, int number);
// What this process was refused and why ("LPT1 is in use by process 4242 (cfbdm)"), for the
// messages of a program that then finds no target there.
CFBDM_SIM_API std::vector<std::string> refusals();
// Gives every held interface back (from the mirror, which must still exist).
CFBDM_SIM_API void release_all();
// Gives everything back and stops using the world: later holds fail quietly.
CFBDM_SIM_API void detach();

// Tells the world what this process offers of it (`cfbdm-sim serve`: one line a device it serves,
// its name first), for `cfbdm-sim status`; false when not attached.
CFBDM_SIM_API bool announce(std::string_view text);

// One operation of a packet carrier, executed by the world's server; throws RemoteError when
// the world is gone or the operation failed there.
CFBDM_SIM_API std::vector<uint8_t> call(std::string_view name, std::span<const uint8_t> payload);

}  // namespace cfbdm::sim::remote
