// A whole session between two copies of the program's command side, each on its own X display,
// against the devserver: the host signs up and starts, the guest joins by code, the host admits
// it, the host's screen reaches the guest's window, the guest leaves and the host ends. What is
// checked at each step is the session view the interface receives, not a log line.

#include "../pair/screen.hpp"
#include "guest_window.hpp"
#include "kt_test_support/xvfb.hpp"
#include "peer.hpp"
#include "support/devserver.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace kt_session_test {
namespace {

using kt_test_support::XvfbServer;

const auto kind_is = [](const char* kind) {
    return [kind](const Value& v) { return is(v, {"kind"}, Value(kind)); };
};

std::string account(const std::string& email, const std::string& name) {
    return R"({"email":")" + email + R"(","password":"password 123","displayName":")" + name +
           R"("})";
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
        // A STUN address on this machine where nothing answers: the transports then use it rather
        // than their built-in public servers, and find each other by their own addresses.
        server.emplace(std::vector<std::string>{
            "--stun", "stun:127.0.0.1:" + std::to_string(kt_test::free_port())});
        ASSERT_TRUE(server->started()) << server->output();
        Display* d = XOpenDisplay(host_screen->name().c_str());
        ASSERT_NE(d, nullptr);
        kt_pair::draw_grid(d, 0, 0, 640, 480, 4);
        XCloseDisplay(d);
        // The host decides who comes in.
        std::ofstream(host_dir.path() + "/settings.json") << R"({"revision":3,"autoAccept":false})";
    }

    Peer start_peer(const XvfbServer& screen, const kt_test::TempDir& dir) {
        auto peer =
            Peer::start(KT_SESSION_PEER, server->base_url() + "/", dir.path(), screen.name());
        EXPECT_TRUE(peer) << (peer ? "" : peer.error());
        return std::move(*peer);
    }

    std::optional<XvfbServer> host_screen;
    std::optional<XvfbServer> guest_screen;
    std::optional<kt_test::DevServer> server;
    kt_test::TempDir host_dir;
    kt_test::TempDir guest_dir;
};

TEST_F(WholeSession, HostAdmitsAGuestByCodeThePictureFlowsAndBothEndClean) {
    Peer host = start_peer(*host_screen, host_dir);
    Peer guest = start_peer(*guest_screen, guest_dir);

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
    std::string typed = *code->as_string();
    typed.erase(3, 1);
    for (char& c : typed) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    ASSERT_TRUE(guest.call("guest_join", R"({"code":")" + typed + R"("})").ok);
    const auto waiting = guest.view_where([](const Value& v) {
        return is(v, {"kind"}, Value("guest")) && is(v, {"status"}, Value("waiting"));
    });
    ASSERT_TRUE(waiting) << (guest.view() ? text(*guest.view()) : "no view");
    EXPECT_EQ(*at(*waiting, {"code"}), *code);
    EXPECT_TRUE(is(*waiting, {"hostName"}, Value("Studio"))) << text(*waiting);

    // Host: the request shows with the guest's name; admitting it is what lets it in.
    const auto asked = host.view_where([](const Value& v) {
        const Value* rows = at(v, {"joinRequests"});
        return rows != nullptr && rows->as_array() != nullptr && !rows->as_array()->empty();
    });
    ASSERT_TRUE(asked);
    const Value& request = (*at(*asked, {"joinRequests"})->as_array())[0];
    EXPECT_TRUE(is(request, {"name"}, Value("Gina"))) << text(request);
    ASSERT_TRUE(host.call("host_accept", R"({"guest":)" + text(*request.find("guest")) + "}").ok);

    // Both sides see the guest connected, and the guest's figures show pictures arriving.
    const auto connected = guest.view_where(
        [](const Value& v) {
            const Value* fps = at(v, {"stats", "fps"});
            return is(v, {"status"}, Value("connected")) && fps != nullptr &&
                   fps->as_double() != nullptr && *fps->as_double() > 0;
        },
        40s);
    ASSERT_TRUE(connected) << (guest.view() ? text(*guest.view()) : "no view");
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
    EXPECT_TRUE(window_shows(*guest_screen, 4, 20s)) << "the host's screen in the guest's window";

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

} // namespace
} // namespace kt_session_test
