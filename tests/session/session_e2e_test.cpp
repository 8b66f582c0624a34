// Whole sessions between two copies of the program's command side, each on its own X display,
// against the devserver: the host signs up and starts, the guest joins by code, the host admits
// it, the host's screen reaches the guest's window and its sound the guest's speakers, the guest
// leaves and the host ends; then the same through a TURN relay, ended by the host's program
// quitting. What is checked at each step is the session view the interface receives, not a log
// line.

#include "../pair/screen.hpp"
#include "coturn.hpp"
#include "guest_window.hpp"
#include "kt_test_support/pulse.hpp"
#include "kt_test_support/xvfb.hpp"
#include "peer.hpp"
#include "support/devserver.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kt_session_test {
namespace {

using kt_test_support::XvfbServer;

const auto kind_is = [](const char* kind) {
    return [kind](const Value& v) { return is(v, {"kind"}, Value(kind)); };
};

// The host's view lists someone asking to join.
bool asks_to_join(const Value& v) {
    const Value* rows = at(v, {"joinRequests"});
    return rows != nullptr && rows->as_array() != nullptr && !rows->as_array()->empty();
}

// The guest's view: connected, and its figures show pictures arriving.
bool connected_with_pictures(const Value& v) {
    const Value* fps = at(v, {"stats", "fps"});
    return is(v, {"status"}, Value("connected")) && fps != nullptr && fps->as_double() != nullptr &&
           *fps->as_double() > 0;
}

// A code as a user would type it: lower case and without the hyphen.
std::string as_typed(const Value& code) {
    std::string typed = *code.as_string();
    typed.erase(3, 1);
    for (char& c : typed) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return typed;
}

std::string account(const std::string& email, const std::string& name) {
    return R"({"email":")" + email + R"(","password":"password 123","displayName":")" + name +
           R"("})";
}

