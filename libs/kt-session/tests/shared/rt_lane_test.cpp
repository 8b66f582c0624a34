#include "kt_session/shared/rt_lane.hpp"

#include <gtest/gtest.h>

namespace {

namespace rm = kt_proto::rt_message;

TEST(RtLaneHelpers, ExtractKeepsInputHistoryFirst) {
    kt_proto::RtSender sender;
    sender.push(rm::Key{1, 10, {65, 30, false, true}});
    (void)kt_proto::pack_rt_messages(sender, 1'000);
    sender.push(rm::ClockPong{1, 2, 3, 4});
    sender.push(rm::Midi{20, {0x90, 60, 100}});
    sender.push(rm::Wheel{2, 30, 0, -120});
    const auto packets = kt_proto::pack_rt_messages(sender, 2'000);
    ASSERT_EQ(packets.size(), 1U);
    const auto input = kt_session::extract_input_messages(packets[0]);
    ASSERT_EQ(input.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<rm::Key>(input[0])); // carried again from the first packet
    EXPECT_TRUE(std::holds_alternative<rm::Wheel>(input[1]));
}

TEST(RtLaneHelpers, ExtractFromGarbageIsEmpty) {
    const std::vector<std::uint8_t> junk{0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(kt_session::extract_input_messages(junk).empty());
}

TEST(RtLaneHelpers, LiveAfterTheFirstPacketOnASendingLane) {
    auto peer = kt_proto::RtLane::create();
    auto lane = kt_proto::RtLane::create();
    auto receive_only = kt_proto::RtLane::create_receive_only();
    EXPECT_FALSE(kt_session::lane_live(lane));
    const auto packets = kt_proto::rt_send_tick(peer, 1'000); // carries the first clock ping
    ASSERT_FALSE(packets.empty());
    (void)kt_proto::rt_receive(lane, packets[0], 2'000);
    (void)kt_proto::rt_receive(receive_only, packets[0], 2'000);
    EXPECT_TRUE(kt_session::lane_live(lane));
    EXPECT_FALSE(kt_session::lane_live(receive_only));
    EXPECT_TRUE(kt_proto::rt_send_tick(receive_only, 3'000).empty());
}

} // namespace
