/*
 * Remembers which notes and sustain pedals a guest has sounding and works out the releases that
 * end them. track_message() keeps the held flags and, beside them, the guest time at which each
 * item began; diff_probe() compares both with a probe of what is down and asks for a release at
 * the third miss. hold_again() puts back a note or pedal whose release did not take effect, and
 * release_all() ends everything at once. A stamp of 0 means that the item is not watched for
 * repair.
 */
#include "kt_midi/held_notes.hpp"

#include <algorithm>

namespace kt_midi {
namespace {

constexpr uint8_t kSustain = 64;
constexpr uint8_t kAllSoundOff = 120;
constexpr uint8_t kAllNotesOff = 123;
constexpr uint8_t kMissesToRelease = 3;

// 0 means "none", so a message stamped 0 is remembered as 1.
uint64_t stamp(uint64_t guest_us) {
    return guest_us == 0 ? 1 : guest_us;
}

// One probe's verdict on one held item: present resets the count, the third miss releases.
bool missed_thrice(uint64_t& on_us, uint8_t& misses, bool present) {
    if (present) {
        misses = 0;
        return false;
    }
    misses += 1;
    if (misses < kMissesToRelease) {
        return false;
    }
    on_us = 0;
    misses = 0;
    return true;
}

} // namespace

bool HeldNotes::any_held() const {
    const auto set = [](uint8_t f) { return f != 0; };
    return std::ranges::any_of(notes, set) || std::ranges::any_of(sustain, set);
}

// For note 60 and the pedal held on channel index 2 this gives 0x82 60 0, then 0xB2 64 0. The
// stamps in RepairState are left behind; diff_probe() passes over them because it checks the held
// flag as well.
std::vector<MidiMessage3> HeldNotes::release_all() {
    std::vector<MidiMessage3> out;
    for (size_t n = 0; n < kChannels; ++n) {
        const auto ch = static_cast<uint8_t>(n);
        for (size_t k = 0; k < kNotes; ++k) {
            if (note(n, k) != 0) {
                out.push_back({static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(k), 0});
            }
        }
        if (sustain[n] != 0) {
            out.push_back({static_cast<uint8_t>(0xB0 | ch), kSustain, 0});
        }
    }
    notes.fill(0);
    sustain.fill(0);
    return out;
}

// Returns true only when the message ends something that was held, so a release for a silent note
// gives false. The masks on channel and key keep the slot inside the arrays whatever the bytes
// are.
bool track_message(HeldNotes& held, RepairState& repair, uint64_t guest_us,
                   std::span<const uint8_t> message) {
    if (message.size() != 3) {
        return false;
    }
    const uint8_t kind = message[0] & 0xF0;
    const size_t n = message[0] & 0x0F;
    const size_t key = message[1] & 0x7F;
    const size_t slot = n * kNotes + key;
    if (kind == 0x80 || (kind == 0x90 && message[2] == 0)) {
        const bool was = held.notes[slot] != 0;
        held.notes[slot] = 0;
        repair.note_on_us[slot] = 0;
        return was;
    }
    if (kind == 0x90) {
        held.notes[slot] = 1;
        // A repeated note on renews the stamp and forgets earlier misses, so probes from before
        // the new stroke cannot count against it.
        repair.note_on_us[slot] = stamp(guest_us);
        repair.note_misses[slot] = 0;
        return false;
    }
    if (kind != 0xB0) {
        return false;
    }
    if (message[1] == kSustain) {
        const bool down = message[2] >= 64;
        const bool was = held.sustain[n] != 0;
        held.sustain[n] = down ? 1 : 0;
        repair.sustain_on_us[n] = down ? stamp(guest_us) : 0;
        repair.sustain_misses[n] = 0;
        // Pedal values from 64 up mean down, so going from 100 to 70 ends nothing, while going
        // from 70 to 63 does.
        return was && !down;
    }
    // Both messages clear the channel's notes but leave its pedal flag and stamp alone, so a held
    // pedal stays under watch.
    if (message[1] == kAllSoundOff || message[1] == kAllNotesOff) {
        const auto first = held.notes.begin() + static_cast<ptrdiff_t>(n * kNotes);
        const bool was = std::any_of(first, first + kNotes, [](uint8_t f) { return f != 0; });
        std::fill(first, first + kNotes, uint8_t{0});
        std::fill_n(repair.note_on_us.begin() + static_cast<ptrdiff_t>(n * kNotes), kNotes, 0);
        return was;
    }
    return false;
}

// The miss count starts over, so the item is released by diff_probe() only after three further
// probes without it.
void hold_again(HeldNotes& held, RepairState& repair, uint64_t guest_us,
                std::span<const uint8_t> message) {
    if (message.size() != 3) {
        return;
    }
    const uint8_t kind = message[0] & 0xF0;
    const size_t n = message[0] & 0x0F;
    if (kind == 0x80 || (kind == 0x90 && message[2] == 0)) {
        const size_t slot = n * kNotes + (message[1] & 0x7F);
        held.notes[slot] = 1;
        repair.note_on_us[slot] = stamp(guest_us);
        repair.note_misses[slot] = 0;
    } else if (kind == 0xB0 && message[1] == kSustain && message[2] < 64) {
        held.sustain[n] = 1;
        repair.sustain_on_us[n] = stamp(guest_us);
        repair.sustain_misses[n] = 0;
    }
}

// The held flags are only read here and stay set until the returned releases are passed through
// track_message() or everything is cleared.
std::vector<MidiMessage3> diff_probe(RepairState& repair, const HeldProbe& probe,
                                     const HeldNotes& held) {
    std::vector<MidiMessage3> out;
    const uint64_t p = probe.t_us;
    for (size_t n = 0; n < kChannels; ++n) {
        const auto ch = static_cast<uint8_t>(n);
        for (size_t k = 0; k < kNotes; ++k) {
            const size_t slot = n * kNotes + k;
            uint64_t& on = repair.note_on_us[slot];
            // A probe taken before the note began cannot show it, so its absence there is not a
            // miss. Both times are on the guest's clock.
            if (on == 0 || held.notes[slot] == 0 || p < on) {
                continue;
            }
            if (missed_thrice(on, repair.note_misses[slot], probe.notes[n].test(k))) {
                out.push_back({static_cast<uint8_t>(0x80 | ch), static_cast<uint8_t>(k), 0});
            }
        }
        uint64_t& on = repair.sustain_on_us[n];
        if (on == 0 || held.sustain[n] == 0 || p < on) {
            continue;
        }
        if (missed_thrice(on, repair.sustain_misses[n], (probe.sustain >> n) & 1)) {
            out.push_back({static_cast<uint8_t>(0xB0 | ch), kSustain, 0});
        }
    }
    return out;
}

} // namespace kt_midi