// The host's sound as the guest's speakers play it: any quarter second of the recording that is
// loud enough and whose typical spacing of rising zero crossings gives the tone's pitch. Where in
// the recording it is does not matter, and the typical spacing is not moved by the gaps that a
// busy machine's playout may leave.
bool tone_heard(const std::string& recording, double hz) {
    std::ifstream in(recording, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    constexpr double kRate = 48000;
    constexpr std::size_t kWindow = 12000;
    // Interleaved stereo: the left channel is enough.
    const std::size_t frames = samples.size() / 2;
    const auto left = [&](std::size_t i) { return samples[2 * i]; };
    for (std::size_t start = 1; start + kWindow <= frames; start += kWindow / 2) {
        double power = 0;
        std::vector<std::size_t> gaps;
        std::optional<std::size_t> last_rise;
        for (std::size_t i = start; i < start + kWindow; ++i) {
            power += static_cast<double>(left(i)) * left(i);
            if (left(i - 1) < 0 && left(i) >= 0) {
                if (last_rise) {
                    gaps.push_back(i - *last_rise);
                }
                last_rise = i;
            }
        }
        if (gaps.empty() || std::sqrt(power / kWindow) < 0.05) {
            continue;
        }
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        const double pitch = kRate / static_cast<double>(gaps[gaps.size() / 2]);
        if (std::abs(pitch - hz) < 10) { // one sample of spacing is about 4 Hz at 440 Hz
            return true;
        }
    }
    return false;
}

class WholeSession : public ::testing::Test {
protected:
    void SetUp() override {
        host_screen.emplace(640, 480);
        // The stream window opens at 1600x900; it must fit for its picture to be read.
        guest_screen.emplace(1920, 1080);
        if (!host_screen->running() || !guest_screen->running()) {
            GTEST_SKIP() << "no Xvfb (deps/test/session.apt)";
        }
        Display* d = XOpenDisplay(host_screen->name().c_str());
        ASSERT_NE(d, nullptr);
        kt_pair::draw_grid(d, 0, 0, 640, 480, 4);
        XCloseDisplay(d);
    }

    void start_server(std::vector<std::string> args) {
        server.emplace(std::move(args));
        ASSERT_TRUE(server->started()) << server->output();
    }

    // A STUN address on this machine where nothing answers: the transports then use it rather
    // than their built-in public servers, and find each other by their own addresses.
    static std::vector<std::string> silent_stun() {
        return {"--stun", "stun:127.0.0.1:" + std::to_string(kt_test::free_port())};
    }

    // The host decides who comes in; `more` adds settings to both sides. The host shares its
    // whole screen: the stand-in DAW has no window, so DAW-only (the default) would show guests
    // nothing but the mask.
    void write_settings(const std::string& more = "") {
        std::ofstream(host_dir.path() + "/settings.json")
            << R"({"revision":3,"autoAccept":false,"dawOnly":false)" << more << "}";
        if (!more.empty()) {
            std::ofstream(guest_dir.path() + "/settings.json") << R"({"revision":3)" << more << "}";
        }
    }

    Peer start_peer(const XvfbServer& screen, const kt_test::TempDir& dir,
                    const std::vector<std::string>& env = {}) {
        auto peer =
            Peer::start(KT_SESSION_PEER, server->base_url() + "/", dir.path(), screen.name(), env);
        if (!peer) {
            // Fails the test; there is no peer to hand back.
            throw std::runtime_error(peer.error());
        }
        return std::move(*peer);
    }

    // Both sign up; the host goes live, the guest joins by the code as a user would type it and
    // is admitted; both views then show the guest connected with pictures arriving. The guest's
    // id in the session is left in `pid`.
    void bring_up(Peer& host, Peer& guest, std::string& pid) {
        ASSERT_TRUE(host.call("register", account("studio@example.test", "Studio")).ok);
        ASSERT_TRUE(guest.call("register", account("gina@example.test", "Gina")).ok);
        ASSERT_TRUE(host.call("host_start").ok);
        const auto live = host.view_where([](const Value& v) {
            return is(v, {"kind"}, Value("host")) && is(v, {"status"}, Value("live"));
        });
        ASSERT_TRUE(live) << (host.view() ? text(*host.view()) : "no view");
        const Value* code = at(*live, {"code"});
        ASSERT_TRUE(code != nullptr && code->is_string()) << text(*live);
        ASSERT_TRUE(guest.call("guest_join", R"({"code":")" + as_typed(*code) + R"("})").ok);
        const auto asked = host.view_where(asks_to_join);
        ASSERT_TRUE(asked) << text(*host.view());
        const Value& request = (*at(*asked, {"joinRequests"})->as_array())[0];
        ASSERT_TRUE(
            host.call("host_accept", R"({"guest":)" + text(*request.find("guest")) + "}").ok);
        const auto connected = guest.view_where(connected_with_pictures, 60s);
        ASSERT_TRUE(connected) << (guest.view() ? text(*guest.view()) : "no view");
        const Value* me = at(*connected, {"me"});
        ASSERT_TRUE(me != nullptr && me->as_uint() != nullptr) << text(*connected);
        pid = text(*me);
    }

    std::optional<XvfbServer> host_screen;
    std::optional<XvfbServer> guest_screen;
    std::optional<kt_test::DevServer> server;
    kt_test::TempDir host_dir;
    kt_test::TempDir guest_dir;
};

TEST_F(WholeSession, HostAdmitsAGuestByCodeThePictureFlowsAndBothEndClean) {
    ASSERT_NO_FATAL_FAILURE(start_server(silent_stun()));
    write_settings();
    // Each program on a sound server of its own: the host's plays a tone from a process named as
    // a DAW is (the host captures the DAW's sound when no plug-in sends it), the guest's has the
    // speakers the test records.
    kt_test_support::PulseServer host_pulse({"kt_host_null", "Host-Null", 48000});
    kt_test_support::PulseServer guest_pulse;
    if (!host_pulse.running() || !guest_pulse.running()) {
        GTEST_SKIP() << "no PulseAudio: " << host_pulse.error() << guest_pulse.error();
    }
    const auto pulse_env = [](const kt_test_support::PulseServer& p) {
        return std::vector<std::string>{"PULSE_SERVER=" + p.server()};
    };
    // Longer than the test may take (its time limit): whenever the guest starts hearing, on a
    // machine however busy, the tone is playing. Mono 16-bit at 24 kHz keeps the file small.
    const std::string tone = host_dir.path() + "/tone.raw";
    {
        std::vector<std::int16_t> samples(240 * 24000);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<std::int16_t>(
                9830 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 24000));
        }
        std::ofstream(tone, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()),
                   static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
    }
    const std::string daw = host_dir.path() + "/bitwig-studio-tone";
    std::filesystem::create_symlink("/usr/bin/paplay", daw);
    kt_test_support::ChildOptions play;
    play.argv = {daw, "--raw", "--format=s16le", "--rate=24000", "--channels=1", tone};
    play.env = host_pulse.child_env();
    play.pipe_stdin = false;
    play.pipe_stdout = false;
    play.discard_output = true;
    auto player = kt_test_support::ChildProcess::spawn(play);
    ASSERT_TRUE(player) << player.error();

    Peer host = start_peer(*host_screen, host_dir, pulse_env(host_pulse));
    Peer guest = start_peer(*guest_screen, guest_dir, pulse_env(guest_pulse));

    // Nobody signed in: neither may start anything.
    EXPECT_EQ(text(host.call("host_start").value),
              R"({"code":"unauthorized","message":"Connectez-vous d'abord."})");
    ASSERT_TRUE(host.call("register", account("studio@example.test", "Studio")).ok);
    ASSERT_TRUE(guest.call("register", account("gina@example.test", "Gina")).ok);

    // What each program runs before any session, to compare with what it runs after.
    for (Peer* p : {&host, &guest}) {
        ASSERT_TRUE(p->ask("baseline", "baseline"));
    }

    // Host: a code from the server, then live once signalling and the engine are up.
    ASSERT_TRUE(host.call("host_start").ok);
    const auto live = host.view_where([](const Value& v) {
        return is(v, {"kind"}, Value("host")) && is(v, {"status"}, Value("live"));
    });
    ASSERT_TRUE(live) << (host.view() ? text(*host.view()) : "no view");
    const Value* code = at(*live, {"code"});
    ASSERT_TRUE(code != nullptr && code->is_string()) << text(*live);
    EXPECT_EQ(code->as_string()->size(), 7U);
    EXPECT_EQ(text(host.call("host_start").value),
              R"({"code":"busy","message":"Une session est déjà en cours."})");

    // Guest: joins by the code as a user would type it, lower case and without the hyphen.
    ASSERT_TRUE(guest.call("guest_join", R"({"code":")" + as_typed(*code) + R"("})").ok);
    const auto waiting = guest.view_where([](const Value& v) {
        return is(v, {"kind"}, Value("guest")) && is(v, {"status"}, Value("waiting"));
    });
    ASSERT_TRUE(waiting) << (guest.view() ? text(*guest.view()) : "no view");
    EXPECT_EQ(*at(*waiting, {"code"}), *code);
    EXPECT_TRUE(is(*waiting, {"hostName"}, Value("Studio"))) << text(*waiting);

    // Host: the request shows with the guest's name; admitting it is what lets it in.
    const auto asked = host.view_where(asks_to_join);
    ASSERT_TRUE(asked);
    const Value& request = (*at(*asked, {"joinRequests"})->as_array())[0];
    EXPECT_TRUE(is(request, {"name"}, Value("Gina"))) << text(request);
    ASSERT_TRUE(host.call("host_accept", R"({"guest":)" + text(*request.find("guest")) + "}").ok);

    // Both sides see the guest connected, and the guest's figures show pictures arriving.
    const auto connected = guest.view_where(connected_with_pictures, 60s);
    ASSERT_TRUE(connected) << (guest.view() ? text(*guest.view()) : "no view");
    // From now on the guest's speakers are recorded; the tone is looked for further on.
    const std::string recording = guest_dir.path() + "/heard.raw";
    auto recorder = guest_pulse.record_monitor(recording, 48000, 50);
    ASSERT_TRUE(recorder) << recorder.error();
    EXPECT_TRUE(is(*connected, {"endedReason"}, Value())) << text(*connected);
    const Value* me = at(*connected, {"me"});
    ASSERT_TRUE(me != nullptr && me->as_uint() != nullptr) << text(*connected);
    // The host's row of the guest: connected, with the figures the guest reports.
    const auto admitted = host.view_where([&](const Value& v) {
        const Value* guests = at(v, {"guests"});
        if (guests == nullptr || guests->as_array() == nullptr || guests->as_array()->size() != 1) {
            return false;
        }
        const Value& g = (*guests->as_array())[0];
        const Value* fps = at(g, {"stats", "fps"});
        return is(g, {"connected"}, Value(true)) && fps != nullptr && fps->as_double() != nullptr &&
               *fps->as_double() > 0;
    });
    ASSERT_TRUE(admitted) << text(*host.view());
    const Value& row = (*at(*admitted, {"guests"})->as_array())[0];
    EXPECT_TRUE(is(row, {"name"}, Value("Gina"))) << text(row);
    EXPECT_TRUE(is(row, {"pid"}, *me)) << text(row);
    EXPECT_TRUE(at(*admitted, {"joinRequests"})->as_array()->empty());
    EXPECT_TRUE(window_shows(*guest_screen, 4, 60s)) << "the host's screen in the guest's window";

    // The DAW's sound: the host shows where it takes it from, and the guest's speakers play it.
    EXPECT_TRUE(host.view_where([](const Value& v) {
        return is(v, {"audio", "source"}, Value("loopback"));
    })) << text(*host.view());
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool heard = tone_heard(recording, 440.0);
    while (!heard && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(500ms);
        heard = tone_heard(recording, 440.0);
    }
    EXPECT_TRUE(heard) << "the host's tone never reached the guest's speakers";
    recorder->signal(SIGTERM);

    // The host's decision reaches the real engine and, through it, the guest's view.
    const std::string pid = text(*me);
    ASSERT_TRUE(
        host.call(
                "host_set_permissions",
                R"({"pid":)" + pid +
                    R"(,"permissions":{"control":true,"files":false,"midi":true,"download":false}})")
            .ok);
    EXPECT_TRUE(guest.view_where([](const Value& v) {
        return is(v, {"canSendFiles"}, Value(false)) && is(v, {"canSendMidi"}, Value(true));
    })) << text(*guest.view());
    EXPECT_TRUE(host.view_where([](const Value& v) {
        const Value* guests = at(v, {"guests"});
        return guests != nullptr && guests->as_array() != nullptr && !guests->as_array()->empty() &&
               is((*guests->as_array())[0], {"permissions", "files"}, Value(false));
    })) << text(*host.view());

    // The guest leaves: its view ends as "left", the host's list empties.
    ASSERT_TRUE(guest.call("guest_leave").ok);
    const auto left = guest.view_where([](const Value& v) {
        return is(v, {"status"}, Value("ended")) &&
               is(v, {"endedReason", "key"}, Value("backend.end.left"));
    });
    EXPECT_TRUE(left) << text(*guest.view());
    const auto alone = host.view_where([](const Value& v) {
        const Value* guests = at(v, {"guests"});
        return guests != nullptr && guests->as_array() != nullptr && guests->as_array()->empty();
    });
    EXPECT_TRUE(alone) << text(*host.view());

    // A window that lost track of its view asks for it again and gets it whole; leaving the
    // ended session's screen brings the idle view.
    const std::size_t fulls = guest.fulls();
    ASSERT_TRUE(guest.call("session_resync").ok);
    EXPECT_TRUE(guest.view_where([&](const Value&) { return guest.fulls() > fulls; }))
        << "no whole view after a resync";
    EXPECT_TRUE(is(*guest.view(), {"status"}, Value("ended"))) << text(*guest.view());
    ASSERT_TRUE(guest.call("dismiss_session").ok);
    EXPECT_TRUE(guest.view_where(kind_is("idle"))) << text(*guest.view());

    // The host ends: its view goes back to idle and no host session is left to stop.
    ASSERT_TRUE(host.call("host_stop").ok);
    EXPECT_TRUE(host.view_where(kind_is("idle"))) << text(*host.view());
    EXPECT_EQ(text(host.call("host_stop").value),
              R"({"code":"no_session","message":"Aucune session hôte."})");
    EXPECT_EQ(host.patch_gaps(), 0U);
    EXPECT_EQ(guest.patch_gaps(), 0U);

    // Nothing of either session is left running: threads and descriptors back to the start.
    for (Peer* p : {&host, &guest}) {
        EXPECT_EQ(p->ask("settle", "settled", 20s).value_or("no answer"), "settled");
    }

    // Both programs end on their own once their input closes.
    for (Peer* p : {&host, &guest}) {
        p->child().close_stdin();
        auto status = p->child().wait(10s);
        ASSERT_TRUE(status) << "a peer did not end";
        EXPECT_TRUE(status->success());
    }
}

