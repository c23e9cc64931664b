/*
 * Carries pod operations between callers and the simulated world as named calls with serialized
 * arguments. Each function in ftdi_calls and osbdm_calls packs a PodRef and its arguments into a
 * StateWriter. run_call() then either sends that to the persistent world's server or runs the
 * matching handler from handlers() on this process's world under world_mutex(). Handlers look the
 * pod up with find() and write replies that the client reads back field by field, in the order
 * they were written. register_pod_link_calls() gives the server the same map, so both paths run
 * the same handlers.
 */
#include "cfbdm_sim/pod_link_calls.h"

#include "cfbdm_sim/remote.h"
#include "cfbdm_sim/world.h"
#include "cfbdm_sim/world_server.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace cfbdm::sim {
namespace {

// The calls by name: what the server registers and what this process runs on its own world.
std::map<std::string, RemoteCall, std::less<>> &handlers();

// Runs a call here (on this process's world, locked) or in the persistent world's server.
std::vector<uint8_t> run_call(std::string_view name, StateWriter &request) {
    // When a server world is attached, the request goes there by name; otherwise the local handler
    // runs with the world locked for the whole call. The find() result is used without an end()
    // check, so the name must be one that handlers() holds, as every name used in this file is.
    if (remote::attached()) return remote::call(name, request.data());
    std::lock_guard lock(world_mutex());
    StateReader in(request.data());
    return handlers().find(name)->second(world(), in);
}

// A PodRef is an index into the world's pod list plus the id the pod had when it was listed. An
// index past the end, an id that has since changed (as replug() does) or an unplugged pod all give
// nullptr.
template <class Pod>
Pod *find(std::vector<std::unique_ptr<Pod>> &pods, StateReader &in) {
    const auto ref = in.get<PodRef>();
    if (ref.index >= pods.size()) return nullptr;
    Pod *pod = pods[ref.index].get();
    return pod->id() == ref.id && pod->attached() ? pod : nullptr;
}

// Byte strings travel as a 32-bit count followed by the bytes; get_bytes() reads them back the
// same way.
void put_bytes(StateWriter &out, std::span<const uint8_t> bytes) {
    out.put<uint32_t>(static_cast<uint32_t>(bytes.size()));
    out.bytes(bytes.data(), bytes.size());
}

std::vector<uint8_t> get_bytes(StateReader &in) {
    // The count is the sender's word: checked against what arrived before anything is allocated.
    const auto n = in.get<uint32_t>();
    if (n > in.remaining()) throw StateError("simulator state: message too short");
    std::vector<uint8_t> bytes(n);
    in.bytes(bytes.data(), bytes.size());
    return bytes;
}

// An FTDI pod operation: the pod first, then what the operation takes. The reply begins with
// whether the pod was there; `body` writes the rest.
template <class Body>
RemoteCall on_ftdi_pod(Body body) {
    // The PodRef is read first, so callers must write it before anything else. The body, and the
    // reading of its arguments, runs only when the pod is found.
    return [body](World &w, StateReader &in) {
        StateWriter out;
        FtdiPod *pod = find(w.ftdi_pods(), in);
        out.put<bool>(pod != nullptr);
        if (pod) body(*pod, in, out);
        return out.data();
    };
}

// Asks for an FTDI pod operation; the reply after the presence flag, or nothing when it is gone.
template <class Args>
std::optional<std::vector<uint8_t>> ask_ftdi(const char *name, PodRef pod, Args args) {
    StateWriter w;
    w.put(pod);
    args(w);
    auto reply = run_call(name, w);
    StateReader r(reply);
    // A false presence flag means the pod is gone; otherwise the rest of the reply is copied out
    // for the caller to parse.
    if (!r.get<bool>()) return std::nullopt;
    const auto rest = r.rest();
    return std::vector<uint8_t>(rest.begin(), rest.end());
}

// Used by operations that take nothing beyond the pod.
std::optional<std::vector<uint8_t>> ask_ftdi(const char *name, PodRef pod) {
    return ask_ftdi(name, pod, [](StateWriter &) {});
}

using osbdm_calls::Op;

// The open-source pod operations; `pod` is there and has taken the call.
osbdm_calls::Reply run_osbdm(OsbdmPod &pod, Op op, uint32_t a, uint32_t b, uint32_t c, const std::vector<uint8_t> &data) {
    using namespace osbdm_calls;
    Reply r;
    // Every answer carries the pod's configured latency, and one round trip unless a block
    // operation sets another count.
    r.latency_us = pod.config().latency_us;
    r.trips = 1;
    // Block widths of 1, 2 and 4 bytes are the only ones accepted, and the check applies to every
    // block operation.
    const auto block_width = [&] { return b == 1 || b == 2 || b == 4; };
    switch (op) {
    case Op::touch: break;
    case Op::exchange:
        // A pod that does not acknowledge gives failed, with no data.
        if (auto reply = pod.exchange(static_cast<uint8_t>(a), data)) r.data = std::move(*reply);
        else r.result = failed;
        break;
    case Op::version: {
        const auto v = pod.version_record();
        r.data.assign(v.begin(), v.end());
        break;
    }
    case Op::erase: r.result = pod.boot_erase(a, b); break;
    case Op::program:
    case Op::verify:
        // Here a is the address, and b is the data length, which must match the bytes sent.
        if (data.size() != b) r.result = bad_argument;
        else r.result = op == Op::program ? pod.boot_program(a, data) : pod.boot_verify(a, data);
        break;
    case Op::write_block:
    case Op::read_block:
    case Op::write_fill: {
        // write_block counts the bytes it carries; read_block and write_fill take their count from
        // c.
        const uint32_t count = op == Op::write_block ? static_cast<uint32_t>(data.size()) : c;
        // A fill of zero bytes may come with no pattern, but a nonzero fill needs at least one
        // pattern byte for the modulo below.
        if (!block_width() || (op == Op::write_fill && count != 0 && data.empty())) {
            r.result = bad_argument;
            break;
        }
        // Round trips are counted before the target is touched, so a failing block operation still
        // counts its trips.
        r.trips = pod.round_trips(count);
        pod.count_block_call(r.trips);
        bool ok = false;
        if (op == Op::write_block) {
            ok = pod.firmware().write_block(b, a, data);
        } else if (op == Op::read_block) {
            r.data.resize(count);
            ok = pod.firmware().read_block(b, a, r.data);
        } else {
            std::vector<uint8_t> filled(count);
            // Repeats the pattern: data AB CD with a count of 5 writes AB CD AB CD AB.
            for (uint32_t i = 0; i < count; ++i) filled[i] = data[i % data.size()];
            ok = pod.firmware().write_block(b, a, filled);
        }
        if (!ok) r.result = failed;
        break;
    }
    default: r.result = bad_argument;
    }
    return r;
}

std::map<std::string, RemoteCall, std::less<>> &handlers() {
    // Built once, on first use, and shared by local runs and register_pod_link_calls().
    static std::map<std::string, RemoteCall, std::less<>> calls = [] {
        std::map<std::string, RemoteCall, std::less<>> m;
        m["ftdi.list"] = [](World &w, StateReader &) {
            StateWriter out;
            std::vector<FtdiPod *> pods;
            for (auto &p : w.ftdi_pods())
                if (p->attached()) pods.push_back(p.get());
            out.put<uint32_t>(static_cast<uint32_t>(pods.size()));
            for (FtdiPod *p : pods) {
                // The listed index is number - 1, the slot find() will look up, paired with the
                // pod's current id. Unplugged pods are left out of the list.
                out.put(PodRef{static_cast<uint32_t>(p->number() - 1), p->id()});
                out.text(p->config().serial);
                out.text(p->config().description);
            }
            return out.data();
        };
        m["ftdi.alive"] = on_ftdi_pod([](FtdiPod &, StateReader &, StateWriter &) {});
        m["ftdi.write"] = on_ftdi_pod([](FtdiPod &pod, StateReader &in, StateWriter &out) {
            pod.write(get_bytes(in));
            // Reports whether the pod is still attached after the write, because a frame can trip
            // the unplug fault.
            out.put<bool>(pod.attached());
        });
        m["ftdi.take"] = on_ftdi_pod([](FtdiPod &pod, StateReader &, StateWriter &out) {
            // Returns the replies that are ready now, then whether more are queued and when the
            // first of them will be ready, as a clock count. The count is 0 and unused when the
            // flag is false.
            put_bytes(out, pod.take(ftdi_calls::Clock::now()));
            const auto next = pod.next_ready();
            out.put<bool>(next.has_value());
            out.put<int64_t>(next ? next->time_since_epoch().count() : 0);
        });
        m["ftdi.latency"] = on_ftdi_pod(
            [](FtdiPod &pod, StateReader &in, StateWriter &) { pod.set_latency_timer(in.get<uint8_t>()); });
        m["ftdi.purge"] = on_ftdi_pod([](FtdiPod &pod, StateReader &in, StateWriter &) {
            if (in.get<bool>()) pod.purge_receive();
            if (in.get<bool>()) pod.purge_transmit();
        });
        m["ftdi.user_area"] = on_ftdi_pod([](FtdiPod &pod, StateReader &, StateWriter &out) {
            // Written without a count: the client takes every reply byte after the presence flag
            // as the area.
            out.bytes(pod.user_area().data(), pod.user_area().size());
        });
        m["ftdi.set_user_area"] = on_ftdi_pod([](FtdiPod &pod, StateReader &in, StateWriter &) {
            const auto bytes = get_bytes(in);
            // Copies at most the area's size. A shorter input leaves the rest of the area as it
            // was, and extra bytes are dropped.
            std::copy_n(bytes.begin(), std::min(bytes.size(), pod.user_area().size()), pod.user_area().begin());
        });
        m["ftdi.identity"] = on_ftdi_pod([](FtdiPod &pod, StateReader &, StateWriter &out) {
            out.text(pod.config().serial);
            out.text(pod.config().description);
        });
        m["ftdi.set_identity"] = on_ftdi_pod([](FtdiPod &pod, StateReader &in, StateWriter &) {
            // The serial is read into a variable first because the order in which function
            // arguments are evaluated is unspecified, and reading both inside the call could swap
            // them.
            std::string serial = in.text();
            pod.set_identity(std::move(serial), in.text());
        });
        m["osbdm.list"] = [](World &w, StateReader &) {
            StateWriter out;
            std::vector<OsbdmPod *> pods;
            for (auto &p : w.osbdm_pods())
                if (p->attached()) pods.push_back(p.get());
            out.put<uint32_t>(static_cast<uint32_t>(pods.size()));
            // Each entry also says whether the pod is in its boot loader.
            for (OsbdmPod *p : pods) out.put(osbdm_calls::Listed{{static_cast<uint32_t>(p->number() - 1), p->id()},
                                                                p->in_boot_loader()});
            return out.data();
        };
        m["osbdm.run"] = [](World &w, StateReader &in) {
            OsbdmPod *pod = find(w.osbdm_pods(), in);
            const auto op = in.get<Op>();
            // All arguments are read before the pod is checked, in the order osbdm_calls::run()
            // writes them.
            const auto a = in.get<uint32_t>(), b = in.get<uint32_t>(), c = in.get<uint32_t>();
            const auto data = get_bytes(in);
            osbdm_calls::Reply r;
            // call() is what counts a packet against the unplug fault, so it runs once per
            // operation; a missing or newly unplugged pod answers gone.
            if (!pod || !pod->call()) r.result = osbdm_calls::gone;
            else r = run_osbdm(*pod, op, a, b, c, data);
            StateWriter out;
            // The reply holds the result, the latency, the trips and then the data as a counted
            // byte string, read back in the same order by osbdm_calls::run().
            out.put(r.result);
            out.put(r.latency_us);
            out.put(r.trips);
            put_bytes(out, r.data);
            return out.data();
        };
        return m;
    }();
    return calls;
}

}  // namespace

