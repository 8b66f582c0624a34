#pragma once

#include "abi/clap.hpp"

namespace kt_link::clap {

extern const PluginDescriptor kVidoDescriptor;
extern const PluginDescriptor kMidiDescriptor;

// Null when out of memory; the host owns the instance until it calls destroy.
const Plugin* create_vido(const Host* host) noexcept;
const Plugin* create_midi(const Host* host) noexcept;

// The port extensions; `with_notes` selects the MIDI plug-in's answers.
extern const PluginAudioPorts kAudioPorts;
extern const PluginNotePorts kNotePorts;

// Usable: present, with at least one channel, and every channel pointer we would touch present.
bool usable(const AudioBuffer* buffers, uint32_t count) noexcept;

} // namespace kt_link::clap
