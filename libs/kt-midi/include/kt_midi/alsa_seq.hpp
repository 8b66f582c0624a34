#pragma once
// MIDI through the ALSA sequencer: one sequencer client of ours ("Kestrune") whose ports connect
// to the system's ports; the virtual port is a port of that client that a DAW subscribes to.
// Inputs are stamped by a sequencer queue in real time, so messages keep the time the kernel saw
// them.

#include "kt_midi/port.hpp"

#include <memory>

namespace kt_midi {

// Fails when the sequencer cannot be opened (no /dev/snd/seq, no permission).
std::expected<std::unique_ptr<MidiBackend>, std::string> open_alsa_seq_backend();

// Whether this machine has a sequencer device at all; tests skip without one.
bool alsa_seq_present();

} // namespace kt_midi
