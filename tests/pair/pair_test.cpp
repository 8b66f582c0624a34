// The host engine in a process of its own, streaming a private Xvfb, and the guest engine in
// this one with its real stream windows on a second Xvfb: what the host's screen shows reaches
// the guest's window, per display, and across a link cut in network namespaces.

#include "kt_session/guest/session.hpp"
#include "kt_session/guest/system_services.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/event_pump.hpp"
#include "kt_test_support/hex.hpp"
#include "kt_test_support/netns.hpp"
#include "kt_test_support/pulse.hpp"
#include "kt_test_support/xvfb.hpp"
#include "screen.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <numbers>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kt_core::Duration;
using kt_test_support::ChildProcess;
using kt_test_support::from_hex;
using kt_test_support::to_hex;
using kt_test_support::XvfbServer;
namespace gs = kt_session::guest;
namespace ge = kt_session::guest::guest_event;

// The host program and what it said so far.
struct Host {
    ChildProcess child;
    std::vector<std::string> seen;

    std::optional<std::string> expect(std::string_view prefix, Duration limit = 20s) {
        for (auto it = seen.begin(); it != seen.end(); ++it) {
            if (it->starts_with(prefix)) {
                std::string line = *it;
                seen.erase(it);
                return line;
            }
        }
        const std::size_t before = seen.size();
        auto line =
            child.read_until([&](const std::string& l) { return l.starts_with(prefix); },
                             std::chrono::duration_cast<std::chrono::milliseconds>(limit), &seen);
        if (line && seen.size() > before) {
            seen.pop_back();
        }
        return line;
    }
};

// The guest's events as the shell's pump would collect them.
using GuestEvents = kt_test_support::EventPump<gs::GuestEvent>;

// The kinds of the link events in their order: "lost", "restored".
std::vector<std::string> link_history(GuestEvents& events) {
    std::vector<std::string> out;
    for (const auto& e : events.seen()) {
        if (std::holds_alternative<ge::LinkLost>(e)) {
            out.emplace_back("lost");
        } else if (std::holds_alternative<ge::LinkRestored>(e)) {
            out.emplace_back("restored");
        }
    }
    return out;
}

std::expected<Host, std::string> start_host(const XvfbServer& screen, bool lan,
                                            const kt_test_support::NetLab* lab = nullptr,
                                            const std::string& ns = {},
                                            std::vector<std::string> args = {},
                                            std::vector<std::string> env = {}) {
    kt_test_support::ChildOptions options;
    options.argv = {KT_PAIR_HOST, "Studio"};
    if (lan) {
        options.argv.emplace_back("--lan");
    }
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {"DISPLAY=" + screen.name()};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.grace = 5000ms;
    if (lab != nullptr) {
        options = lab->in_namespace(ns, std::move(options));
    }
    auto child = ChildProcess::spawn(std::move(options));
    if (!child) {
        return std::unexpected(child.error());
    }
    Host host{std::move(*child), {}};
    if (!host.expect("ready", 30s)) {
        return std::unexpected("the host program did not start");
    }
    return host;
}

gs::GuestConfig guest_config(bool lan) {
    gs::GuestConfig config;
    config.name = "Invitée";
    config.transport.loopback_only = !lan;
    config.transport.ipv6 = false;
    config.transport.stun_servers.clear();
    config.window.position = gs::WindowRect{0, 0, 640, 480};
    return config;
}

// A guest engine and its event pump; the engine goes first, which ends the pump.
struct Guest {
    std::optional<gs::GuestHandle> handle;
    std::optional<GuestEvents> events;

    explicit Guest(gs::GuestHandle h) : handle(std::move(h)) {
        events.emplace(handle->events(), 20s);
    }
    Guest(const Guest&) = delete;
    Guest& operator=(const Guest&) = delete;
    ~Guest() { leave(); }
    void leave() {
        handle.reset();
        events.reset();
    }
};

