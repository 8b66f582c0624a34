// Receive reordering with the contiguity flag, and the NACK tracker.

#include "rtp/nack.hpp"
#include "rtp/reorder_buffer.hpp"

#include <gtest/gtest.h>

using namespace kt_webrtc::rtp;
using namespace std::chrono_literals;
using kt_webrtc::Duration;
using kt_webrtc::Instant;

namespace {

const Instant kT0 = Instant{} + 1000s;

ReceivedPacket pkt(uint64_t seq, uint64_t time, bool marker, Instant at = kT0) {
    return ReceivedPacket{seq, time, marker, 96, {static_cast<uint8_t>(seq)}, at};
}

struct Out {
    uint64_t time;
    bool contiguous;
    size_t packets;
    bool operator==(const Out&) const = default;
};

std::vector<Out> drain(ReorderBuffer& b, Instant now) {
    std::vector<Out> out;
    while (auto f = b.pop(now)) {
        out.push_back({f->time, f->contiguous, f->packets.size()});
    }
    return out;
}

} // namespace

TEST(ReorderBuffer, AudioWaitsForDepthThenSkips) {
    ReorderBuffer b(false, 3, 1s);
    b.insert(pkt(10, 0, false));
    EXPECT_EQ(drain(b, kT0), (std::vector<Out>{{0, true, 1}}));
    for (uint64_t s : {12, 13, 14}) { // 11 missing: three packets may wait for it
        b.insert(pkt(s, s, false));
    }
    EXPECT_TRUE(drain(b, kT0).empty());
    b.insert(pkt(15, 15, false)); // the fourth gives it up
    EXPECT_EQ(drain(b, kT0),
              (std::vector<Out>{{12, false, 1}, {13, true, 1}, {14, true, 1}, {15, true, 1}}));
    EXPECT_FALSE(b.insert(pkt(11, 11, false))); // too late now
    EXPECT_FALSE(b.insert(pkt(15, 15, false))); // duplicate
}

TEST(ReorderBuffer, ReorderedPacketFillsTheGapInTime) {
    ReorderBuffer b(false, 3, 1s);
    b.insert(pkt(1, 1, false));
    b.insert(pkt(3, 3, false));
    EXPECT_EQ(drain(b, kT0), (std::vector<Out>{{1, true, 1}}));
    b.insert(pkt(2, 2, false));
    EXPECT_EQ(drain(b, kT0), (std::vector<Out>{{2, true, 1}, {3, true, 1}}));
}

// Depth zero, set while a packet already waits: it leaves at once, not contiguous.
TEST(ReorderBuffer, DepthZeroAppliesToExistingBuffer) {
    ReorderBuffer b(false, 3, 1s);
    b.insert(pkt(1, 1, false));
    drain(b, kT0);
    b.insert(pkt(3, 3, false));
    EXPECT_TRUE(drain(b, kT0).empty());
    b.set_depth(0);
    EXPECT_EQ(drain(b, kT0), (std::vector<Out>{{3, false, 1}}));
}

