/*
 * Feeds PublisherLoop states, levels and resync requests at instants the tests choose, and checks
 * what it sends to the main and toolbar windows. The first two tests script single steps and
 * compare event names and sequence numbers. The replay test sends random states, loses some
 * events, applies the rest as a window would and expects both windows to end on the view of the
 * last state. With node at hand, the same events also run through the interface's own script. Time
 * is passed in with each call, so no test sleeps or starts a thread.
 */
#include "fixtures.hpp"
#include "kt_desktop/publish/loop.hpp"
#include "kt_desktop/publish/patch.hpp"
#include "kt_desktop/publish/view.hpp"
#include "kt_json/reader.hpp"
#include "kt_test_support/child.hpp"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>

namespace kt_desktop::publish {
namespace {

using kt_json::Value;
using session::BufferMode;
using session::GuestSessionState;
using session::GuestStatus;
using session::HostSessionState;
using session::HostStatus;
using session::SessionState;
using namespace std::chrono_literals;

struct Emitted {
    // The window's name, or a star for an event sent to every window.
    std::string label;
    std::string event;
    std::string payload;
};

class RecordingEmitter : public ShellEmitter {
public:
    bool emit_to(std::string_view label, std::string_view event,
                 std::string_view payload) override {
        // A lost event is reported to the loop as a failed send and leaves no entry, so the
        // receiving side never sees it.
        if (drop && drop(label, event)) {
            return false;
        }
        sent.push_back({std::string(label), std::string(event), std::string(payload)});
        return true;
    }
    bool emit_all(std::string_view event, std::string_view payload) override {
        sent.push_back({"*", std::string(event), std::string(payload)});
        return true;
    }
    // Empties the list while returning it, so each check sees only what was sent since the
    // previous one.
    std::vector<Emitted> take() { return std::exchange(sent, {}); }

    std::vector<Emitted> sent;
    // With no function set, nothing is lost.
    std::function<bool(std::string_view label, std::string_view event)> drop;
};

Instant instant_at_ms(int ms) {
    // Counts from the clock's zero point, so deadlines from wake_at can be compared with plain
    // millisecond numbers.
    return Instant{} + std::chrono::milliseconds(ms);
}

std::string summary(const std::vector<Emitted>& events) {
    std::string s;
    for (const Emitted& e : events) {
        auto payload = kt_json::parse(e.payload);
        // Payloads without a sequence number, such as the levels, are listed by name only. Each
        // entry ends in a space, which the expected texts include.
        const Value* seq = payload ? payload->find("seq") : nullptr;
        s += e.label + ":" + e.event + (seq ? "#" + kt_json::to_compact(*seq) : "") + " ";
    }
    return s;
}

GuestSessionState connected_guest(bool fullscreen) {
    GuestSessionState g = fixtures::full_guest_state();
    g.fullscreen = fullscreen;
    return g;
}

TEST(PublisherLoop, WindowsCountApartAndFullscreenHoldsMainOnly) {
    RecordingEmitter shell;
    PublisherLoop loop(shell);
    // The first state goes out whole, because the windows have nothing yet that a patch could
    // build on.
    loop.handle(message::State{connected_guest(false)}, instant_at_ms(0));
    EXPECT_EQ(summary(shell.take()), "main:session-full#1 toolbar:session-full#1 ");
    // Main still gets the patch that says fullscreen began; holding starts after it.
    loop.handle(message::State{connected_guest(true)}, instant_at_ms(1));
    EXPECT_EQ(summary(shell.take()), "main:session-patch#2 toolbar:session-patch#2 ");

    // A normal change 50 ms later reaches the toolbar only.
    GuestSessionState g = connected_guest(true);
    g.buffer_mode = BufferMode::reactive;
    loop.handle(message::State{g}, instant_at_ms(51));
    EXPECT_EQ(summary(shell.take()), "toolbar:session-patch#3 ");
    // Meter levels are held back in fullscreen; with nothing deferred the thread waits for ever.
    loop.handle(message::Levels{0.5f, 0.25f, 0.1f, 0.05f}, instant_at_ms(52));
    EXPECT_TRUE(shell.take().empty());
    EXPECT_EQ(loop.wake_at(), std::nullopt);

    // A volatile change: the toolbar's deadline is the only wake-up.
    g.stats->rtt_ms = 40.0f;
    loop.handle(message::State{g}, instant_at_ms(60));
    EXPECT_TRUE(shell.take().empty());
    // The deadline is 100 ms after the toolbar's last event at 51, not after the change at 60.
    // Main adds no deadline, since it is held.
    EXPECT_EQ(loop.wake_at(), instant_at_ms(151));
    loop.handle_timeout(instant_at_ms(151));
    EXPECT_EQ(summary(shell.take()), "toolbar:session-patch#4 ");

    // Fullscreen ends: main gets the whole view, then the levels again.
    g.fullscreen = false;
    loop.handle(message::State{g}, instant_at_ms(200));
    // Main's count goes on from 2 to 3, because the changes held back from it used up no number.
    // It gets a full view, since a patch would build on changes it never saw.
    EXPECT_EQ(summary(shell.take()), "main:session-full#3 toolbar:session-patch#5 ");
    loop.handle(message::Levels{0.5f, 0.25f, 0.1f, 0.05f}, instant_at_ms(201));
    const auto levels = shell.take();
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].label, "main");
    EXPECT_EQ(levels[0].event, "audio-level");
    EXPECT_EQ(levels[0].payload, R"({"peak":[0.5,0.25],"rms":[0.1,0.05]})");

