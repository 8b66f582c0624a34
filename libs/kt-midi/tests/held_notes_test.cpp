/*
 * Feeds hand-written messages and probes to the held-note table and its repair, with no hub or
 * port involved. Keyboard pairs the two states, because a message must update both and a probe is
 * compared with both. Stamps are plain numbers given by the test, so nothing depends on real time.
 * State carries over between calls on one Keyboard, which makes the order of calls part of each
 * test.
 */
#include "kt_midi/held_notes.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace {

using kt_midi::HeldNotes;
using kt_midi::HeldProbe;
using kt_midi::MidiMessage3;
using kt_midi::RepairState;

struct Keyboard {
    HeldNotes held;
    RepairState repair;
    bool play(uint64_t t, std::vector<uint8_t> m) {
        return kt_midi::track_message(held, repair, t, m);
    }
    // With the defaults this is an empty probe: the guest reports no note and no pedal down. Notes
    // are given as (channel, key).
    std::vector<MidiMessage3> probe(uint64_t t, std::vector<std::pair<int, int>> notes = {},
                                    uint16_t sustain = 0) {
        HeldProbe p;
        p.t_us = t;
        for (auto [ch, key] : notes) {
            p.notes[ch].set(key);
        }
        p.sustain = sustain;
        return kt_midi::diff_probe(repair, p, held);
    }
};

TEST(HeldNotes, Tracking) {
    Keyboard k;
    EXPECT_FALSE(k.held.any_held());
    EXPECT_FALSE(k.play(10, {0x90, 60, 100}));
    EXPECT_EQ(k.held.note(0, 60), 1);
    EXPECT_EQ(k.repair.note_on_us[60], 10u);
    EXPECT_TRUE(k.play(20, {0x90, 60, 0})); // velocity 0 is a note-off
    EXPECT_EQ(k.held.note(0, 60), 0);
    EXPECT_EQ(k.repair.note_on_us[60], 0u);
    EXPECT_FALSE(k.play(20, {0x80, 60, 0})); // nothing left to release

    k.play(0, {0x93, 61, 1});
    // The table is flat with 128 keys to a channel, so this is entry 445. Zero marks a note that
    // is not held, hence a real stamp of 0 needs another value.
    EXPECT_EQ(k.repair.note_on_us[3 * 128 + 61], 1u); // stamp 0 is remembered as 1
    k.play(30, {0xB3, 64, 127});
    EXPECT_TRUE(k.play(40, {0xB3, 123, 0}));
    EXPECT_EQ(k.held.note(3, 61), 0);
    EXPECT_EQ(k.held.sustain[3], 1); // all notes off leaves the pedal alone
    EXPECT_TRUE(k.held.any_held());
    // 63 is the highest pedal value that means up.
    EXPECT_TRUE(k.play(50, {0xB3, 64, 63}));
    EXPECT_FALSE(k.held.any_held());

    HeldNotes pedal_only;
    pedal_only.sustain[9] = 1;
    EXPECT_TRUE(pedal_only.any_held());
}

// Played out of order on purpose: releases go by channel, then by key, with a channel's pedal
// after its notes.
TEST(HeldNotes, ReleaseAllOrder) {
    Keyboard k;
    k.play(1, {0x91, 70, 90});
    k.play(1, {0xB1, 64, 100});
    k.play(1, {0x91, 20, 90});
    k.play(1, {0x90, 64, 90});
    k.play(1, {0x90, 3, 90});
    const std::vector<MidiMessage3> expected{
        {0x80, 3, 0}, {0x80, 64, 0}, {0x81, 20, 0}, {0x81, 70, 0}, {0xB1, 64, 0}};
    EXPECT_EQ(k.held.release_all(), expected);
    EXPECT_FALSE(k.held.any_held());
    EXPECT_TRUE(k.held.release_all().empty());
}

TEST(HeldNotes, ThreeMissesInARowRelease) {
    // Each line: one probe at time t holding `present` (or not) for note (0, 60) played at 100.
    struct Step {
        uint64_t t;
        bool present;
        bool released;
        // A probe at the note's own stamp already counts: with the note-on at 100, t = 99 leaves 0
        // and t = 100 gives 1.
        uint8_t misses_after;
    };
    const std::vector<std::vector<Step>> scripts{
        {{200, false, false, 1},
         {300, false, false, 2},
         {400, false, true, 0},
         {500, false, false, 0}}, // released once; the fourth probe finds nothing to do
        {{200, false, false, 1},
         {300, false, false, 2},
         {400, true, false, 0},
         {500, false, false, 1}}, // back in the third probe: the count restarts
        {{50, false, false, 0}, {99, false, false, 0}, {100, false, false, 1}}, // before note-on
    };
    for (size_t s = 0; s < scripts.size(); ++s) {
        Keyboard k;
        k.play(100, {0x90, 60, 100});
        for (const auto& step : scripts[s]) {
            const auto out = step.present ? k.probe(step.t, {{0, 60}}) : k.probe(step.t);
            EXPECT_EQ(out.size(), step.released ? 1u : 0u) << s << " @" << step.t;
            if (step.released) {
                EXPECT_EQ(out[0], (MidiMessage3{0x80, 60, 0}));
            }
            EXPECT_EQ(k.repair.note_misses[60], step.misses_after) << s << " @" << step.t;
        }
    }
}

// The note-on at 350 drops the two misses before it, so the count runs 1 at 400, 2 at 500 and
// releases at 600. Had it been kept, the probe at 400 would release a key just pressed.
TEST(HeldNotes, RepressedNoteCountsAfresh) {
    Keyboard k;
    k.play(100, {0x90, 60, 100});
    k.probe(200);
    k.probe(300);
    k.play(350, {0x90, 60, 100}); // played again: a new note-on
    EXPECT_TRUE(k.probe(400).empty());
    EXPECT_TRUE(k.probe(500).empty());
    EXPECT_EQ(k.probe(600).size(), 1u);
}

// The pedal needs three misses as the notes do, and though it was pressed first its release comes
// last.
TEST(HeldNotes, PedalIsReleasedAfterTheChannelsNotes) {
    Keyboard k;
    k.play(100, {0xB2, 64, 127});
    k.play(100, {0x92, 10, 100});
    k.play(100, {0x91, 90, 100});
    k.probe(200);
    k.probe(300);
    const std::vector<MidiMessage3> expected{{0x81, 90, 0}, {0x82, 10, 0}, {0xB2, 64, 0}};
    EXPECT_EQ(k.probe(400), expected);
}

} // namespace
