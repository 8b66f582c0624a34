#pragma once
// What the ALSA sequencer and JACK backends share when they hand out the ports they open: the
// backend's own port type given out as the MidiBackend face, and the virtual port announced
// once in the log.

#include "kt_core/log.hpp"
#include "kt_midi/port.hpp"

#include <expected>
#include <memory>
#include <string>

namespace kt_midi {

// A port a backend opened, or why it could not, as its face.
template <typename Face, typename Port>
std::expected<std::unique_ptr<Face>, std::string>
handed_out(std::expected<std::unique_ptr<Port>, std::string> opened) {
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return std::unique_ptr<Face>(std::move(*opened));
}

// The virtual output port under kVirtualPortName, logged when it exists.
template <typename Port>
std::expected<std::unique_ptr<MidiOutPort>, std::string>
virtual_port_made(std::expected<std::unique_ptr<Port>, std::string> opened) {
    auto port = handed_out<MidiOutPort>(std::move(opened));
    if (port) {
        KT_LOG_INFO("kt_midi", "virtual MIDI device \"{}\" created", kVirtualPortName);
    }
    return port;
}

} // namespace kt_midi
