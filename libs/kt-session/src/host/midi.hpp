#pragma once
// Guests' MIDI served by the session's `MidiHub`: guests' notes go into the MIDI section and the
// output port with mapped time stamps, and a guest that leaves or loses its right has its held
// notes released.

#include "kt_midi/hub.hpp"
#include "kt_session/host/services.hpp"

#include <functional>
#include <memory>

namespace kt_session::host {

struct HostState;
struct GuestPeer;

// A guest's MIDI timing as the hub measured it, with the host's sound delay filled in, to the
// guest while its real-time lane sends.
void report_midi_timing(HostState& s, const GuestPeer& g, MidiTimingFigures& figures);

// The MIDI system the hub sends through; null: no output port, the section only.
using BackendOpener = std::move_only_function<std::unique_ptr<kt_midi::MidiBackend>()>;

// The backend and the hub open at `start`, on the worker. `ring_name` is the MIDI section's name,
// a test's own one in tests.
std::unique_ptr<MidiService> midi_hub_service(const HostConfig& config, BackendOpener open_backend,
                                              std::string ring_name);

} // namespace kt_session::host