// Admits a guest on the host and answers with the guest engine on the real window services.
// `sound`: the guest plays the host's sound on this process's sound server.
std::expected<std::unique_ptr<Guest>, std::string> join(Host& host, gs::GuestConfig config,
                                                        bool sound = false) {
    host.child.write_line("guest");
    const auto offer = host.expect("offer ");
    if (!offer) {
        return std::unexpected("no offer from the host");
    }
    const auto space = offer->find(' ', 6);
    const std::string id = offer->substr(6, space - 6);
    gs::GuestServices services = gs::system_guest_services();
    if (!sound) {
        services.open_audio = nullptr;
    }
    auto started =
        gs::start_guest_session(std::move(config), from_hex(offer->substr(space + 1)), services);
    if (!started) {
        return std::unexpected(started.error());
    }
    host.child.write_line("answer " + id + " " + to_hex(started->answer));
    return std::make_unique<Guest>(std::move(started->handle));
}

// Waits until one of the guest's stream windows shows the grid of `phase`.
bool window_shows(const XvfbServer& screen, int phase, double aspect, Duration limit,
                  std::size_t windows = 1) {
    Display* display = XOpenDisplay(screen.name().c_str());
    if (display == nullptr) {
        return false;
    }
    const auto deadline = kt_core::Clock::now() + limit;
    bool shown = false;
    while (!shown && kt_core::Clock::now() < deadline) {
        std::vector<Window> found;
        kt_pair::stream_windows(display, DefaultRootWindow(display), found);
        for (const Window w : found) {
            shown = shown || (found.size() >= windows &&
                              kt_pair::phase_shown(display, w, aspect) == std::optional(phase));
        }
        if (!shown) {
            std::this_thread::sleep_for(100ms);
        }
    }
    XCloseDisplay(display);
    return shown;
}

struct PairTest : ::testing::Test {
    void SetUp() override {
        host_screen.emplace(640, 480);
        guest_screen.emplace(1280, 1024);
        if (!host_screen->running() || !guest_screen->running()) {
            GTEST_SKIP() << "no Xvfb (deps/test/pair.apt)";
        }
        host_display = XOpenDisplay(host_screen->name().c_str());
        ASSERT_NE(host_display, nullptr);
        setenv("DISPLAY", guest_screen->name().c_str(), 1);
    }
    void TearDown() override {
        if (host_display != nullptr) {
            XCloseDisplay(host_display);
        }
    }
    std::optional<XvfbServer> host_screen;
    std::optional<XvfbServer> guest_screen;
    Display* host_display = nullptr;
};

TEST_F(PairTest, TheGuestWindowShowsTheHostsScreenAsItChanges) {
    kt_pair::draw_grid(host_display, 0, 0, 640, 480, 0);
    auto host = start_host(*host_screen, false);
    ASSERT_TRUE(host) << host.error();
    auto guest = join(*host, guest_config(false));
    ASSERT_TRUE(guest) << guest.error();
    GuestEvents& events = *(*guest)->events;
    ASSERT_TRUE(host->expect("hello ")) << "the host did not accept the guest's hello";
    ASSERT_TRUE(
        events.wait_for<ge::Welcome>([](const ge::Welcome& w) { return w.host_name == "Studio"; }));
    EXPECT_TRUE(window_shows(*guest_screen, 0, 640.0 / 480, 60s)) << "the first picture";
    // A later drawing replaces it: the window follows the host's screen, not a still.
    kt_pair::draw_grid(host_display, 0, 0, 640, 480, 3);
    EXPECT_TRUE(window_shows(*guest_screen, 3, 640.0 / 480, 60s)) << "the changed picture";
    EXPECT_TRUE(events.wait_for<ge::Stats>(
        [](const ge::Stats& s) { return s.stats.decoded_frames > 0; }, 5s));
    (*guest)->handle.reset();
    EXPECT_TRUE(host->expect("removed ", 20s)) << "the guest's leave did not reach the host";
    // The engine has sent its end by now, but the pump's thread may not have taken it yet.
    EXPECT_TRUE(events.wait_for<ge::Ended>([](const ge::Ended&) { return true; }, 30s));
    EXPECT_EQ(events.count<ge::Ended>(), 1U);
}

