// The host engine on real peer connections: scripted guests in processes of their own, over
// loopback, speak the control protocol and the real-time lane with it.

#include "kt_proto/rt.hpp"
#include "scripted_links.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
namespace he = host_event;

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

    // The real-time lane both ways: the guest's clock estimate settles near the host's, and its
    // MIDI reaches the hub. One machine, one clock: the true offset is 0, and a sample's offset
    // errs by at most half its round trip, so the estimate stays within half the largest round
    // trip plus what its capped slope adds over the samples' span, however loaded the machine.
    ASSERT_TRUE(g.expect("rt open"));
    ASSERT_TRUE(g.expect("clock valid", 60s));
    g.child.write_line("clock after 10");
    const auto clock = g.expect("clock offset ", 60s);
    ASSERT_TRUE(clock);
    double offset = 0;
    std::size_t samples = 0;
    unsigned long long rtt = 0;
    unsigned long long span = 0;
    ASSERT_EQ(std::sscanf(clock->c_str(), "clock offset %lf samples %zu rtt %llu span %llu",
                          &offset, &samples, &rtt, &span),
              4)
        << *clock;
    EXPECT_GE(samples, 10u);
    const double bound =
        static_cast<double>(rtt) / 2 + kt_proto::kMaxClockSlope * static_cast<double>(span) + 1;
    EXPECT_LE(std::abs(offset), bound) << *clock;
    g.child.write_line("midi");
    for (const auto until = kt_core::Clock::now() + 30s;
         fakes.rest->count("midi 1") == 0 && kt_core::Clock::now() < until;) {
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
    // The quiet guest's ping round trips, in microseconds, sorted.
    int token = 100;
    const auto pings = [&](int count) {
        std::vector<std::uint64_t> trips;
        for (int i = 0; i < count; ++i, ++token) {
            quiet.child.write_line("ping " + std::to_string(token));
            const auto pong = quiet.expect("pong " + std::to_string(token) + " ");
            if (!pong) {
                ADD_FAILURE() << "no pong " << token;
                return trips;
            }
            trips.push_back(std::stoull(pong->substr(pong->rfind(' ') + 1)));
        }
        std::sort(trips.begin(), trips.end());
        return trips;
    };
    // Measured on this machine as it is now, so that a machine busy with other tests slows
    // both sets alike. Medians: one stall of the host (hundreds of milliseconds under load) is
    // not the flood's doing, while a flood queued ahead of the quiet guest holds most of its
    // pings.
    const auto before = pings(11);
    flooder.child.write_line("flood 20000");
    const auto during = pings(21);
    ASSERT_TRUE(flooder.expect("flooded"));
    ASSERT_EQ(before.size(), 11U);
    ASSERT_EQ(during.size(), 21U);
    const std::uint64_t median_before = before[5];
    const std::uint64_t median_during = during[10];
    RecordProperty("median_ping_before_us", std::to_string(median_before));
    RecordProperty("median_ping_during_us", std::to_string(median_during));
    std::printf("ping round trips, median (worst): %llu (%llu) µs before the flood, %llu (%llu) "
                "µs during it\n",
                static_cast<unsigned long long>(median_before),
                static_cast<unsigned long long>(before.back()),
                static_cast<unsigned long long>(median_during),
                static_cast<unsigned long long>(during.back()));
    // A wide factor over a floor of 5 ms: the host's work on the flood shares the machine's
    // cores with the quiet guest (medians of 4 ms before and 32 ms during were seen under
    // load), and a loopback round trip of a few hundred microseconds would otherwise make
    // scheduling noise a failure.
    EXPECT_LE(median_during, 20 * std::max<std::uint64_t>(median_before, 5'000));
    EXPECT_GT(pump->count<he::LaneMessage>(), 0U);
}

} // namespace
} // namespace kt_session::host::test