    // An idle state goes out whole to both.
    loop.handle(message::State{session::Idle{}}, instant_at_ms(202));
    // Kept in a variable because taking the events empties the list and the payload is checked as
    // well.
    const auto idle = shell.take();
    EXPECT_EQ(summary(idle), "main:session-full#4 toolbar:session-full#6 ");
    EXPECT_EQ(idle[0].payload, R"({"seq":4,"view":{"kind":"idle"}})");
}

TEST(PublisherLoop, ResyncConcernsTheNamedWindowOnly) {
    RecordingEmitter shell;
    PublisherLoop loop(shell);
    loop.handle(message::State{fixtures::full_host_state()}, instant_at_ms(0));
    shell.take();
    // Names must match exactly, so a capital letter, a window the loop does not serve and an empty
    // name are all ignored.
    for (const char* ignored : {"Main", "settings", ""}) {
        loop.handle(message::Resync{ignored}, instant_at_ms(1));
        EXPECT_TRUE(shell.take().empty()) << ignored;
    }
    loop.handle(message::Resync{"toolbar"}, instant_at_ms(2));
    EXPECT_EQ(summary(shell.take()), "toolbar:session-full#2 ");
    HostSessionState h = fixtures::full_host_state();
    h.status = HostStatus::error;
    // A change of status goes out at once, although only 3 ms have passed since the first state.
    loop.handle(message::State{h}, instant_at_ms(3));
    const auto events = shell.take();
    EXPECT_EQ(summary(events), "main:session-patch#2 toolbar:session-patch#3 ");
    // The base is the number of the event the patch builds on. Main last got 1, so it is told to
    // go from 1 to 2; the toolbar's resync did not touch that count.
    EXPECT_EQ(events[0].payload, R"({"seq":2,"base":1,"patch":{"status":"error"}})");
}

// ---- replay: random states through the loop, the windows as the interface runs them ----

// A window's view store, as the interface keeps it.
struct Receiver {
    explicit Receiver(std::string window) : label(std::move(window)) {}

    std::string label;
    // Until the first snapshot arrives, the window shows the idle view.
    Value state = Value(kt_json::Object{{"kind", Value("idle")}});
    // Empty until the first snapshot, so a patch that comes earlier is refused and leads to a
    // resync.
    std::optional<std::uint64_t> seq;
    bool resyncing = false;
    int resyncs = 0;
    std::vector<Emitted> delivered;

    // True when the window asks for a resync.
    bool on_event(const Emitted& e) {
        // Recorded before any decision, so the replay script also gets the patches this window
        // refuses.
        delivered.push_back(e);
        // Reads the payload without checks, so the caller must pass only full and patch events;
        // levels have no sequence number.
        const Value payload = *kt_json::parse(e.payload);
        const std::uint64_t n = *payload.find("seq")->as_uint();
        if (e.event == "session-full") {
            // A snapshot is accepted whatever its number, which lets a window recover after any
            // gap.
            seq = n;
            state = *payload.find("view");
            resyncing = false;
            return false;
        }
        // With 5 held, a patch with base 5 is applied and one with base 6 is refused, since its
        // changes assume a view this window never had.
        if (!seq || *seq != *payload.find("base")->as_uint()) {
            if (resyncing) {
                // One request is already on its way; further patches are dropped until the
                // snapshot arrives.
                return false;
            }
            resyncing = true;
            resyncs += 1;
            return true;
        }
        seq = n;
        state = apply_patch(state, *payload.find("patch"));
        return false;
    }
};