TEST_F(PairTest, PerDisplayModeOpensAWindowForEachHostDisplay) {
    // A wider host screen split into two monitors, each with its own grid.
    XCloseDisplay(host_display);
    host_display = nullptr;
    host_screen.emplace(1280, 480);
    ASSERT_TRUE(host_screen->running());
    host_display = XOpenDisplay(host_screen->name().c_str());
    ASSERT_NE(host_display, nullptr);
    if (!kt_pair::split_into_two_monitors(host_display, 640, 480)) {
        GTEST_SKIP() << "this Xvfb cannot define monitors";
    }
    kt_pair::draw_grid(host_display, 0, 0, 640, 480, 1);
    kt_pair::draw_grid(host_display, 640, 0, 640, 480, 5);
    auto host = start_host(*host_screen, false);
    ASSERT_TRUE(host) << host.error();
    EXPECT_TRUE(host->expect("displays 2")) << "the host did not list two displays";
    auto config = guest_config(false);
    config.per_display_windows = true;
    auto guest = join(*host, std::move(config));
    ASSERT_TRUE(guest) << guest.error();
    GuestEvents& events = *(*guest)->events;
    ASSERT_TRUE(events.wait_for<ge::DisplayList>(
        [](const ge::DisplayList& d) { return d.displays.size() == 2; }));
    EXPECT_TRUE(window_shows(*guest_screen, 1, 640.0 / 480, 30s, 2)) << "the first display";
    EXPECT_TRUE(window_shows(*guest_screen, 5, 640.0 / 480, 30s, 2)) << "the second display";
}

TEST_F(PairTest, ALinkCutIsLostThenRestoredAndThePictureResumes) {
    auto lab = kt_test_support::two_hosts(1);
    if (!lab) {
        GTEST_SKIP() << "no network namespaces here: " << lab.error();
    }
    kt_pair::draw_grid(host_display, 0, 0, 640, 480, 2);
    auto host = start_host(*host_screen, true, &lab->lab, lab->a);
    ASSERT_TRUE(host) << host.error();
    // The guest's threads start inside its namespace, and so stay there.
    std::expected<std::unique_ptr<Guest>, std::string> guest = std::unexpected("not started");
    ASSERT_TRUE(lab->lab.run_in(lab->b, [&] { guest = join(*host, guest_config(true)); }));
    ASSERT_TRUE(guest) << guest.error();
    GuestEvents& events = *(*guest)->events;
    ASSERT_TRUE(window_shows(*guest_screen, 2, 640.0 / 480, 60s)) << "before the cut";

    ASSERT_TRUE(lab->lab.set_silent(lab->links[0], true));
    EXPECT_TRUE(events.wait_for<ge::LinkLost>([](const ge::LinkLost&) { return true; }, 30s));
    const auto lost = host->expect("lost ", 30s);
    ASSERT_TRUE(lost) << "the host did not see the loss";
    // What the host shows while the link is down can only reach the guest by a new keyframe.
    kt_pair::draw_grid(host_display, 0, 0, 640, 480, 6);
    ASSERT_TRUE(lab->lab.set_silent(lab->links[0], false));
    // Session control's part: the host offers a new connection, the running guest takes it.
    host->child.write_line("rejoin " + lost->substr(5));
    const auto offer = host->expect("offer ");
    ASSERT_TRUE(offer) << "no re-join offer";
    const auto space = offer->find(' ', 6);
    std::expected<gs::RejoinAnswer, std::string> rejoined = std::unexpected("not started");
    ASSERT_TRUE(lab->lab.run_in(lab->b, [&] {
        rejoined = gs::accept_rejoin_offer((*guest)->handle->transport(),
                                           from_hex(offer->substr(space + 1)));
    }));
    ASSERT_TRUE(rejoined) << rejoined.error();
    host->child.write_line("answer " + lost->substr(5) + " " + to_hex(rejoined->answer));
    (*guest)->handle->rejoin(std::move(rejoined->link));
    EXPECT_TRUE(
        events.wait_for<ge::LinkRestored>([](const ge::LinkRestored&) { return true; }, 30s));
    EXPECT_TRUE(window_shows(*guest_screen, 6, 640.0 / 480, 60s)) << "after the cut";
    // Each loss is told once and each return once. The old connection may come back by itself
    // before the host replaces it, which then ends it: a second pair, never two in a row.
    const auto history = link_history(events);
    ASSERT_GE(history.size(), 2U);
    EXPECT_EQ(history.size() % 2, 0U);
    for (std::size_t i = 0; i < history.size(); ++i) {
        EXPECT_EQ(history[i], i % 2 == 0 ? "lost" : "restored") << "event " << i;
    }
    EXPECT_EQ(events.count<ge::Ended>(), 0U);
}

} // namespace

