#pragma once
// The host's MIDI system on Linux: the ALSA sequencer and, when a JACK server runs, JACK, seen as
// one list of ports. The virtual port is made on every system that is there, and what is sent
// into it reaches both, since a DAW may listen on either.

#include "kt_midi/jack.hpp"
#include "kt_midi/port.hpp"

#include <chrono>
#include <memory>

namespace kt_midi {

// Either part may be null. Port addresses get the prefix "seq:" or "jack:" to tell them apart.
std::unique_ptr<MidiBackend> combine_backends(std::unique_ptr<MidiBackend> sequencer,
                                              std::unique_ptr<MidiBackend> jack);

// Opens whatever of the two is available (one debug log line for each that is not), waiting at
// most `jack_limit` for JACK.
std::unique_ptr<MidiBackend>
open_system_midi(std::chrono::milliseconds jack_limit = kJackOpenLimit);

} // namespace kt_midi
