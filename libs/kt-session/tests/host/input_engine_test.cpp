// The worker with its input served by the injection thread: a guest's rt packets go from its
// link through its peer thread to "kt-input-inject" and the sink, within the gate the worker keeps
// current, and the control the first input takes comes back to the worker for the guests.

#include "fakes.hpp"
#include "host/input_service.hpp"
#include "host/slow.hpp"
#include "input_guest.hpp"

#include <gtest/gtest.h>
#include <thread>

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
        HostServices services = fake_services(rest);
        services.input = input_service_on(
            [list = recorded]() -> std::expected<std::unique_ptr<InputSink>, std::string> {
                return std::make_unique<RecordingInputSink>(list);
            },
            std::make_unique<FakeActivity>(rest));
        services.transport = fake_factory(links);
        services.displays = std::make_unique<FakeDisplays>(video);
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
    auto outcome = f.s().services.input->control_outcomes().recv_timeout(3s);
    ASSERT_TRUE(outcome);
    emit_control_events(f.s(), *outcome);
    ASSERT_TRUE(eventually([&] { return f.recorded_count() >= 2; }, 3s));
    std::lock_guard lock(f.s().input->mutex);
    EXPECT_EQ(f.s().input->arbiter.holder(), id);
}

// Keys that reached the sink, in order.
std::vector<std::uint16_t> recorded_keys(EngineFixture& f) {
    std::vector<std::uint16_t> keys;
    std::lock_guard lock(f.recorded->first);
    for (const auto& r : f.recorded->second) {
        if (r.kind == RecordedInput::Kind::Key) {
            keys.push_back(r.key.vk);
        }
    }
    return keys;
}

// One key press of `guest` as the batch its peer thread hands the input thread.
RtInputBatch rt_key(std::uint32_t guest, std::uint64_t connection, std::uint16_t vk) {
    InputGuest g;
    g.id = guest;
    g.connection = connection;
    auto batches = g.tick({g.key(vk, 0, true)});
    EXPECT_EQ(batches.size(), 1U);
    return std::move(batches.front());
}

std::optional<std::uint32_t> holder(EngineFixture& f) {
    std::lock_guard lock(f.s().input->mutex);
    return f.s().input->arbiter.holder();
}

// What the worker has told the shell of control so far; the last is the state guests see.
std::vector<host_event::ControlChanged> control_changes(EngineFixture& f) {
    std::vector<host_event::ControlChanged> out;
    while (auto e = f.events.try_recv()) {
        if (const auto* c = std::get_if<host_event::ControlChanged>(&*e)) {
            out.push_back(*c);
        }
    }
    return out;
}

// Guest two's key, sent after everything else, marks when the input thread has handled the rest.
void wait_for_marker(EngineFixture& f, std::uint32_t two) {
    ASSERT_TRUE(f.s().services.input->input_sender().send(
        rt_key(two, f.s().guests.at(two).connection, 0x5A)));
    ASSERT_TRUE(eventually(
        [&] {
            const auto keys = recorded_keys(f);
            return !keys.empty() && keys.back() == 0x5A;
        },
        10s));
}

// Each way a guest stops counting closes its gate at once: its input that follows, on "ctrl" or
// on "rt", with no tick in between, takes nothing under the free policy.
TEST(HostInputEngine, InputRightAfterAGuestStopsCountingTakesNothing) {
    enum class Stop { RightWithdrawn, LinkLost, Removed };
    for (const Stop stop : {Stop::RightWithdrawn, Stop::LinkLost, Stop::Removed}) {
        SCOPED_TRACE(static_cast<int>(stop));
        EngineFixture f;
        const std::uint32_t one = f.add_connected();
        const std::uint32_t two = f.add_connected();
        const std::uint64_t connection = f.s().guests.at(one).connection;
        handle_guest_control(f.s(), one,
                             kt_proto::encode_control_message(cm::Key{{0x41, 0, false, true}}));
        ASSERT_EQ(holder(f), one);
        switch (stop) {
        case Stop::RightWithdrawn:
            // Files, MIDI and downloads stay; control goes.
            handle_command(f.s(), HostCommand{host_command::SetPermissions{one, 0x00010100}});
            break;
        case Stop::LinkLost:
            on_link_lost(f.s(), one);
            break;
        case Stop::Removed:
            remove_guest(f.s(), one, "removed by host");
            break;
        }
        EXPECT_EQ(holder(f), std::nullopt);
        if (stop == Stop::RightWithdrawn) {
            handle_guest_control(f.s(), one,
                                 kt_proto::encode_control_message(cm::Key{{0x42, 0, false, true}}));
            EXPECT_EQ(holder(f), std::nullopt);
        }
        // A batch of the guest that was still on its way to the input thread.
        ASSERT_TRUE(f.s().services.input->input_sender().send(rt_key(one, connection, 0x43)));
        wait_for_marker(f, two);
        EXPECT_EQ(recorded_keys(f), (std::vector<std::uint16_t>{0x41, 0x5A}));
        EXPECT_EQ(holder(f), two);
        // Nothing the input thread decided ever names guest one again.
        while (auto outcome = f.s().services.input->control_outcomes().try_recv()) {
            for (const auto& e : *outcome) {
                if (const auto* st = std::get_if<arbiter_event::State>(&e)) {
                    EXPECT_NE(st->holder, one);
                }
            }
        }
    }
}