namespace {

// What the guest's sink played: its loudest half second, by level, and its pitch from the median
// spacing of rising zero crossings (a playout gap on a busy machine then shifts nothing).
struct Heard {
    double rms = 0;
    double hz = 0;
};

Heard loudest_half_second(const std::string& raw_s16_mono) {
    std::ifstream in(raw_s16_mono, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    constexpr std::size_t kHalf = 24000;
    Heard best;
    std::size_t best_at = 0;
    for (std::size_t at = 0; at + kHalf <= pcm.size(); at += kHalf / 4) {
        double energy = 0;
        for (std::size_t i = at; i < at + kHalf; ++i) {
            const double x = pcm[i] / 32768.0;
            energy += x * x;
        }
        const double rms = std::sqrt(energy / kHalf);
        if (rms > best.rms) {
            best.rms = rms;
            best_at = at;
        }
    }
    std::vector<std::size_t> spacing;
    std::optional<std::size_t> last;
    for (std::size_t i = best_at + 1; i < best_at + kHalf && i < pcm.size(); ++i) {
        if (pcm[i - 1] < 0 && pcm[i] >= 0) {
            if (last) {
                spacing.push_back(i - *last);
            }
            last = i;
        }
    }
    if (!spacing.empty()) {
        std::nth_element(spacing.begin(), spacing.begin() + spacing.size() / 2, spacing.end());
        best.hz = 48000.0 / static_cast<double>(spacing[spacing.size() / 2]);
    }
    return best;
}

// A tone played on the host's sound server by a process standing in for the DAW reaches the
// guest's sink: the host captures the process, encodes it and the guest decodes and plays it.
TEST_F(PairTest, TheHostsToneIsHeardOnTheGuestsOutput) {
    kt_test_support::PulseServer host_pulse({"kt_host_null", "Host-Null", 48000});
    kt_test_support::PulseServer guest_pulse;
    if (!host_pulse.running() || !guest_pulse.running()) {
        GTEST_SKIP() << "no PulseAudio: " << host_pulse.error() << guest_pulse.error();
    }
    const std::string tone = "/tmp/kt-pair-tone-" + std::to_string(getpid()) + ".raw";
    {
        std::ofstream out(tone, std::ios::binary);
        for (std::size_t i = 0; i < 30 * 48000; ++i) {
            const auto x = static_cast<float>(
                0.3 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000));
            const float frame[2] = {x, x};
            out.write(reinterpret_cast<const char*>(frame), sizeof(frame));
        }
    }
    kt_test_support::ChildOptions play;
    play.argv = {"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2", tone};
    play.env = host_pulse.child_env();
    play.pipe_stdin = false;
    play.pipe_stdout = false;
    play.discard_output = true;
    auto player = ChildProcess::spawn(play);
    ASSERT_TRUE(player) << player.error();

    auto host = start_host(*host_screen, false, nullptr, {},
                           {"--daw-pid", std::to_string(player->pid())}, host_pulse.child_env());
    ASSERT_TRUE(host) << host.error();
    guest_pulse.use_in_this_process();
    auto guest = join(*host, guest_config(false), true);
    ASSERT_TRUE(guest) << guest.error();
    ASSERT_TRUE(host->expect("hello ")) << "the host did not accept the guest's hello";
    // The capture falls back to the process 1.5 s after it finds no plug-in; then the guest's
    // playout fills.
    std::this_thread::sleep_for(4s);

    const std::string recorded = "/tmp/kt-pair-heard-" + std::to_string(getpid()) + ".raw";
    kt_test_support::ChildOptions rec;
    rec.argv = {"parec",          "-d",           guest_pulse.monitor(), "--raw",
                "--format=s16le", "--rate=48000", "--channels=1"};
    rec.env = guest_pulse.child_env();
    rec.pipe_stdin = false;
    rec.pipe_stdout = false;
    rec.stdout_file = recorded;
    {
        auto recorder = ChildProcess::spawn(rec);
        ASSERT_TRUE(recorder) << recorder.error();
        std::this_thread::sleep_for(3s);
    }
    const Heard heard = loudest_half_second(recorded);
    EXPECT_GT(heard.rms, 0.05) << "the guest's sink stayed quiet";
    EXPECT_NEAR(heard.hz, 440.0, 10.0); // one sample of spacing is 4 Hz at 440
    (*guest)->handle.reset();
    std::remove(tone.c_str());
    std::remove(recorded.c_str());
}

} // namespace
