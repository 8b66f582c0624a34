// The host engine on real peer connections: scripted guests in processes of their own, over
// loopback, speak the control protocol and the real-time lane with it.

#include "fakes.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/xvfb.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
using kt_test_support::ChildProcess;
namespace he = host_event;

std::string to_hex(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

HostConfig loopback_config() {
    auto c = Fixture::defaults();
    c.transport.loopback_only = true;
    c.transport.stun_servers.clear();
    c.control_policy = 1;
    return c;
}

// The host's events, collected on a thread of their own as the shell's pump would.
class EventPump {
public:
    explicit EventPump(kt_core::Receiver<HostEvent> events)
        : thread_([this, events = std::move(events)] {
              while (auto e = events.recv()) {
                  std::lock_guard lock(mutex_);
                  seen_.push_back(std::move(*e));
              }
          }) {}
    ~EventPump() { thread_.join(); } // ends when the session closes its channel

    template <typename T>
    std::optional<T> wait_for(std::function<bool(const T&)> match, Duration limit = 10s) {
        const Instant deadline = kt_core::Clock::now() + limit;
        while (kt_core::Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& e : seen_) {
                    if (const auto* v = std::get_if<T>(&e); v && match(*v)) {
                        return *v;
                    }
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    std::size_t count_lane_messages() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(seen_.begin(), seen_.end(), [](const auto& e) {
                return std::holds_alternative<he::LaneMessage>(e);
            }));
    }

private:
    std::mutex mutex_;
    std::vector<HostEvent> seen_;
    std::thread thread_;
};

struct Scripted {
    ChildProcess child;
    std::uint32_t id = 0;
    std::vector<std::string> seen;

    // The earliest line with `prefix` not taken yet, read already or still to come.
    std::optional<std::string> expect(std::string_view prefix, Duration limit = 10s) {
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (!taken.contains(i) && seen[i].starts_with(prefix)) {
                taken.insert(i);
                return seen[i];
            }
        }
        auto line =
            child.read_until([&](const std::string& l) { return l.starts_with(prefix); },
                             std::chrono::duration_cast<std::chrono::milliseconds>(limit), &seen);
        if (line) {
            taken.insert(seen.size() - 1);
        }
        return line;
    }
    std::set<std::size_t> taken;
};

// Admits a guest and starts its scripted peer until its hello is accepted.
Scripted join(HostHandle& host, EventPump& pump, const std::string& name) {
    auto added = host.add_guest();
    EXPECT_TRUE(added);
    kt_test_support::ChildOptions options;
    options.argv = {KT_SCRIPTED_GUEST, name};
    auto child = ChildProcess::spawn(std::move(options));
    EXPECT_TRUE(child) << (child ? "" : child.error());
    Scripted guest{std::move(*child), added->first, {}, {}};
    guest.child.write_line("offer " + to_hex(added->second));
    const auto answer = guest.expect("answer ");
    EXPECT_TRUE(answer);
    host.accept_answer(guest.id, from_hex(answer->substr(7)));
    EXPECT_TRUE(pump.wait_for<he::GuestHello>(
        [&](const he::GuestHello& h) { return h.guest == guest.id && h.name == name; }));
    return guest;
}

struct RealLinks : ::testing::Test {
    Fixture fakes;
    std::optional<HostHandle> host;
    std::optional<EventPump> pump;

    // With `real_video`, the displays are the X server's of DISPLAY, encoded by kt-video.
    void start(HostConfig config = loopback_config(), bool real_video = false) {
        auto services = fakes.services();
        services.transport = real_transport_factory();
        if (real_video) {
            services.displays.reset();
        }
        services.tick = nullptr; // the real 4 ms tick
        auto started = start_host_session(std::move(config), std::move(services));
        ASSERT_TRUE(started);
        host.emplace(std::move(*started));
        pump.emplace(host->events());
    }
    void TearDown() override {
        host.reset();
        pump.reset();
    }
};

