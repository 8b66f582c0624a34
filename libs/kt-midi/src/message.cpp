/*
 * Decides which MIDI messages from a guest may pass and which of them end sound. Both checks work
 * on the raw bytes of one complete message and keep no state. A message has to carry its own
 * status byte, so running status is refused.
 */
#include "kt_midi/message.hpp"

#include <algorithm>

namespace kt_midi {

std::string_view display(MidiVerdict verdict) {
    switch (verdict) {
    case MidiVerdict::Accepted:
        return "accepted";
    case MidiVerdict::Empty:
        return "empty";
    case MidiVerdict::NoStatus:
        return "no status byte";
    case MidiVerdict::BadSysex:
        return "malformed system exclusive";
    case MidiVerdict::WrongLength:
        return "wrong length";
    case MidiVerdict::DataOverflow:
        return "data byte above 0x7F";
    }
    return "?";
}

MidiVerdict check_guest_midi(std::span<const uint8_t> message) {
    if (message.empty()) {
        return MidiVerdict::Empty;
    }
    const uint8_t status = message[0];
    if (status < 0x80) {
        return MidiVerdict::NoStatus;
    }
    const auto is_status = [](uint8_t b) { return b >= 0x80; };
    // System exclusive has no fixed length, so it is checked by its framing: F0 first, F7 last,
    // nothing at 0x80 or above between. F0 F7 alone passes, and kMaxSysexBytes counts both framing
    // bytes.
    if (status == 0xF0) {
        if (message.size() == 1 || message.size() > kMaxSysexBytes || message.back() != 0xF7) {
            return MidiVerdict::BadSysex;
        }
        const auto inner = message.subspan(1, message.size() - 2);
        return std::ranges::any_of(inner, is_status) ? MidiVerdict::BadSysex
                                                     : MidiVerdict::Accepted;
    }
    const auto length = status_length(status);
    if (!length || message.size() != *length) {
        return MidiVerdict::WrongLength;
    }
    return std::ranges::any_of(message.subspan(1), is_status) ? MidiVerdict::DataOverflow
                                                              : MidiVerdict::Accepted;
}

bool is_release(std::span<const uint8_t> message) {
    if (message.size() != 3) {
        return false;
    }
    const uint8_t kind = message[0] & 0xF0;
    // A note-on with velocity 0 is a note-off by the MIDI standard: 90 3C 00 counts as a release.
    if (kind == 0x80 || (kind == 0x90 && message[2] == 0)) {
        return true;
    }
    if (kind != 0xB0) {
        return false;
    }
    // Controller 64 is the sustain pedal, up below 64: B0 40 3F releases, B0 40 40 does not. 120
    // and 123 silence a whole channel.
    return (message[1] == 64 && message[2] < 64) || message[1] == 120 || message[1] == 123;
}

} // namespace kt_midi
