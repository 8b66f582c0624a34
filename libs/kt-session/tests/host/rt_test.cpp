// The host's side of a guest's real-time lane, with a guest lane of kt-proto as the peer.

#include "fakes.hpp"

#include <gtest/gtest.h>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
namespace te = kt_transport::event;
namespace rm = kt_proto::rt_message;

struct RtFixture : Fixture {
    kt_proto::RtLane guest_lane = kt_proto::RtLane::create();
    std::uint64_t guest_us = 1'000'000;
    std::uint32_t id = add();

    // Sends `messages` from the guest in one tick's packets; returns how many.
    std::size_t send(std::vector<kt_proto::RtMessage> messages) {
        for (auto& m : messages) {
            guest_lane.sender.push(std::move(m));
        }
        guest_us += 1'000;
        auto packets = kt_proto::rt_send_tick(guest_lane, guest_us);
        for (auto& p : packets) {
            peer(id, te::LaneData{p, Lane::Rt});
        }
        return packets.size();
    }
    void open_rt() { peer(id, te::ChannelOpen{Lane::Rt}); }
    bool has_ping(const std::vector<std::uint8_t>& packet) {
        auto decoded = kt_proto::decode_rt_packet(packet);
        return decoded &&
               std::any_of(decoded->messages.begin(), decoded->messages.end(),
                           [](const auto& m) { return std::holds_alternative<rm::ClockPing>(m); });
    }
};

TEST(HostRtLane, SendsOnlyOnceTheChannelIsOpen) {
    RtFixture f;
    f.send({});
    on_tick(f.s(), f.s().now());
    EXPECT_TRUE(f.link(f.id).take_rt().empty()); // receive-only until "rt" opens
    EXPECT_TRUE(f.s().guests.at(f.id).rt_lane.window.started);
    f.open_rt();
    const auto sent = f.link(f.id).take_rt();
    ASSERT_EQ(sent.size(), 1U); // without waiting for a tick
    EXPECT_TRUE(f.has_ping(sent[0]));
}

TEST(HostRtLane, ThePongLeavesInTheSameTurn) {
    RtFixture f;
    f.open_rt();
    f.link(f.id).take_rt();
    f.send({}); // the guest's first tick carries its clock ping
    const auto answer = f.link(f.id).take_rt();
    ASSERT_FALSE(answer.empty());
    auto decoded = kt_proto::decode_rt_packet(answer.back());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(std::any_of(decoded->messages.begin(), decoded->messages.end(), [](const auto& m) {
        return std::holds_alternative<rm::ClockPong>(m);
    }));
}

TEST(HostRtLane, MidiOnceDespiteRepeatsAndNoClockSampleFromMidiPackets) {
    RtFixture f;
    f.open_rt();
    f.send({rm::Midi{1, {0x90, 60, 100}}});
    // The guest's tail repeats of the same packet, 5 ms apart.
    f.guest_us += 5'000;
    for (auto& p : kt_proto::rt_send_tick(f.guest_lane, f.guest_us)) {
        f.peer(f.id, te::LaneData{p, Lane::Rt});
    }
    EXPECT_EQ(f.rest->count("midi 1"), 1);
    EXPECT_EQ(f.rest->count("clock 1"), 0);
    f.guest_us += 300'000; // past the repeats and the next clock ping
    f.send({rm::Probe{}});
    EXPECT_EQ(f.rest->count("clock 1"), 1);
}

TEST(HostRtLane, HeldNotePictureIgnoresChannelsAbove15) {
    RtFixture f;
    f.send({rm::MidiState{5, {{0, 1}, {16, 1}, {15, 2}}, 0}});
    EXPECT_EQ(f.rest->count("repair 1 channels 2"), 1);
}

TEST(HostRtLane, MidiWithoutTheRightGoesNowhere) {
    RtFixture f;
    f.s().guests.at(f.id).rights.midi = false;
    f.send({rm::Midi{1, {0x90, 60, 100}}, rm::MidiState{5, {{0, 1}}, 0}});
    EXPECT_EQ(f.rest->count("midi 1"), 0);
    EXPECT_EQ(f.rest->count("repair 1 channels 1"), 0);
    EXPECT_EQ(f.rest->count("clock 1"), 0);
}

TEST(HostRtLane, MidiActivityNoticeEvery300Ms) {
    struct Case {
        kt_core::Duration gap;
        std::size_t notices;
    };
    for (const Case c : {Case{100ms, 1}, Case{301ms, 2}}) {
        RtFixture f;
        f.clock.advance(301ms); // past the admission's activity stamp
        f.send({rm::Midi{1, {0x90, 60, 100}}});
        f.clock.advance(c.gap);
        f.guest_us += 200'000; // past the first packet's repeats
        f.send({rm::Midi{2, {0x80, 60, 0}}});
        EXPECT_EQ(only<host_event::GuestMidiActivity>(f.drain()).size(), c.notices)
            << c.gap.count();
    }
}

TEST(HostRtLane, RejoinMakesTheLaneReceiveOnlyAgain) {
    RtFixture f;
    f.open_rt();
    ASSERT_TRUE(rejoin_guest(f.s(), f.id));
    f.link(f.id).take_rt();
    on_tick(f.s(), f.s().now() + 1s);
    EXPECT_TRUE(f.link(f.id).take_rt().empty());
}

} // namespace
} // namespace kt_session::host::test
