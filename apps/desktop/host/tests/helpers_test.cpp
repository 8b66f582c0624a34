/*
 * Runs the session helpers as plain conversions from an input to an expected value: a typed or
 * pasted join link to a code, an end reason to a notice, an ICE server list to a transport
 * configuration, and a MIDI port setting to an optional choice. Most tests walk a table of cases
 * and name the failing input. The transport test also changes the process environment, so it must
 * set and clear its variable around each conversion.
 */
#include "kt_desktop/host/helpers.hpp"
#include "kt_desktop/settings/record.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace kt_desktop::host {
namespace {

TEST(SessionHelpers, JoinLinksBecomeCodes) {
    // Six characters left after cleaning get a hyphen in the middle ("a.b.c/1-2-3" gives ABC-123);
    // four or seven get none, and a typed hyphen is dropped (AB12, ABC1234). The link prefix is
    // removed in lower case, even when doubled. In capitals it counts as ordinary text, so its
    // letters stay in the code.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  kestrune://join/abc-123 ", "ABC-123"},
        {"kestrune://join/kestrune://join/abc123", "ABC-123"},
        {"\u00A0\u3000kestrune://join/abc123", "ABC-123"}, // wide white space before the link
        {"abc 123", "ABC-123"},
        {"a.b.c/1-2-3", "ABC-123"},
        {"ab-12", "AB12"},
        {"abc-1234", "ABC1234"},
        {"KESTRUNE://JOIN/ABC123", "KESTRUNEJOINABC123"},
        {"\u00E9abc123", "ABC-123"},
        {"", ""},
        {"kestrune://join/", ""},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(parse_join_link(in), want) << in;
    }
}

TEST(SessionHelpers, EndReasonsBecomeNotices) {
    struct Case {
        std::string_view reason;
        std::string_view key; // empty: a plain notice holding the reason
        std::string_view text;
    };
    // Matching is case-sensitive: "left..." is a known reason, while "Left" passes through as
    // plain text.
    const Case cases[] = {
        {"Vous avez quitté la session.", "backend.end.left", "You left the session."},
        {"left...", "backend.end.left", "You left the session."},
        {"Left", "", "Left"},
        {"banned", "backend.end.banned", "The host removed you from this session."},
        {"removed by host", "backend.end.removed", "The host removed you from the session."},
        {"session ended", "backend.end.hostEnded", "The host ended the session."},
        {"transport closed", "backend.end.linkLost", "Connection to the host lost."},
        {"reconnect timeout", "backend.end.reconnectTimeout",
         "Connection lost: the host has been unreachable for 30 s. Check your network, then join "
         "the session again."},
        {"connect failed:", "", "connect failed:"},
        {".", "", "."},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const session::Notice n = end_reason_notice(c.reason);
        EXPECT_EQ(n.text(), c.text);
        if (c.key.empty()) {
            EXPECT_NE(n.as_plain(), nullptr);
        } else {
            // The assertion has to stop the test here, since the next lines read through this
            // pointer.
            ASSERT_NE(n.as_keyed(), nullptr);
            EXPECT_EQ(n.as_keyed()->key, c.key);
            EXPECT_TRUE(n.as_keyed()->params.empty());
        }
    }
}

TEST(SessionHelpers, ConnectFailureKeepsItsDetail) {
    // The detail follows the prefix "connect failed: " with its space; without that space, the
    // table above expects a plain notice.
    for (const std::string_view detail : {"timeout", ""}) {
        const session::Notice n =
            end_reason_notice(std::string("connect failed: ") + std::string(detail));
        ASSERT_NE(n.as_keyed(), nullptr);
        EXPECT_EQ(n.as_keyed()->key, "backend.end.connectFailed");
        EXPECT_EQ(n.text(), "Could not connect: " + std::string(detail));
        EXPECT_EQ(n.as_keyed()->params.at("error"), detail);
    }
}

TEST(SessionHelpers, TransportFollowsTheIceListAndTheLoopbackVariable) {
    ::unsetenv("KT_LOOPBACK");
    const kt_transport::TransportConfig bare = transport_config_from_ice({});
    // Comparing with a default-constructed configuration keeps the test valid when the default
    // STUN servers change.
    const kt_transport::TransportConfig defaults;
    EXPECT_EQ(bare.stun_servers, defaults.stun_servers);
    EXPECT_FALSE(bare.relay.has_value());
    EXPECT_FALSE(bare.loopback);

    ::setenv("KT_LOOPBACK", "", 1);
    api::IceServers ice;
    ice.stun = {"127.0.0.1:3478"};
    ice.turn = api::TurnServer{"127.0.0.1:3478", "u", "p", 60, {"turn:127.0.0.1:3478"}};
    // The variable is read during this call, so it can be removed right after; left set, it would
    // reach later tests in the same process.
    const kt_transport::TransportConfig c = transport_config_from_ice(ice);
    ::unsetenv("KT_LOOPBACK");
    EXPECT_EQ(c.stun_servers, ice.stun);
    EXPECT_TRUE(c.relay.has_value());
    EXPECT_TRUE(c.loopback);
}

TEST(SessionHelpers, MidiPortSettingIsAKeywordOnlyInExactLowerCase) {
    // A present value is a choice and nullopt is none: "auto" leaves the choice open, "off" is a
    // choice of its own, and other spellings such as "Off" are kept as port names.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", std::nullopt}, {"auto", std::nullopt}, {"off", ""},
        {"Off", "Off"},     {"AUTO", "AUTO"},       {"Launchkey", "Launchkey"},
    };
    for (const auto& [setting, want] : cases) {
        settings::Settings s = settings::Settings::defaults();
        s.midi_port = setting;
        EXPECT_EQ(port_setting_choice(s), want) << setting;
    }
}

} // namespace
} // namespace kt_desktop::host