SessionState mutate(const SessionState& current, std::mt19937& rng) {
    // Returns 0 to n - 1. The standard fixes the output of mt19937 but not that of its
    // distributions, so a plain remainder gives the same picks for a seed on every library.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    if (pick(12) == 0) {
        return session::Idle{};
    }
    // Nine times in ten a host session stays one and gets a single change. Otherwise control falls
    // to the end, where a fresh host or guest state is made, so the kind of session changes too.
    if (const auto* h = std::get_if<HostSessionState>(&current); h != nullptr && pick(10) != 0) {
        HostSessionState next = *h;
        switch (pick(6)) {
        case 0:
            if (!next.guests.empty() && next.guests[0].stats) {
                next.guests[0].stats->rtt_ms = static_cast<float>(pick(200)) / 10.0f;
            }
            break;
        case 1:
            if (!next.guests.empty()) {
                next.guests.back().name = "guest " + std::to_string(pick(5));
            }
            break;
        case 2:
            next.status = pick(2) ? HostStatus::live : HostStatus::starting;
            break;
        case 3:
            // The list shrinks about half the time. An empty one can only grow, because pop_back
            // on an empty vector is undefined.
            if (pick(2) && !next.guests.empty()) {
                next.guests.pop_back();
            } else {
                // The fixture has two guests, so the index 0 or 1 is in range.
                next.guests.push_back(fixtures::full_host_state().guests[pick(2)]);
            }
            break;
        case 4:
            next.push_notice("notice " + std::to_string(pick(100)));
            break;
        default:
            // Both branches are made void so that the conditional can stand as a statement; an
            // empty list is left alone.
            next.guests.empty() ? void() : void(next.guests[0].midi_at = 1765843200000 + pick(9));
            break;
        }
        return next;
    }
    if (const auto* g = std::get_if<GuestSessionState>(&current); g != nullptr && pick(10) != 0) {
        GuestSessionState next = *g;
        switch (pick(6)) {
        case 0:
            // Switching fullscreen both ways covers the time main is held and the full view that
            // ends it.
            next.fullscreen = !next.fullscreen;
            break;
        case 1:
            if (!next.transfers.empty()) {
                next.transfers[0].sent = static_cast<std::uint64_t>(pick(400));
            }
            break;
        case 2:
            next.status = pick(3) ? GuestStatus::connected : GuestStatus::joining;
            break;
        case 3:
            // A display that loses its position loses members: only a full snapshot can say so.
            if (!next.displays.empty()) {
                next.displays[0].x =
                    pick(2) ? std::optional<std::int32_t>(pick(100)) : std::nullopt;
            }
            break;
        case 4:
            next.notice = pick(2) ? std::optional(session::Notice::plain("n")) : std::nullopt;
            break;
        default:
            next.view_zoom = 1.0f + static_cast<float>(pick(10)) / 10.0f;
            break;
        }
        return next;
    }
    if (pick(2)) {
        return fixtures::full_host_state();
    }
    return connected_guest(pick(2) == 0);
}

// One window's delivered events for the interface's replay script.
std::string window_json(const std::string& name, const Receiver& r, const Value& expect) {
    std::string out = R"({"label":")" + name + R"(","events":[)";
    for (std::size_t k = 0; k < r.delivered.size(); ++k) {
        // The payload is already JSON and goes in unquoted. Names are quoted by hand without
        // escaping, so they must hold no quotes or backslashes.
        out += (k ? "," : "") + std::string(R"({"name":")") + r.delivered[k].event +
               R"(","payload":)" + r.delivered[k].payload + "}";
    }
    return out + R"(],"expect":)" + kt_json::to_compact(expect) + R"(,"resyncs":)" +
           std::to_string(r.resyncs) + "}";
}

