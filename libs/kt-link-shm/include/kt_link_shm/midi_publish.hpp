#pragma once
// The desktop program's side of the MIDI section: publication of short messages. Only one writer
// (the MIDI hub) may publish in a section; the plug-ins read it.

#include "kt_link_shm/section.hpp"

#include <cstdint>
#include <span>

namespace kt_link_shm {

// Publishes one message of 1 to 3 bytes to sound at time_ns (on the now_ns scale). Returns false,
// publishing nothing, for any other length.
bool publish_midi(MidiRing& ring, uint64_t time_ns, std::span<const uint8_t> message) noexcept;

} // namespace kt_link_shm
