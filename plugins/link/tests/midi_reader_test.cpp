#include "kt_link_shm/clock.hpp"
#include "kt_link_shm/midi_publish.hpp"
#include "midi_reader.hpp"
#include "scoped_section.hpp"

#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace kt_link;
using namespace kt_link_shm;
using kt_link_shm::testing::ScopedSection;

constexpr uint64_t kNever = ~uint64_t{0};

struct ReaderFixture {
    ScopedSection section{"KtTestMidi"};
    MidiRing hub = MidiRing::open(section.name()).value();

    MidiReader reader() { return MidiReader::open(MidiRing::open(section.name()).value()); }
    void publish(uint64_t time, uint8_t status, uint8_t d1, uint8_t d2) {
        const std::array<uint8_t, 3> message{status, d1, d2};
        ASSERT_TRUE(publish_midi(hub, time, message));
    }
    void publish_short(uint64_t time, std::span<const uint8_t> message) {
        ASSERT_TRUE(publish_midi(hub, time, message));
    }
    // Publication numbers as the reader sees them: note number carries the publication index.
    void publish_many(uint64_t count) {
        for (uint64_t i = 0; i < count; ++i) {
            publish(0, 0x90, static_cast<uint8_t>(i & 0x7F), 1);
        }
    }
};

std::vector<uint32_t> drain(MidiReader& reader, uint64_t deadline) {
    std::vector<uint32_t> packed;
    while (auto event = reader.poll(deadline)) {
        packed.push_back(event->packed);
    }
    return packed;
}

TEST(MidiReader, StartsAfterEverythingPublishedBeforeIt) {
    ReaderFixture f;
    f.hub.header().write_count = 10'000;
    MidiReader reader = f.reader();
    EXPECT_FALSE(reader.poll(kNever));
    f.publish(5, 0x80, 64, 0);
    const auto event = reader.poll(kNever);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->time_ns, 5u);
    EXPECT_EQ(event->packed, pack_midi(3, 0x80, 64, 0));
    EXPECT_EQ(reader.cursor(), 10'001u);
}

