#include "kt_midi/input_stamps.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace {

using kt_midi::DeviceTimeMap;
using kt_midi::SysexAssembler;

TEST(DeviceTimeMap, StampsFollowTheDeviceWithinLimits) {
    // The device's clock runs 1 s behind the shared one; each step: device stamp, arrival, the
    // time handed out.
    struct Step {
        uint64_t device_us;
        uint64_t now_us;
        uint64_t out;
    };
    DeviceTimeMap map;
    for (const auto s : std::vector<Step>{
             {1'000'000, 2'000'000, 2'000'000}, // first stamp: offset 1 s
             {1'010'000, 2'013'000, 2'010'000}, // delivered 3 ms late: keeps the device's time
             {1'020'000, 2'045'000, 2'045'000}, // 25 ms off the estimate: refused, arrival time
             {1'030'000, 2'046'000, 2'045'000}, // never before a time already handed out
             {1'060'000, 2'061'000, 2'060'000},
             {0, 2'070'000, 2'070'000}, // no stamp: arrival time
         }) {
        EXPECT_EQ(map.map(s.device_us, s.now_us), s.out) << s.device_us;
    }
    EXPECT_EQ(map.accepted(), 4u);
    EXPECT_EQ(map.fallbacks(), 2u);
}

TEST(DeviceTimeMap, ThreeRefusalsInARowFollowAJumpedClock) {
    DeviceTimeMap map;
    map.map(1'000'000, 2'000'000);
    // The device clock jumps 500 ms; each stamp is refused until the third resets the map.
    EXPECT_EQ(map.map(1'510'000, 2'010'000), 2'010'000u);
    EXPECT_EQ(map.map(1'520'000, 2'020'000), 2'020'000u);
    EXPECT_EQ(map.map(1'530'000, 2'030'000), 2'030'000u);
    EXPECT_EQ(map.fallbacks(), 3u);
    // The next stamp starts a new estimate.
    EXPECT_EQ(map.map(1'540'000, 2'041'000), 2'041'000u);
    EXPECT_EQ(map.map(1'550'000, 2'052'000), 2'051'000u);
    EXPECT_EQ(map.accepted(), 3u);
}

TEST(DeviceTimeMap, BacklogWithinToleranceKeepsTheDeviceTime) {
    DeviceTimeMap map;
    map.map(1'000'000, 2'000'000);
    // Read 19 ms after the device stamped it (a busy reader): still the device's time.
    EXPECT_EQ(map.map(1'001'000, 2'020'000), 2'001'000u);
    EXPECT_EQ(map.fallbacks(), 0u);
}

TEST(SysexAssembler, PiecesBecomeOneMessage) {
    SysexAssembler a;
    std::vector<uint8_t> first(8192, 0x22), middle(8192, 0x33), last(100, 0x44);
    first.front() = 0xF0;
    last.back() = 0xF7;
    EXPECT_FALSE(a.add(first));
    EXPECT_FALSE(a.add(middle));
    const auto whole = a.add(last);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 8192u + 8192u + 100u);
    EXPECT_EQ(whole->front(), 0xF0);
    EXPECT_EQ(whole->back(), 0xF7);
    EXPECT_EQ((*whole)[8192], 0x33);
}

TEST(SysexAssembler, EndlessOrHeadlessPiecesAreDropped) {
    SysexAssembler a;
    std::vector<uint8_t> piece(8192, 0x11);
    piece.front() = 0xF0;
    EXPECT_FALSE(a.add(piece));
    piece.front() = 0x11;
    for (int i = 0; i < 7; ++i) {
        EXPECT_FALSE(a.add(piece)); // 64 KiB gathered: still waiting
    }
    EXPECT_EQ(a.dropped(), 0u);
    EXPECT_FALSE(a.add(piece)); // over 64 KiB without F7: gone
    EXPECT_EQ(a.dropped(), 1u);
    // The tail of that message arrives without its head and is dropped as well.
    const std::vector<uint8_t> tail{0x11, 0xF7};
    EXPECT_FALSE(a.add(tail));
    EXPECT_EQ(a.dropped(), 2u);
    const std::vector<uint8_t> next{0xF0, 0x01, 0xF7};
    EXPECT_EQ(a.add(next), next);
}

} // namespace
