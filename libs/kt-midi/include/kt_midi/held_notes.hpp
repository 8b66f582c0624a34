#pragma once
// Which notes and sustain pedals one keyboard holds, and the repair of notes whose note-off was
// lost on the way: a note the host believes held but that three probes in a row from the guest no
// longer show is released. Plain data, owned by one thread (the hub's, or the guest engine's for
// its own keyboard).

#include <array>
#include <bitset>
#include <cstdint>
#include <span>
#include <vector>

namespace kt_midi {

inline constexpr size_t kChannels = 16;
inline constexpr size_t kNotes = 128;

using MidiMessage3 = std::array<uint8_t, 3>;

struct HeldNotes {
    std::array<uint8_t, kChannels * kNotes> notes{};
    std::array<uint8_t, kChannels> sustain{};

    bool any_held() const;
    // Note-offs (velocity 0) channel by channel, notes ascending, the channel's pedal last; then
    // everything is clear.
    std::vector<MidiMessage3> release_all();

    uint8_t& note(size_t channel, size_t key) { return notes[channel * kNotes + key]; }
    uint8_t note(size_t channel, size_t key) const { return notes[channel * kNotes + key]; }
};

// What the guest's keyboard really holds, stamped with the guest's clock.
struct HeldProbe {
    uint64_t t_us = 0;
    std::array<std::bitset<kNotes>, kChannels> notes{};
    uint16_t sustain = 0;
};

// The repair's memory of one guest: when each note and pedal went down (guest time, 0 = none)
// and how many probes in a row have missed it.
struct RepairState {
    std::array<uint64_t, kChannels * kNotes> note_on_us{};
    std::array<uint8_t, kChannels * kNotes> note_misses{};
    std::array<uint64_t, kChannels> sustain_on_us{};
    std::array<uint8_t, kChannels> sustain_misses{};
};

// Applies one message to the held state and the repair memory. Returns true when it released
// something that was held (a note, a pedal, a channel's notes): such a message must reach the
// DAW even when the output queue is shedding load.
bool track_message(HeldNotes& held, RepairState& repair, uint64_t guest_us,
                   std::span<const uint8_t> message);

// A release that never reached the port (`message`, stamped `guest_us`): the note or pedal it
// ended is held again, so that the probes that miss it release it once more.
void hold_again(HeldNotes& held, RepairState& repair, uint64_t guest_us,
                std::span<const uint8_t> message);

// Release messages for notes and pedals now missing from three probes in a row; updates the
// repair memory but not the flags.
std::vector<MidiMessage3> diff_probe(RepairState& repair, const HeldProbe& probe,
                                     const HeldNotes& held);

} // namespace kt_midi
