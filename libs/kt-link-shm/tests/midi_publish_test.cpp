/*
 * Publishes short MIDI messages into a fresh ring and reads the slots and header back directly,
 * without a reader. The cases cover the packed layout, the accepted lengths of one to three bytes,
 * and the wrap after 4,096 messages.
 */
#include "kt_link_shm/clock.hpp"
#include "kt_link_shm/midi_publish.hpp"
#include "scoped_section.hpp"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>

namespace {

using namespace kt_link_shm;
using kt_link_shm::testing::ScopedSection;

TEST(MidiPublish, SlotsCarrySequenceTimeAndPackedBytes) {
    ScopedSection section("KtTestMidi");
    MidiRing ring = MidiRing::open(section.name()).value();
    const std::array<uint8_t, 3> note_on{0x91, 60, 100};
    const std::array<uint8_t, 2> program{0xC2, 7};
    const std::array<uint8_t, 1> clock{0xF8};
    const uint64_t before = now_ns();
    ASSERT_TRUE(publish_midi(ring, 1'000, note_on));
    ASSERT_TRUE(publish_midi(ring, 2'000, program));
    ASSERT_TRUE(publish_midi(ring, 3'000, clock));

    EXPECT_EQ(ring.header().write_count, 3u);
    EXPECT_GE(ring.header().last_write_ns, before);
    // A slot stores its publication index plus one, so the first message leaves 1 and 0 can mean
    // "being written".
    EXPECT_EQ(ring.slot(0).seq, 1u);
    EXPECT_EQ(ring.slot(0).time_ns, 1'000u);
    // From the lowest byte up: length 3, status 0x91, then 60 (0x3C) and 100 (0x64). Shorter
    // messages leave the unused data bytes 0.
    EXPECT_EQ(ring.slot(0).packed, 0x643C'9103u);
    EXPECT_EQ(ring.slot(1).packed, 0x0007'C202u);
    EXPECT_EQ(ring.slot(2).packed, 0x0000'F801u);
    EXPECT_EQ(ring.slot(2).seq, 3u);
}

TEST(MidiPublish, RejectsEmptyAndLongMessages) {
    ScopedSection section("KtTestMidi");
    MidiRing ring = MidiRing::open(section.name()).value();
    const std::array<uint8_t, 4> sysex{0xF0, 1, 2, 0xF7};
    EXPECT_FALSE(publish_midi(ring, 1, std::span<const uint8_t>{}));
    EXPECT_FALSE(publish_midi(ring, 1, sysex));
    // A refused message returns before the ring is touched.
    EXPECT_EQ(ring.header().write_count, 0u);
}

TEST(MidiPublish, WrapsIntoTheFirstSlotAfterAFullLap) {
    ScopedSection section("KtTestMidi");
    MidiRing ring = MidiRing::open(section.name()).value();
    // Pretends one lap is complete: index 4,096 lands in slot 0, and sequence 4,097 tells it from
    // the first lap's 1.
    ring.header().write_count = 4'096;
    const std::array<uint8_t, 3> note_off{0x80, 60, 0};
    ASSERT_TRUE(publish_midi(ring, 9, note_off));
    EXPECT_EQ(ring.slot(0).seq, 4'097u);
    EXPECT_EQ(ring.header().write_count, 4'097u);
}

} // namespace