void register_pod_link_calls() {
    // Registers every handler with the server under its name.
    for (const auto &[name, call] : handlers()) register_call(name, call);
}

namespace ftdi_calls {

std::vector<Listed> list() {
    StateWriter w;
    const auto reply = run_call("ftdi.list", w);
    StateReader r(reply);
    // The count leads the reply; each entry is a PodRef, a serial and a description, in that
    // order.
    std::vector<Listed> pods(r.get<uint32_t>());
    for (Listed &p : pods) {
        r.get(p.ref);
        p.serial = r.text();
        p.description = r.text();
    }
    return pods;
}

// True when the pod is found and attached; the reply holds nothing more.
bool alive(PodRef pod) { return ask_ftdi("ftdi.alive", pod).has_value(); }

bool write(PodRef pod, std::span<const uint8_t> bytes) {
    const auto reply = ask_ftdi("ftdi.write", pod, [&](StateWriter &w) { put_bytes(w, bytes); });
    if (!reply) return false;
    StateReader r(*reply);
    // False both when the pod was missing and when it went away during the write.
    return r.get<bool>();
}

std::optional<Arrived> take(PodRef pod) {
    const auto reply = ask_ftdi("ftdi.take", pod);
    if (!reply) return std::nullopt;
    StateReader r(*reply);
    Arrived arrived;
    // The bytes come first, then the optional next-ready time; next is left unset when nothing
    // more is queued.
    arrived.bytes = get_bytes(r);
    // steady_clock is CLOCK_MONOTONIC, one clock for every process of the machine.
    if (r.get<bool>()) arrived.next = Clock::time_point(Clock::duration(r.get<int64_t>()));
    return arrived;
}

bool set_latency_timer(PodRef pod, uint8_t ms) {
    // True when the pod was there to take the setting.
    return ask_ftdi("ftdi.latency", pod, [&](StateWriter &w) { w.put(ms); }).has_value();
}

bool purge(PodRef pod, bool receive, bool transmit) {
    return ask_ftdi("ftdi.purge", pod, [&](StateWriter &w) {
               w.put(receive);
               w.put(transmit);
           }).has_value();
}

std::optional<std::vector<uint8_t>> user_area(PodRef pod) { return ask_ftdi("ftdi.user_area", pod); }

bool set_user_area(PodRef pod, std::span<const uint8_t> bytes) {
    return ask_ftdi("ftdi.set_user_area", pod, [&](StateWriter &w) { put_bytes(w, bytes); }).has_value();
}

std::optional<Identity> identity(PodRef pod) {
    const auto reply = ask_ftdi("ftdi.identity", pod);
    if (!reply) return std::nullopt;
    StateReader r(*reply);
    Identity id;
    id.serial = r.text();
    id.description = r.text();
    return id;
}

bool set_identity(PodRef pod, const Identity &identity) {
    return ask_ftdi("ftdi.set_identity", pod, [&](StateWriter &w) {
               w.text(identity.serial);
               w.text(identity.description);
           }).has_value();
}

}  // namespace ftdi_calls

namespace osbdm_calls {

std::vector<Listed> list() {
    StateWriter w;
    const auto reply = run_call("osbdm.list", w);
    StateReader r(reply);
    std::vector<Listed> pods(r.get<uint32_t>());
    // Entries are read as whole Listed records, as osbdm.list wrote them.
    for (Listed &p : pods) r.get(p);
    return pods;
}

Reply run(PodRef pod, Op op, uint32_t a, uint32_t b, uint32_t c, std::span<const uint8_t> data) {
    // Written in the order osbdm.run reads them: pod, op, a, b, c, then the counted data.
    StateWriter w;
    w.put(pod);
    w.put(op);
    w.put(a);
    w.put(b);
    w.put(c);
    put_bytes(w, data);
    const auto reply = run_call("osbdm.run", w);
    StateReader r(reply);
    Reply out;
    r.get(out.result);
    r.get(out.latency_us);
    r.get(out.trips);
    out.data = get_bytes(r);
    return out;
}

}  // namespace osbdm_calls
}  // namespace cfbdm::sim