TEST(MidiReader, FallingAFullRingBehindKeepsTheNewest2048) {
    ReaderFixture f;
    MidiReader reader = f.reader();
    f.publish_many(6'000);
    const auto events = drain(reader, kNever);
    ASSERT_EQ(events.size(), 2'048u);
    EXPECT_EQ(events.front(), pack_midi(3, 0x90, (6'000 - 2'048) & 0x7F, 1));
    EXPECT_EQ(reader.cursor(), 6'000u);
}

TEST(MidiReader, SlotStatesDecideBetweenWaitSkipAndRead) {
    ReaderFixture f;
    MidiReader reader = f.reader();
    f.publish(1, 0x90, 60, 100); // publication 0
    f.publish(2, 0x90, 61, 100); // publication 1

    // Publication 0 being written (seq 0): nothing, and the same publication is tried again.
    f.hub.slot(0).seq = 0;
    EXPECT_FALSE(reader.poll(kNever));
    EXPECT_EQ(reader.cursor(), 0u);
    f.hub.slot(0).seq = 1;
    EXPECT_EQ(reader.poll(kNever)->packed, pack_midi(3, 0x90, 60, 100));

    // Publication 1 overwritten by a later lap: skipped, then the reader goes on.
    f.hub.slot(1).seq = 1 + 1 + 4'096;
    f.publish(3, 0x90, 62, 100); // publication 2
    EXPECT_EQ(reader.poll(kNever)->packed, pack_midi(3, 0x90, 62, 100));

    // Unplayable lengths are skipped.
    f.publish(4, 0xB0, 7, 1);
    f.hub.slot(3).packed = 0x0000'B004;
    f.publish(5, 0xB0, 7, 2);
    f.hub.slot(4).packed = 0x0000'B000 | 0x5A00'0000; // length 0
    const std::array<uint8_t, 1> clock{0xF8};
    f.publish_short(6, clock);
    EXPECT_EQ(drain(reader, kNever), std::vector<uint32_t>{pack_midi(1, 0xF8, 0, 0)});
}

TEST(MidiReader, EventsWaitUntilBeforeTheDeadline) {
    ReaderFixture f;
    MidiReader reader = f.reader();
    f.publish(1'000, 0x90, 60, 100);
    f.publish(500, 0x80, 60, 0); // published later but due earlier: order stays the published one
    EXPECT_FALSE(reader.poll(1'000)); // exactly at the deadline: held
    EXPECT_EQ(reader.cursor(), 1u);
    const auto first = reader.poll(1'001);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->time_ns, 1'000u);
    EXPECT_EQ(reader.poll(1'001)->time_ns, 500u);
}

TEST(MidiReader, SampleOffsetsAcrossTheBlock) {
    constexpr uint64_t kNow = 1'000'000'000;
    struct Case {
        uint64_t t;
        double rate;
        uint32_t frames;
        uint32_t offset;
    };
    const Case cases[] = {
        {kNow - 1, 48'000.0, 512, 0},            // late: start of the block
        {kNow, 48'000.0, 512, 0},                // due now
        {kNow + 5'000'000, 48'000.0, 512, 240},  // 5 ms in
        {kNow + 11'000'000, 48'000.0, 512, 511}, // beyond the block: clamped
        {kNow + 5'000'000, 48'000.0, 0, 0},      // empty block
        {kNow + 5'000'000, -48'000.0, 512, 0},   // nonsense rate
        {kNow + 20, 1e30, 512, 511},             // saturation
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sample_offset_for(c.t, kNow, c.rate, c.frames), c.offset) << c.t - kNow;
    }
}

TEST(MidiBlock, CollectsDueEventsWithOffsetsAndLeavesLaterOnes) {
    ReaderFixture f;
    MidiState state;
    state.block_rate = 48'000.0;
    state.reader.emplace(f.reader());
    const uint64_t now = now_ns();
    f.publish(now - 1'000'000, 0x90, 60, 100);     // late
    f.publish(now + 1'000'000'000, 0x90, 62, 100); // a second away
    f.publish(now, 0x80, 60, 0);                   // behind the held one
    BlockEvents block;
    collect_block(state, 512, block);
    ASSERT_EQ(block.count, 1u);
    EXPECT_EQ(block.events[0].offset, 0u);
    EXPECT_EQ(block.events[0].status, 0x90);
    EXPECT_EQ(block.events[0].data1, 60);

    // More than 512 due events: the rest wait for the next block.
    f.hub.header().write_count = 0;
    MidiState busy;
    busy.reader.emplace(f.reader());
    const std::array<uint8_t, 2> program{0xC0, 1};
    for (int i = 0; i < 600; ++i) {
        f.publish_short(0, program);
    }
    collect_block(busy, 64, block);
    EXPECT_EQ(block.count, 512u);
    EXPECT_EQ(block.events[0].length, 2);
    EXPECT_EQ(block.events[0].data2, 0);
    collect_block(busy, 64, block);
    EXPECT_EQ(block.count, 88u);

    MidiState closed;
    collect_block(closed, 64, block);
    EXPECT_EQ(block.count, 0u);
}

// Published out of time order, handed out in offset order; two events at one offset keep their
// publication order (a note-on and its note-off must not swap).
TEST(MidiBlock, EventsComeOutSortedByOffsetStably) {
    ReaderFixture f;
    MidiState state;
    state.block_rate = 48'000.0;
    state.reader.emplace(f.reader());
    const uint64_t now = now_ns();
    f.publish(now + 5'000'000, 0x90, 62, 100); // +5 ms: about offset 240
    f.publish(now + 1'000'000, 0x90, 61, 100); // +1 ms: about offset 48
    f.publish(now + 1'000'000, 0x80, 61, 0);   // the same instant, after it
    f.publish(now - 1'000'000, 0xB0, 7, 1);    // late: offset 0
    BlockEvents block;
    collect_block(state, 512, block);
    if (now_ns() - now >= 1'000'000) {
        // The +1 ms events were already late when read, so they share offset 0 with the late one.
        GTEST_SKIP() << "over 1 ms passed between publishing and reading the block";
    }
    ASSERT_EQ(block.count, 4u);
    std::vector<std::pair<uint8_t, uint8_t>> order;
    for (size_t i = 0; i < block.count; ++i) {
        order.emplace_back(block.events[i].status, block.events[i].data1);
        if (i > 0) {
            EXPECT_LE(block.events[i - 1].offset, block.events[i].offset) << i;
        }
    }
    EXPECT_EQ(order, (std::vector<std::pair<uint8_t, uint8_t>>{
                         {0xB0, 7}, {0x90, 61}, {0x80, 61}, {0x90, 62}}));
    EXPECT_EQ(block.events[1].offset, block.events[2].offset);

    // The sort itself on a full block with every offset repeated: stable throughout.
    BlockEvents full;
    full.count = BlockEvents::kMax;
    for (size_t i = 0; i < full.count; ++i) {
        full.events[i] = OwnEvent{static_cast<uint32_t>((full.count - i) % 7), 3, 0x90,
                                  static_cast<uint8_t>(i % 128), static_cast<uint8_t>(i / 128)};
    }
    sort_by_offset(full);
    for (size_t i = 1; i < full.count; ++i) {
        const auto& a = full.events[i - 1];
        const auto& b = full.events[i];
        ASSERT_LE(a.offset, b.offset) << i;
        if (a.offset == b.offset) {
            // Publication index = data2 * 128 + data1, increasing within one offset.
            ASSERT_LT(a.data2 * 128 + a.data1, b.data2 * 128 + b.data1) << i;
        }
    }
}

} // namespace
