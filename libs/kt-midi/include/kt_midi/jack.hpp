#pragma once
// MIDI through a running JACK server. Every open port is a JACK client of its own, so that
// closing one (dropping it) ends its process callback before anything it uses is freed.
// Outputs hand messages to their process callback through a lock-free ring and place each one
// at the frame where it is due; inputs stamp each event with the frame time the server gives it.

#include "kt_midi/port.hpp"

#include <chrono>
#include <memory>

namespace kt_midi {

// How long opening a JACK client may take before the server counts as not answering. A live
// server answers within milliseconds; the margin is for a machine under heavy load.
inline constexpr std::chrono::milliseconds kJackOpenLimit{10'000};

// Fails when no JACK server answers within `limit` (JACK is never started on our behalf). An
// open given up on goes on in the background and closes what it gets; until it returns, every
// further open fails at once. `virtual_name` names the virtual port's client and port: the hub's
// own name, or another for a port that stands for someone else's (the DAW script's feed ports).
std::expected<std::unique_ptr<MidiBackend>, std::string>
open_jack_backend(std::chrono::milliseconds limit = kJackOpenLimit,
                  std::string_view virtual_name = kVirtualPortName);

} // namespace kt_midi