// Guest one's input took control on the input thread, and the worker hears of it only after it
// removed guest one: the guests must not be told that a guest who left holds control.
TEST(HostInputEngine, AnOutcomeHeardAfterTheHoldersRemovalNamesNoGhost) {
    EngineFixture f;
    const std::uint32_t one = f.add_connected();
    (void)f.add_connected();
    ASSERT_TRUE(f.s().services.input->input_sender().send(
        rt_key(one, f.s().guests.at(one).connection, 0x41)));
    auto outcome = f.s().services.input->control_outcomes().recv_timeout(10s);
    ASSERT_TRUE(outcome);
    (void)control_changes(f);
    remove_guest(f.s(), one, "removed by host");
    emit_control_events(f.s(), *outcome);
    const auto changes = control_changes(f);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().holder, std::nullopt);
}

// The "input" lane goes through the filter on the worker: a guest with the control right moves
// the host's pointer, into its display's crop; one without it moves nothing.
TEST(HostInputEngine, InputLanePositionsPassTheFilterWithTheGuestsRight) {
    namespace pm = kt_proto::pointer_motion;
    EngineFixture f;
    const std::uint32_t allowed = f.add_connected();
    const std::uint32_t refused = f.add_connected();
    f.s().guests.at(refused).rights.control = false;
    on_tick(f.s(), f.s().now());
    const auto send = [&](std::uint32_t guest, std::uint32_t seq, kt_proto::PointerMotion m) {
        kt_proto::Bytes bytes;
        kt_proto::encode(seq, bytes);
        kt_proto::encode(m, bytes);
        handle_peer_event(f.s(), {guest, f.s().guests.at(guest).connection,
                                  te::LaneData{std::move(bytes), Lane::Input}});
    };
    const auto pointer_moves = [&] {
        std::vector<std::pair<std::int32_t, std::int32_t>> out;
        std::lock_guard lock(f.recorded->first);
        for (const auto& r : f.recorded->second) {
            if (r.kind == RecordedInput::Kind::Pointer) {
                out.emplace_back(r.a, r.b);
            }
        }
        f.recorded->second.clear();
        return out;
    };
    handle_guest_control(f.s(), allowed,
                         kt_proto::encode_control_message(
                             cm::ZoomRegion{kt_proto::Rect16{16384, 16384, 32768, 32768}}));
    send(refused, 1, pm::Absolute{0, 0});
    EXPECT_TRUE(pointer_moves().empty());
    // The crop's top left, pixel (480, 270) of the 3200 × 1080 target area.
    send(allowed, 1, pm::Absolute{0, 0});
    EXPECT_EQ(pointer_moves(), (std::vector<std::pair<std::int32_t, std::int32_t>>{{9833, 16399}}));
    send(allowed, 2, pm::Relative{-3, 4});
    EXPECT_EQ(pointer_moves(), (std::vector<std::pair<std::int32_t, std::int32_t>>{{-3, 4}}));
}

