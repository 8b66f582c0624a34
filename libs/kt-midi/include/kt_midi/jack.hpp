#pragma once
// MIDI through a running JACK server. Every open port is a JACK client of its own, so that
// closing one (dropping it) ends its process callback before anything it uses is freed.
// Outputs hand messages to their process callback through a lock-free ring and place each one
// at the frame where it is due; inputs stamp each event with the frame time the server gives it.

#include "kt_midi/port.hpp"

#include <memory>

namespace kt_midi {

// Fails when no JACK server answers (JACK is never started on our behalf).
std::expected<std::unique_ptr<MidiBackend>, std::string> open_jack_backend();

} // namespace kt_midi