TEST(PublisherLoop, RandomReplayEndsWithTheLastViewInEveryWindow) {
    const char* source = std::getenv("KT_SOURCE_DIR");
    // The script's path is built from the source folder, so node alone is not enough.
    const bool have_node = source != nullptr && kt_test_support::on_path("node");
    std::string replay = R"({"windows":[)";
    int resyncs = 0;
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        RecordingEmitter shell;
        bool dropping = true;
        // The order matters: the lambdas below take index 0 for main and 1 for the toolbar.
        std::vector<Receiver> windows{Receiver("main"), Receiver("toolbar")};
        // Any event may be lost, except the snapshot that answers a window's resync: the
        // window asks only once until a snapshot arrives, so losing that one would leave it
        // waiting until the next change of kind or of fullscreen.
        shell.drop = [&](std::string_view label, std::string_view event) {
            const Receiver& r = label == "main" ? windows[0] : windows[1];
            if (r.resyncing && event == "session-full") {
                return false;
            }
            // Loses about one event in twenty. The same generator also drives the mutations, so a
            // seed fixes the whole run.
            return dropping && rng() % 20 == 0;
        };
        PublisherLoop loop(shell);
        std::deque<std::string> resync_requests;

        int now_ms = 0;
        auto deliver = [&] {
            for (const Emitted& e : shell.take()) {
                // Levels are no part of the view and have no sequence number to follow.
                if (e.event == "audio-level") {
                    continue;
                }
                Receiver& r = e.label == "main" ? windows[0] : windows[1];
                if (r.on_event(e)) {
                    // Only queued here, as the loop is called again from the function below once
                    // all events are delivered.
                    resync_requests.push_back(r.label);
                }
            }
        };
        // What the thread does until `until`: wake at each deadline, and let the windows'
        // resync commands in as they arrive.
        auto run_until = [&](int until) {
            for (;;) {
                deliver();
                if (!resync_requests.empty()) {
                    // Handles one request and starts over, so the snapshot it causes is delivered
                    // before any deadline is looked at.
                    loop.handle(message::Resync{resync_requests.front()}, instant_at_ms(now_ms));
                    resync_requests.pop_front();
                    continue;
                }
                const auto wake = loop.wake_at();
                // A deadline exactly at the end of the period still runs in this round.
                if (!wake || *wake > instant_at_ms(until)) {
                    break;
                }
                // Moves the clock to the deadline first, so a resync caused by its events is
                // handled at that time and not at an earlier one.
                now_ms = static_cast<int>((*wake - Instant{}) / 1ms);
                loop.handle_timeout(*wake);
            }
            now_ms = until;
        };

        SessionState state = fixtures::full_host_state();
        for (int step = 0; step < 150; ++step) {
            // States come 0 to 59 ms apart, closer than the 100 ms spacing of volatile changes, so
            // many of them have to be merged or deferred.
            run_until(now_ms + static_cast<int>(rng() % 60));
            state = mutate(state, rng);
            loop.handle(message::State{state}, instant_at_ms(now_ms));
            if (rng() % 10 == 0) {
                loop.handle(message::Levels{0.1f, 0.2f, 0.3f, 0.4f}, instant_at_ms(now_ms));
            }
        }
        // The last state, outside guest fullscreen, with nothing lost any more.
        dropping = false;
        // Gives deferred changes and open resyncs time to finish before the last state is sent.
        run_until(now_ms + 1000);
        HostSessionState last = fixtures::full_host_state();
        // A window that lost its latest event notices only when another one arrives. This status
        // differs from all before it, so both windows are sure to get one, and a host state also
        // ends any hold on main.
        last.status = HostStatus::error; // a phase the mutations never reach
        state = last;
        loop.handle(message::State{state}, instant_at_ms(now_ms));
        run_until(now_ms + 1000);

        // Built directly from the state, without the loop or any patch, so it serves as an
        // independent answer.
        const Value expect = build_session_view(state);
        for (const Receiver& r : windows) {
            EXPECT_EQ(r.state, expect) << "seed " << seed << " window " << r.label;
            EXPECT_FALSE(r.resyncing);
        }
        for (const Receiver& r : windows) {
            resyncs += r.resyncs;
            // A comma is needed before every entry but the first, which follows the opening
            // bracket.
            replay += (replay.back() == '[' ? "" : ",") +
                      window_json("seed " + std::to_string(seed) + " " + r.label, r, expect);
        }
    }
    // Without a single resync the run would prove nothing about recovery from lost events.
    EXPECT_GT(resyncs, 0) << "lost events should have made windows ask for snapshots";
    if (!have_node) {
        // The skip comes after the C++ checks, so a failure in those is still reported.
        GTEST_SKIP() << "node is absent: replayed in C++ only";
    }
    // The process id keeps test runs at the same time from writing over each other's file.
    const auto file = std::filesystem::temp_directory_path() /
                      ("kt_publish_replay_" + std::to_string(::getpid()) + ".json");
    std::ofstream(file) << replay << "]}";
    const auto replayed = kt_test_support::run_command(
        {"node", std::string(source) + "/tests/vectors/apply_view_patch.js", "--events",
         file.string()},
        std::chrono::minutes(2));
    // The output is read only if the command ran; otherwise the message is the reason it could
    // not.
    EXPECT_TRUE(replayed && replayed->status.success())
        << (replayed ? replayed->output : replayed.error());
    std::filesystem::remove(file);
}

} // namespace
} // namespace kt_desktop::publish