// A guest floods its "input" lane while the worker handles nothing: its peer thread keeps taking
// the positions off the transport's queue, hands the worker no more than its backlog, and what
// the guest sends after the flood on other lanes still arrives, once the worker catches up.
TEST(InputLaneFlood, PositionsBeyondTheBacklogAreDroppedNotHeld) {
    auto [events_tx, events_rx] = kt_core::Channel<kt_transport::TransportEvent>::bounded(1);
    auto [worker_tx, worker_rx] = kt_core::Channel<PeerEvent>::unbounded();
    auto [input_tx, input_rx] = kt_core::Channel<RtInputBatch>::unbounded();
    auto peer = kt_core::spawn("test-peer", [rx = events_rx, tx = worker_tx, in = input_tx] {
        peer_thread_main(rx, 1, 1, tx, in, {});
    });
    ASSERT_TRUE(peer);
    constexpr int kFlood = 5000;
    auto [flooded_tx, flooded_rx] = kt_core::Channel<int>::bounded(1);
    std::thread guest([tx = events_tx, done = flooded_tx] {
        for (int i = 0; i < kFlood; ++i) {
            (void)tx.send(te::LaneData{{1, 0, 0, 0}, Lane::Input});
        }
        (void)done.send(1);
        (void)tx.send(te::LaneData{{3, 7}, Lane::Ctrl});
        (void)tx.send(te::Closed{});
    });
    // The bound only ends a hang: before, the peer thread waited for the worker at the 65th.
    const bool flood_taken = flooded_rx.recv_timeout(30s).has_value();

    std::size_t positions = 0;
    std::vector<Lane> after;
    while (auto e = worker_rx.recv_timeout(30s)) {
        if (std::holds_alternative<te::Closed>(e->event)) {
            break;
        }
        const auto& data = std::get<te::LaneData>(e->event);
        if (data.lane == Lane::Input && after.empty()) {
            ++positions;
        } else {
            after.push_back(data.lane);
        }
    }
    guest.join();
    ASSERT_TRUE(peer->join().has_value());
    EXPECT_TRUE(flood_taken);
    // The backlog, plus at most the one position still in the transport's queue and the one the
    // peer thread had just taken when the worker began to catch up.
    EXPECT_GE(positions, kMaxPeerBacklog);
    EXPECT_LE(positions, kMaxPeerBacklog + 2);
    EXPECT_EQ(after, std::vector<Lane>{Lane::Ctrl});
}

// The input thread's queue is full (the thread is behind): a guest's peer thread drops its
// batches there and goes on forwarding its events, rather than waiting for room.
TEST(InputQueueFull, APeerThreadDropsBatchesInsteadOfWaiting) {
    auto [events_tx, events_rx] = kt_core::Channel<kt_transport::TransportEvent>::unbounded();
    auto [worker_tx, worker_rx] = kt_core::Channel<PeerEvent>::unbounded();
    auto [input_tx, input_rx] = kt_core::Channel<RtInputBatch>::bounded(1);
    auto peer = kt_core::spawn("test-peer", [rx = events_rx, tx = worker_tx, in = input_tx] {
        peer_thread_main(rx, 1, 1, tx, in, {});
    });
    ASSERT_TRUE(peer);
    InputGuest g;
    constexpr int kPackets = 5;
    for (int i = 0; i < kPackets; ++i) {
        g.lane.sender.push(g.key(0x41, 0, i % 2 == 0));
        g.now_us += 2'000;
        for (auto& packet : kt_proto::rt_send_tick(g.lane, g.now_us)) {
            ASSERT_TRUE(events_tx.send(te::LaneData{std::move(packet), Lane::Rt}));
        }
    }
    ASSERT_TRUE(events_tx.send(te::Closed{}));
    int forwarded = 0;
    bool closed = false;
    while (auto e = worker_rx.recv_timeout(30s)) {
        if (std::holds_alternative<te::Closed>(e->event)) {
            closed = true;
            break;
        }
        ++forwarded;
    }
    int queued = 0;
    {
        // Gone with this scope: a peer thread still waiting for room would be let go.
        auto input = std::move(input_rx);
        while (input.try_recv()) {
            ++queued;
        }
    }
    ASSERT_TRUE(peer->join().has_value());
    EXPECT_TRUE(closed);
    EXPECT_GE(forwarded, kPackets);
    EXPECT_EQ(queued, 1); // the one batch that found room; the rest were dropped
}

TEST(HostInputEngine, DawOnlyFromTheHostConfinesGuestsToTheDaw) {
    EngineFixture f;
    const std::uint32_t id = f.add_connected();
    const auto blocked = [&] {
        return f.s().shared->input_counters[static_cast<std::size_t>(InputCounter::Blocked)].load();
    };
    const auto click = [&] {
        auto& n = *f.s().services.input;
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