// The same session when the settings force the relay: coturn relays every packet with the
// credentials the server hands out, and both views say so. The host's program then quits with the
// session running: it ends the session itself, within its bound, and the guest sees it end.
TEST_F(WholeSession, ForcedThroughTheRelayAndEndedByTheHostQuitting) {
    std::random_device rd;
    const std::string secret = std::to_string(rd()) + std::to_string(rd());
    kt_transport::testing::Coturn coturn(kt_transport::testing::CoturnOptions{
        .extra_lines = {"use-auth-secret", "static-auth-secret=" + secret}});
    if (!coturn.running()) {
        GTEST_SKIP() << "coturn could not be started here";
    }
    const std::string secret_file = host_dir.path() + "/turn-secret";
    std::ofstream(secret_file) << secret << "\n";
    ::chmod(secret_file.c_str(), 0600);
    std::vector<std::string> args = silent_stun();
    args.insert(args.end(), {"--turn-secret-file", secret_file, "--turn-url",
                             "turn:" + coturn.udp_server() + "?transport=udp"});
    ASSERT_NO_FATAL_FAILURE(start_server(args));
    write_settings(R"(,"forceRelay":true)");
    // The relay is reached on loopback, which the transports offer only when told to.
    Peer host = start_peer(*host_screen, host_dir, {"KT_LOOPBACK=1"});
    Peer guest = start_peer(*guest_screen, guest_dir, {"KT_LOOPBACK=1"});

    std::string pid;
    ASSERT_NO_FATAL_FAILURE(bring_up(host, guest, pid));
    EXPECT_TRUE(guest.view_where([](const Value& v) {
        return is(v, {"stats", "relayed"}, Value(true));
    })) << text(*guest.view());
    EXPECT_TRUE(host.view_where([](const Value& v) {
        const Value* guests = at(v, {"guests"});
        return guests != nullptr && guests->as_array() != nullptr &&
               guests->as_array()->size() == 1 &&
               is((*guests->as_array())[0], {"relayed"}, Value(true));
    })) << text(*host.view());
    EXPECT_TRUE(window_shows(*guest_screen, 4, 60s)) << "the host's screen through the relay";

    // Quitting: the program's input closes as its last window would. It ends the session and
    // has nothing left running when it returns.
    host.child().close_stdin();
    const auto exited = host.expect("exit ", 30s);
    ASSERT_TRUE(exited) << "the host's program did not return with a session running";
    EXPECT_EQ(*exited, "exit 0") << "a session task was left running";
    auto status = host.child().wait(30s);
    ASSERT_TRUE(status) << "the host's program did not end";
    EXPECT_TRUE(status->success());
    const auto ended =
        guest.view_where([](const Value& v) { return is(v, {"status"}, Value("ended")); }, 60s);
    EXPECT_TRUE(ended) << text(*guest.view());

    guest.child().close_stdin();
    auto guest_status = guest.child().wait(30s);
    ASSERT_TRUE(guest_status) << "the guest's program did not end";
    EXPECT_TRUE(guest_status->success());
}

} // namespace
} // namespace kt_session_test