// A line that waits for nothing (the real-time line: depth 0, or a wait of 0) skips a gap at once;
// the packet that was missing still counts when it comes, once. With a wait, it is too late.
TEST(ReorderBuffer, LatePacketsOfALineThatDoesNotWaitAreDeliveredOnce) {
    struct Case {
        const char* name;
        size_t depth;
        Duration wait;
        std::vector<Out> after_6; // what 5, 7 and then 6 hand out, in order
    };
    const Case cases[] = {
        {"depth 0", 0, 1s, {{5, true, 1}, {7, false, 1}, {6, false, 1}}},
        {"wait 0", 3, 0ms, {{5, true, 1}, {7, false, 1}, {6, false, 1}}},
        {"waiting line, 7 overtaken by 3 more",
         3,
         1s,
         {{5, true, 1}, {7, false, 1}, {8, true, 1}, {9, true, 1}, {10, true, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReorderBuffer b(false, c.depth, c.wait);
        std::vector<Out> got;
        auto take = [&] {
            auto d = drain(b, kT0);
            got.insert(got.end(), d.begin(), d.end());
        };
        b.insert(pkt(5, 5, false));
        take();
        b.insert(pkt(7, 7, false));
        take();
        if (c.depth != 0 && c.wait > 0ms) {
            for (uint64_t s : {8, 9, 10}) {
                b.insert(pkt(s, s, false));
            }
            take();
        }
        EXPECT_EQ(b.insert(pkt(6, 6, false)), c.after_6.back().time == 6);
        take();
        EXPECT_EQ(got, c.after_6);
        // Whatever came before is a duplicate now.
        for (uint64_t s : {5, 6, 7}) {
            EXPECT_FALSE(b.insert(pkt(s, s, false))) << s;
        }
        EXPECT_TRUE(drain(b, kT0).empty());
    }
}

TEST(ReorderBuffer, VideoFramesCompleteAtMarker) {
    ReorderBuffer b(true, 120, 100ms);
    b.insert(pkt(1, 100, false));
    b.insert(pkt(3, 100, true));
    b.insert(pkt(4, 200, true));
    EXPECT_TRUE(drain(b, kT0).empty());
    b.insert(pkt(2, 100, false)); // the retransmission arrives
    EXPECT_EQ(drain(b, kT0), (std::vector<Out>{{100, true, 3}, {200, true, 1}}));
}

TEST(ReorderBuffer, VideoLossWaitDropsTheBrokenFrame) {
    ReorderBuffer b(true, 120, 100ms);
    b.insert(pkt(1, 100, true));
    drain(b, kT0);
    b.insert(pkt(2, 200, false, kT0)); // 3 lost: frame 200 cannot complete
    b.insert(pkt(4, 200, true, kT0 + 10ms));
    b.insert(pkt(5, 300, true, kT0 + 10ms));
    EXPECT_TRUE(drain(b, kT0 + 109ms).empty());
    ASSERT_TRUE(b.deadline());
    EXPECT_EQ(*b.deadline(), kT0 + 110ms);
    EXPECT_EQ(drain(b, kT0 + 110ms), (std::vector<Out>{{300, false, 1}}));
    EXPECT_FALSE(b.insert(pkt(3, 200, false))); // the late piece of a dropped frame
    b.insert(pkt(6, 400, true));
    EXPECT_EQ(drain(b, kT0 + 110ms), (std::vector<Out>{{400, true, 1}}));
}

// A frame whose first packet is missing and whose predecessor is unknown cannot be trusted.
TEST(ReorderBuffer, VideoFrameWithUnknownStartIsDropped) {
    ReorderBuffer b(true, 1, 1s);
    b.insert(pkt(1, 100, true));
    drain(b, kT0);
    b.insert(pkt(3, 200, true)); // 2 missing: may be the start of 200
    b.insert(pkt(4, 300, true));
    b.insert(pkt(5, 400, true));
    EXPECT_EQ(drain(b, kT0), (std::vector<Out>{{300, false, 1}, {400, true, 1}}));
}

TEST(ReorderBuffer, MemoryIsBoundedAgainstSequenceJumps) {
    ReorderBuffer b(true, 120, 1h);
    for (uint64_t i = 0; i < ReorderBuffer::kMaxPending + 10; ++i) {
        b.insert(pkt(2 * i, i, false)); // never complete, every other packet missing
        drain(b, kT0);
    }
    EXPECT_LE(b.pending(), ReorderBuffer::kMaxPending + 1);
}

TEST(NackTracker, AsksAgainEachRoundTripUntilGivenUp) {
    NackTracker n;
    n.on_packet(10, kT0);
    n.on_packet(13, kT0);
    EXPECT_EQ(n.due(kT0, 50ms, 150ms), (std::vector<uint64_t>{11, 12}));
    EXPECT_TRUE(n.due(kT0 + 10ms, 50ms, 150ms).empty());
    n.on_packet(11, kT0 + 20ms); // repaired
    EXPECT_EQ(n.due(kT0 + 63ms, 50ms, 150ms), (std::vector<uint64_t>{12}));
    EXPECT_TRUE(n.due(kT0 + 150ms, 50ms, 150ms).empty());
    EXPECT_EQ(n.missing(), 0u);
    n.on_packet(13 + NackTracker::kMaxGap + 1, kT0); // a jump: a restart, not loss
    EXPECT_EQ(n.missing(), 0u);
}
