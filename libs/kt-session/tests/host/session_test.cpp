// The session on its own thread, steered through its handle: replies and their limits, stop and
// drop, a start-up that fails, a hung auxiliary thread, and the peer threads' forwarding.

#include "fakes.hpp"
#include "kt_test_support/log_capture.hpp"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
namespace te = kt_transport::event;
namespace he = host_event;

// Every event until the channel closes, or what came before `limit` ran out.
std::vector<HostEvent> until_closed(const kt_core::Receiver<HostEvent>& events, Duration limit = 5s,
                                    bool* closed = nullptr) {
    std::vector<HostEvent> out;
    // One deadline covers the whole drain, so a steady trickle of events can't stretch the wait
    // beyond `limit`.
    const Instant deadline = kt_core::Clock::now() + limit;
    for (;;) {
        auto e = events.recv_deadline(deadline);
        if (!e) {
            // An error means either that time ran out or that the channel closed. `closed` is
            // written only here and tells the two apart, so a test that needs a real end must
            // check it: the returned events look the same both ways.
            if (closed != nullptr) {
                *closed = e.error() == kt_core::RecvError::Disconnected;
            }
            return out;
        }
        out.push_back(std::move(*e));
    }
}

TEST(JoinWithTimeout, JoinsOrLeavesTheThreadAfterTheLimit) {
    kt_test_support::LogCapture logs;
    auto quick = kt_core::spawn("quick", [] {});
    ASSERT_TRUE(quick);
    EXPECT_TRUE(join_with_timeout(std::move(*quick), 1500ms, "screen capture"));
    std::promise<void> release;
    auto released = release.get_future().share();
    // The lambda holds its own copy of the shared future, and the thread blocks on it until the
    // promise is set at the end of the test.
    auto hung = kt_core::spawn("hung", [released] { released.wait(); });
    ASSERT_TRUE(hung);
    const Instant before = kt_core::Clock::now();
    EXPECT_FALSE(join_with_timeout(std::move(*hung), 1500ms, "screen capture"));
    const Duration waited = kt_core::Clock::now() - before;
    EXPECT_GE(waited, 1500ms);
    // The promise is still unset here, so returning within 200ms of the limit shows that the call
    // gave up instead of joining.
    EXPECT_LT(waited, 1500ms + 200ms);
    // The whole list is compared, so this also checks that joining the quick thread logged
    // nothing.
    EXPECT_EQ(
        logs.lines("kt_session::host"),
        std::vector<std::string>{"screen capture thread still running after 1.5s: not awaited"});
    release.set_value();
}

TEST(HostSession, StopEndsTheSessionAndLaterCallsSayStopped) {
    Fixture f;
    auto handle = start_host_session(Fixture::defaults(), f.services());
    ASSERT_TRUE(handle);
    const auto first = handle->add_guest();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, 1U);
    EXPECT_EQ(first->second, "offer-1");
    // Taken before the stop, so that the events sent while the session ends can still be read
    // afterwards.
    auto events = handle->events();
    handle->stop();
    handle->stop(); // harmless
    const Instant before = kt_core::Clock::now();
    EXPECT_EQ(handle->add_guest(), std::unexpected(std::string("session stopped")));
    EXPECT_EQ(handle->rejoin_guest(1), std::unexpected(std::string("session stopped")));
    // A busy worker is given ten seconds to reply. Staying under one second shows that a stopped
    // session refuses at once instead of running into that limit.
    EXPECT_LT(kt_core::Clock::now() - before, 1s);
    bool closed = false;
    const auto all = until_closed(events, 5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(only<he::MidiPorts>(all).size(), 1U);
    EXPECT_EQ(only<he::GuestRemoved>(all), (std::vector<he::GuestRemoved>{{1}}));
    // Only the last control message is compared, so whatever the link sent earlier doesn't matter,
    // but nothing may follow the goodbye.
    EXPECT_EQ(f.links->made[0]->take_ctrl().back(),
              kt_proto::ControlMessage(cm::Bye{"session ended"}));
    EXPECT_TRUE(f.video->has("stop"));
}

