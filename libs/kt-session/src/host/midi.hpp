#pragma once
// The host's neighbours with their MIDI served by the session's `MidiHub`: guests' notes go into
// the MIDI section and the output port with mapped time stamps, and a guest that leaves or loses
// its right has its held notes released. Everything else goes to the neighbours it wraps.

#include "kt_midi/hub.hpp"
#include "kt_session/host/services.hpp"

#include <memory>

namespace kt_session::host {

struct HostState;
struct GuestPeer;

// A guest's MIDI timing as the hub measured it, with the host's sound delay filled in, to the
// guest while its real-time lane sends.
void report_midi_timing(HostState& s, const GuestPeer& g, MidiTimingFigures& figures);

// The hub opens at `start`, on the worker; `backend` may be null (no output port, the section
// only). `ring_name` is the MIDI section's name, a test's own one in tests.
std::unique_ptr<HostNeighbours> with_midi_hub(std::unique_ptr<HostNeighbours> rest,
                                              const HostConfig& config,
                                              std::unique_ptr<kt_midi::MidiBackend> backend,
                                              std::string ring_name);

} // namespace kt_session::host
