#pragma once
// The DAW in the host session: the bridge server the DAW-side scripts connect to, what the
// script says about the DAW passed on to the guests, guests' commands passed to the script, and
// the guests' received files put into the DAW (asked of the script, or dragged onto the desktop).
// Everything here runs on the worker except the drag, which `FileDrops` runs on its own thread.

#include "files_drop.hpp"
#include "kt_core/channel.hpp"
#include "kt_daw/adapter.hpp"
#include "kt_link_shm/section.hpp"
#include "kt_proto/control.hpp"

#include <memory>
#include <optional>

namespace kt_session::host {

struct HostState;
struct GuestPeer;

inline constexpr const char* kInsertUnavailable =
    "Insertion directe indisponible : déposez le fichier sur la fenêtre du DAW.";

struct HostDaw {
    // None when no bridge could be started: DAW commands and insertion are then unavailable.
    std::optional<kt_daw::DawAdapter> adapter;
    bool script_connected = false;
    kt_proto::cm::DawCaps caps;
    // The last state sent to guests.
    kt_proto::cm::DawState live;
    // The plug-in's section, whose transport stands in for a script's while none is connected.
    // Opened once, then kept: the plug-in may load, unload and load again behind it.
    std::optional<kt_link_shm::LinkRing> link_ring;
    // Direct drops: one at a time, on a thread of their own.
    std::unique_ptr<FileDrops> drops;
};

// Start-up, after the host's services: the bridge (a failure is logged and the session goes on
// without one) and the drop runner.
void start_daw(HostState& s);
void stop_daw(HostState& s);

// One message of the bridge's script.
void on_daw_event(HostState& s, kt_daw::DawEvent event);

// Every tick: while guests exist and no script speaks for the DAW, the transport that the
// plug-in publishes in its section, as if a script had sent it.
void daw_ring_tick(HostState& s, Instant now);

// The greeting's DAW part: what the script can do and the DAW's state, when a bridge runs.
void greet_daw(HostState& s, std::uint32_t guest);

// Whether a guest's DAW command has somewhere to go: a connected script.
bool daw_reachable(HostState& s);
// A checked guest's command to the reachable script, its values bounded; absurd ones are counted
// as refused input.
void send_daw_action(HostState& s, kt_proto::cm::DawAction action);

// A guest asks for its received file `id` to be inserted by the script.
void insert_received_file(HostState& s, GuestPeer& g, std::uint64_t id);
// A guest drops its received file `id` at a point of a display (its current one when none).
void drop_received_file(HostState& s, GuestPeer& g, std::uint64_t id,
                        std::optional<std::uint32_t> display, std::uint16_t x, std::uint16_t y);

} // namespace kt_session::host