TEST(HostSession, DroppingTheHandleIsStop) {
    Fixture f;
    // Declared outside the block so that the receiver outlives the handle, whose destruction is
    // what ends the session here.
    kt_core::Receiver<HostEvent> events;
    {
        auto handle = start_host_session(Fixture::defaults(), f.services());
        ASSERT_TRUE(handle);
        ASSERT_TRUE(handle->add_guest());
        events = handle->events();
    }
    bool closed = false;
    const auto all = until_closed(events, 5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(only<he::GuestRemoved>(all).size(), 1U);
    for (const char* stop : {"input stop", "midi stop", "files stop"}) {
        // Exactly one: a teardown that ran twice would fail here just as a skipped one would.
        EXPECT_EQ(f.rest->count(stop), 1) << stop;
    }
}

TEST(HostSession, FailedStartUpClosesTheEventChannel) {
    Fixture f;
    f.rest->start_error = "spawn audio thread";
    auto handle = start_host_session(Fixture::defaults(), f.services());
    // The start still yields a handle. The failure shows only in the channel closing without a
    // single event and in the refused calls.
    ASSERT_TRUE(handle);
    bool closed = false;
    EXPECT_TRUE(until_closed(handle->events(), 5s, &closed).empty());
    EXPECT_TRUE(closed);
    EXPECT_EQ(handle->add_guest(), std::unexpected(std::string("session stopped")));
}

TEST(HostSession, AnEncodeThreadThatCannotStartEndsTheSessionLikeAFailedStartUp) {
    Fixture f;
    auto handle = start_host_session(Fixture::defaults(), f.services());
    ASSERT_TRUE(handle);
    {
        // The session is already running and may use the fake from its own thread, hence the lock.
        // The test above sets its error before the start and needs none.
        std::lock_guard lock(f.video->mutex);
        f.video->start_error = "spawn video encode thread: Resource temporarily unavailable";
    }
    (void)handle->add_guest();
    bool closed = false;
    const auto events = until_closed(handle->events(), 5s, &closed);
    EXPECT_TRUE(closed);
    // No goodbye: the session did not end by a stop.
    EXPECT_TRUE(only<he::GuestRemoved>(events).empty());
    EXPECT_EQ(handle->add_guest(), std::unexpected(std::string("session stopped")));
}

TEST(HostSession, UnknownGuestsAndAnswers) {
    Fixture f;
    auto handle = start_host_session(Fixture::defaults(), f.services());
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->rejoin_guest(5), std::unexpected(std::string("unknown guest")));
    // An answer for an unknown guest gives the caller nothing to check. Its effect is tested at
    // the end, where no notice may have come of it.
    handle->accept_answer(5, "v=0");
    const auto id = handle->add_guest();
    ASSERT_TRUE(id);
    EXPECT_TRUE(handle->rejoin_guest(id->first));
    EXPECT_EQ(handle->events().recv_timeout(100ms).has_value(), true); // MidiPorts
    // The session is still running, so the channel stays open and this drain ends by its 200ms
    // limit, not by a close.
    EXPECT_EQ(only<he::HostNotice>(until_closed(handle->events(), 200ms)).size(), 0U);
}

TEST(HostSession, ABusyWorkerAnswersTimeoutAfterTenSeconds) {
    Fixture f;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Holds up the creation of a link, and with it the reply to the first call. Once the promise
    // is set the shared future stays ready, so later creations pass straight through.
    f.links->before_create = [released] { released.wait(); };
    auto handle = start_host_session(Fixture::defaults(), f.services());
    ASSERT_TRUE(handle);
    const Instant before = kt_core::Clock::now();
    EXPECT_EQ(handle->add_guest(), std::unexpected(std::string("timeout")));
    const Duration waited = kt_core::Clock::now() - before;
    EXPECT_GE(waited, 10s);
    EXPECT_LT(waited, 11s);
    // Must come before the second call, which would otherwise be held up behind the same wait.
    release.set_value();
    // The guest is created all the same; its late reply is discarded.
    const auto next = handle->add_guest();
    ASSERT_TRUE(next);
    // Id 2 shows that the call that timed out had used up id 1, and that its late reply wasn't
    // mistaken for this one.
    EXPECT_EQ(next->first, 2U);
}

