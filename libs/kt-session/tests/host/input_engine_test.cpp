// The worker with its input served by the injection thread: a guest's rt packets go from its
// link through its peer thread to "kt-input-inject" and the sink, within the gate the worker keeps
// current, and the control the first input takes comes back to the worker for the guests.

#include "fakes.hpp"
#include "host/input_neighbours.hpp"
#include "host/slow.hpp"
#include "input_guest.hpp"

#include <gtest/gtest.h>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
namespace te = kt_transport::event;

struct EngineFixture {
    std::shared_ptr<Links> links = std::make_shared<Links>();
    std::shared_ptr<DisplayCalls> video = std::make_shared<DisplayCalls>();
    std::shared_ptr<NeighbourCalls> rest = std::make_shared<NeighbourCalls>();
    std::shared_ptr<std::pair<std::mutex, std::vector<RecordedInput>>> recorded =
        std::make_shared<std::pair<std::mutex, std::vector<RecordedInput>>>();
    ManualClock clock;
    kt_core::Receiver<HostEvent> events;
    std::shared_ptr<kt_daw::DawRegion> region = std::make_shared<kt_daw::DawRegion>(false);
    std::unique_ptr<HostState> state;

    EngineFixture() {
        auto [tx, rx] = kt_core::Channel<HostEvent>::unbounded();
        events = std::move(rx);
        HostServices services;
        services.transport = fake_factory(links);
        services.displays = std::make_unique<FakeDisplays>(video);
        services.neighbours = with_input_sink(
            std::make_unique<FakeNeighbours>(rest),
            [list = recorded]() -> std::expected<std::unique_ptr<InputSink>, std::string> {
                return std::make_unique<RecordingInputSink>(list);
            });
        services.now = clock.fn();
        services.tick = [] { return kt_core::never<Instant>(); };
        services.daw_region = region;
        state =
            std::make_unique<HostState>(Fixture::defaults(), std::move(tx),
                                        std::make_shared<HostSharedState>(), std::move(services));
        EXPECT_TRUE(start_up(*state));
    }
    ~EngineFixture() {
        if (state) {
            end_session(*state);
        }
    }
    HostState& s() { return *state; }
    FakeLink& link(std::uint32_t guest) {
        return static_cast<FakeLink&>(*s().guests.at(guest).transport);
    }
    std::uint32_t add_connected() {
        auto reply = admit_guest(s());
        EXPECT_TRUE(reply.has_value());
        const std::uint32_t id = reply->first;
        auto& g = s().guests.at(id);
        handle_peer_event(s(), {id, g.connection, te::Connected{}});
        handle_guest_control(s(), id, kt_proto::encode_control_message(cm::Hello{2, "G", "1.0"}));
        on_tick(s(), s().now()); // the gate follows the guest
        return id;
    }
    std::size_t recorded_count() {
        std::lock_guard lock(recorded->first);
        return recorded->second.size();
    }
};

TEST(HostInputEngine, RtPacketsFromAGuestsLinkReachTheSink) {
    EngineFixture f;
    const std::uint32_t id = f.add_connected();
    kt_proto::RtLane lane = kt_proto::RtLane::create();
    InputGuest g;
    lane.sender.push(g.button(true, 100, 100));
    lane.sender.push(g.button(false, 100, 100));
    for (auto& packet : kt_proto::rt_send_tick(lane, 1'000'000)) {
        ASSERT_TRUE(f.link(id).event_tx.send(te::LaneData{packet, Lane::Rt}));
    }
    // The first input takes control; the worker hears of it on the outcome channel.
    auto outcome = f.s().services.neighbours->control_outcomes().recv_timeout(3s);
    ASSERT_TRUE(outcome);
    emit_control_events(f.s(), *outcome);
    ASSERT_TRUE(eventually([&] { return f.recorded_count() >= 2; }, 3s));
    std::lock_guard lock(f.s().input->mutex);
    EXPECT_EQ(f.s().input->arbiter.holder(), id);
}

TEST(HostInputEngine, ALostLinkClosesTheGateOnTheNextTick) {
    EngineFixture f;
    const std::uint32_t id = f.add_connected();
    on_link_lost(f.s(), id);
    on_tick(f.s(), f.s().now());
    {
        std::lock_guard lock(f.s().input->mutex);
        ASSERT_TRUE(f.s().input->filter.layout.gates.at(id).link_lost);
    }
    kt_proto::RtLane lane = kt_proto::RtLane::create();
    InputGuest g;
    lane.sender.push(g.button(true, 100, 100));
    for (auto& packet : kt_proto::rt_send_tick(lane, 1'000'000)) {
        ASSERT_TRUE(f.link(id).event_tx.send(te::LaneData{packet, Lane::Rt}));
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.recorded_count(), 0U);
}

TEST(HostInputEngine, DawOnlyFromTheHostConfinesGuestsToTheDaw) {
    EngineFixture f;
    const std::uint32_t id = f.add_connected();
    const auto blocked = [&] {
        return f.s().shared->input_counters[static_cast<std::size_t>(InputCounter::Blocked)].load();
    };
    const auto click = [&] {
        auto& n = *f.s().services.neighbours;
        (void)n.apply_guest_input(id, cm::Button{kt_proto::MouseButton::Left, true, 100, 100},
                                  true);
        (void)n.apply_guest_input(id, cm::Button{kt_proto::MouseButton::Left, false, 100, 100},
                                  true);
    };
    // The host turns DAW-only on before any DAW window is known: nothing reaches the desktop.
    set_daw_only(f.s(), true);
    click();
    EXPECT_EQ(f.recorded_count(), 0U);
    EXPECT_EQ(blocked(), 1U);
    // The DAW covers the whole desktop: the click goes through.
    f.region->publish({{-100'000, -100'000, 100'000, 100'000}}, {42});
    click();
    EXPECT_GE(f.recorded_count(), 2U);
    EXPECT_EQ(blocked(), 1U);
}

} // namespace
} // namespace kt_session::host::test
