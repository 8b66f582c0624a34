#pragma once
// What a MIDI message from a guest must look like before the host lets it near the DAW: a status
// byte first, the length that status fixes, data bytes below 0x80, and System Exclusive framed by
// F0 … F7 and at most 64 KiB. Plain functions, any thread, no allocation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kt_midi {

inline constexpr size_t kMaxSysexBytes = 65536;

// The length a status byte fixes for a message that is not System Exclusive; none for F0 (its
// length is its own) and for F7, which never stands alone.
constexpr std::optional<size_t> status_length(uint8_t status) {
    if (status < 0x80 || status == 0xF0 || status == 0xF7) {
        return std::nullopt;
    }
    if (status < 0xC0 || (status >= 0xE0 && status < 0xF0) || status == 0xF2) {
        return 3;
    }
    if (status < 0xE0 || status == 0xF1 || status == 0xF3) {
        return 2;
    }
    return 1;
}

// Why a message was refused, so that each kind of fault can be counted apart.
enum class MidiVerdict : uint8_t {
    Accepted,
    Empty,        // no bytes
    NoStatus,     // first byte is a data byte (running status is not accepted from guests)
    BadSysex,     // F0 without F7 at the end, a status byte inside, or more than 64 KiB
    WrongLength,  // the status fixes another length, or F7 alone
    DataOverflow, // a data byte of 0x80 or above
};
inline constexpr size_t kMidiVerdicts = 6;

std::string_view display(MidiVerdict verdict);

MidiVerdict check_guest_midi(std::span<const uint8_t> message);

// A message that ends a sound: note off, note on with velocity 0, sustain released, all sound
// off, all notes off. The output queue never sheds these while they matter (see OutputBudget).
bool is_release(std::span<const uint8_t> message);

} // namespace kt_midi