TEST(HostSession, AHungAuxiliaryThreadIsLeftAfterThreeSeconds) {
    kt_test_support::LogCapture logs;
    Fixture f;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Blocks the teardown inside the fake's stop, so the session's thread can't finish while
    // `stop` waits for it.
    f.video->on_stop = [released] { released.wait(); };
    auto handle = start_host_session(Fixture::defaults(), f.services());
    ASSERT_TRUE(handle);
    auto events = handle->events();
    const Instant before = kt_core::Clock::now();
    handle->stop();
    const Duration waited = kt_core::Clock::now() - before;
    EXPECT_GE(waited, 3s);
    EXPECT_LT(waited, 3s + 500ms);
    const auto lines = logs.lines("kt_session::host");
    // The line names the session thread, since that is the one the handle waits for, although the
    // hang is in the video part. The list is searched, not compared whole, so other lines may be
    // logged too.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "host session thread still running after 3s: not awaited"),
              lines.end());
    // Has to precede the drain: until the teardown can go on, the channel doesn't close.
    release.set_value();
    bool closed = false;
    (void)until_closed(events, 5s, &closed);
    EXPECT_TRUE(closed); // the detached worker still ends and closes the channel
}

TEST(HostSession, PeerThreadHandsRtInputToTheInputThreadAndForwardsEvents) {
    Fixture f;
    auto handle = start_host_session(Fixture::defaults(), f.services());
    ASSERT_TRUE(handle);
    const auto added = handle->add_guest();
    ASSERT_TRUE(added);
    auto& link = *f.links->made[0];
    kt_proto::RtSender sender;
    sender.push(kt_proto::rt_message::Key{1, 10, {65, 30, false, true}});
    sender.push(kt_proto::rt_message::Probe{});
    auto packets = kt_proto::pack_rt_messages(sender, 1'000);
    // Both messages fit one packet, so the single send below delivers the key and the probe
    // together.
    ASSERT_EQ(packets.size(), 1U);
    ASSERT_TRUE(link.event_tx.send(te::LaneData{packets[0], Lane::Rt}));
    auto batch = f.rest->input_rx.recv_timeout(5s);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->guest, 1U);
    EXPECT_EQ(batch->connection, 1U);
    // Two messages went in and one comes out: the key is handed on to the input thread, the probe
    // is not.
    ASSERT_EQ(batch->messages.size(), 1U);
    EXPECT_TRUE(std::holds_alternative<kt_proto::rt_message::Key>(batch->messages[0]));
    // A link loss reaches the worker through the same thread.
    ASSERT_TRUE(link.event_tx.send(te::Closed{}));
    bool lost = false;
    // At most 100 waits of 50ms, so about 5s. Other events are skipped, but each uses up one of
    // the 100 turns.
    for (int i = 0; i < 100 && !lost; ++i) {
        auto e = handle->events().recv_timeout(50ms);
        lost = e && std::holds_alternative<he::LinkLost>(*e);
    }
    EXPECT_TRUE(lost);
    EXPECT_GE(f.rest->count("wake"), 1);
}

TEST(HostSession, ControlTakenOnTheInputThreadIsEmittedByTheWorker) {
    Fixture f;
    auto handle = start_host_session(Fixture::defaults(), f.services());
    ASSERT_TRUE(handle);
    ASSERT_TRUE(f.rest->outcome_tx.send(
        ArbiterEvents{arbiter_event::ReleaseInput{}, arbiter_event::State{3, false}}));
    // The state told is the arbiter's when the worker tells it, and no guest of this session
    // holds control: the outcome here stands in for one that is already out of date.
    bool changed = false;
    for (int i = 0; i < 100 && !changed; ++i) {
        auto e = handle->events().recv_timeout(50ms);
        // A wait that times out leaves `e` empty and gives a null pointer, which counts as not yet
        // changed.
        const auto* c = e ? std::get_if<he::ControlChanged>(&*e) : nullptr;
        changed = c != nullptr && *c == he::ControlChanged{std::nullopt, false};
    }
    EXPECT_TRUE(changed);
    // Read without waiting, so the test relies on the release having been carried out before the
    // control event arrived. In the batch it stands ahead of the state.
    EXPECT_EQ(f.rest->count("release input"), 1);
}

} // namespace
} // namespace kt_session::host::test