TEST_F(RealLinks, AdmissionGreetingControlRtAndLeave) {
    start();
    auto g = join(*host, *pump, "Alice");
    // The greeting, in its order, then the guest list.
    ASSERT_TRUE(g.expect("ctrl 38"));
    std::vector<std::string> greeting;
    for (const auto& l : g.seen) {
        if (l.starts_with("welcome") || l.starts_with("ctrl") || l.starts_with("state")) {
            greeting.push_back(l);
        }
    }
    EXPECT_EQ(greeting, (std::vector<std::string>{"welcome 1 Studio", "ctrl 43", "ctrl 37",
                                                  "state -1 0", "ctrl 38"}));
    g.child.write_line("ping 7");
    ASSERT_TRUE(g.expect("pong 7 "));

    // Ask policy: the request waits for the host, who grants it.
    g.child.write_line("request");
    ASSERT_TRUE(pump->wait_for<he::ControlRequested>(
        [&](const he::ControlRequested& r) { return r.guest == g.id && r.name == "Alice"; }));
    host->grant_control(g.id);
    ASSERT_TRUE(g.expect("state 1 0"));
    g.child.write_line("release");
    ASSERT_TRUE(g.expect("state -1 0"));

    // The real-time lane both ways: the guest's clock estimate settles near the host's (one
    // machine, one clock), and its MIDI reaches the hub.
    ASSERT_TRUE(g.expect("rt open"));
    ASSERT_TRUE(g.expect("clock valid", 15s));
    std::this_thread::sleep_for(2s); // eight more clock pings
    g.child.write_line("clock?");
    const auto clock = g.expect("clock offset ");
    ASSERT_TRUE(clock);
    EXPECT_LT(std::abs(std::stod(clock->substr(13))), 2'000.0) << *clock;
    g.child.write_line("midi");
    for (int i = 0; i < 200 && fakes.rest->count("midi 1") == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(fakes.rest->count("midi 1"), 1);

    g.child.write_line("bye");
    ASSERT_TRUE(g.expect("bye bye"));
    EXPECT_TRUE(pump->wait_for<he::GuestRemoved>(
        [&](const he::GuestRemoved& r) { return r.guest == g.id; }));
}

TEST_F(RealLinks, ThreeGuestsOneKilledIsRemovedAfterTheWindow) {
    auto config = loopback_config();
    config.rejoin_window = 2s; // the 30 s of the shell is checked on a hand-moved clock
    start(config);
    auto a = join(*host, *pump, "A");
    auto b = join(*host, *pump, "B");
    auto c = join(*host, *pump, "C");
    ASSERT_TRUE(c.expect("ctrl 38"));
    b.child.signal(SIGKILL);
    ASSERT_TRUE(
        pump->wait_for<he::LinkLost>([&](const he::LinkLost& l) { return l.guest == b.id; }, 30s));
    const Instant lost = kt_core::Clock::now();
    ASSERT_TRUE(pump->wait_for<he::GuestRemoved>(
        [&](const he::GuestRemoved& r) { return r.guest == b.id; }, 10s));
    EXPECT_GE(kt_core::Clock::now() - lost, 1900ms);
    // The others still answer.
    a.child.write_line("ping 1");
    c.child.write_line("ping 2");
    EXPECT_TRUE(a.expect("pong 1 "));
    EXPECT_TRUE(c.expect("pong 2 "));
}

TEST_F(RealLinks, AFloodingGuestDoesNotDelayAnothersPing) {
    start();
    auto flooder = join(*host, *pump, "Flood");
    auto quiet = join(*host, *pump, "Quiet");
    flooder.child.write_line("flood 20000");
    std::uint64_t worst = 0;
    for (int i = 0; i < 20; ++i) {
        quiet.child.write_line("ping " + std::to_string(100 + i));
        const auto pong = quiet.expect("pong " + std::to_string(100 + i) + " ");
        ASSERT_TRUE(pong);
        worst = std::max<std::uint64_t>(worst, std::stoull(pong->substr(pong->rfind(' ') + 1)));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(worst, 250'000U) << "worst ping round trip " << worst << " µs";
    ASSERT_TRUE(flooder.expect("flooded"));
    EXPECT_GT(pump->count_lane_messages(), 0U);
}

// What a scripted guest says of the pictures it received so far.
struct VideoCounts {
    unsigned units = 0;
    unsigned long long decoded = 0;
    unsigned keys = 0;
    unsigned mux = 0;
    unsigned errors = 0;
    unsigned early = 0; // before the guest's first keyframe
};

VideoCounts video_counts(Scripted& g) {
    g.child.write_line("video?");
    VideoCounts c;
    const auto line = g.expect("video units ");
    if (!line ||
        std::sscanf(line->c_str(), "video units %u decoded %llu keys %u mux %u errors %u early %u",
                    &c.units, &c.decoded, &c.keys, &c.mux, &c.errors, &c.early) != 6) {
        ADD_FAILURE() << "no video report";
    }
    return c;
}

// Waits until the guest has received more than `units` pictures.
VideoCounts more_video(Scripted& g, unsigned units, Duration limit = 10s) {
    const Instant deadline = kt_core::Clock::now() + limit;
    VideoCounts c = video_counts(g);
    while (c.units <= units && kt_core::Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        c = video_counts(g);
    }
    return c;
}

TEST_F(RealLinks, TheEngineStreamsTheDisplayToTwoGuests) {
    kt_test_support::XvfbServer xvfb(640, 240);
    ASSERT_TRUE(xvfb.running()) << "Xvfb did not start (deps/test/session-video.apt lists it)";
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    start(loopback_config(), true);
    ASSERT_TRUE(pump->wait_for<he::Displays>(
        [](const he::Displays& d) { return d.rows.size() == 1 && d.rows[0].width == 640; }));

    auto marked = join(*host, *pump, "Marked");
    auto plain = join(*host, *pump, "Plain");
    marked.child.write_line("features 4"); // wants the display side data
    // The first guest's pictures start with the encoder's first keyframe. The second joined a
    // running encoder: its keyframe was asked for, but pictures already on their way may come
    // first, and it decodes from that keyframe on.
    ASSERT_TRUE(marked.expect("video first key 1", 15s));
    ASSERT_TRUE(plain.expect("video first key", 15s));
    EXPECT_TRUE(pump->wait_for<he::DisplayEncoderOpened>(
        [](const he::DisplayEncoderOpened& e) { return e.display == 0 && e.width == 640; }));

    // A keyframe request is answered with a keyframe beyond those already sent.
    const VideoCounts before = video_counts(plain);
    plain.child.write_line("keyframe 0");
    VideoCounts after = before;
    for (int i = 0; i < 50 && after.keys <= before.keys; ++i) {
        std::this_thread::sleep_for(100ms);
        after = video_counts(plain);
    }
    EXPECT_GT(after.keys, before.keys);

    // Side data only for the guest that asked, and every picture of both decodes.
    const VideoCounts m = more_video(marked, 0);
    EXPECT_GT(m.mux, 0U);
    EXPECT_GT(m.decoded, 0U);
    EXPECT_EQ(m.errors, 0U);
    EXPECT_EQ(m.early, 0U);

    // A guest that leaves gets nothing more; the other keeps receiving.
    marked.child.write_line("bye");
    ASSERT_TRUE(pump->wait_for<he::GuestRemoved>(
        [&](const he::GuestRemoved& r) { return r.guest == marked.id; }));
    const VideoCounts p = more_video(plain, after.units);
    EXPECT_GT(p.units, after.units);

    EXPECT_EQ(p.errors, 0U);
    EXPECT_GT(p.keys, 0U);
    EXPECT_GT(p.decoded, 0U);
    EXPECT_EQ(p.mux, 0U) << "side data sent to a guest that did not ask for it";
}

} // namespace
} // namespace kt_session::host::test
