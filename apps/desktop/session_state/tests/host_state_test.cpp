#include "kt_desktop/session_state/session_state.hpp"
#include "kt_desktop/settings/record.hpp"

#include <gtest/gtest.h>

namespace kt_desktop::session {
namespace {

TEST(HostState, FreshRecordIsStartingWithoutCodeAndTakesTheSettings) {
    settings::Settings s = settings::Settings::defaults();
    s.quality = "eco";
    s.ask_control = true;
    s.display_index = 2;
    s.inbox_dir = "/srv/inbox";
    const HostSessionState h = HostSessionState::starting(s);
    EXPECT_FALSE(h.code.has_value());
    EXPECT_EQ(h.status, HostStatus::starting);
    EXPECT_TRUE(h.daw_visible);
    EXPECT_EQ(h.quality, "eco");
    EXPECT_TRUE(h.ask_control);
    EXPECT_EQ(h.default_display, 2u);
    EXPECT_EQ(h.inbox, "/srv/inbox");
}

TEST(HostState, ListsKeepTheirNewestEntries) {
    HostSessionState h;
    h.push_notice("one");
    ASSERT_EQ(h.notices.size(), 1u);
    for (int i = 2; i <= 6; ++i) {
        h.push_notice(Notice::keyed("backend.notice.full", "n" + std::to_string(i)));
    }
    ASSERT_EQ(h.notices.size(), 5u);
    EXPECT_EQ(h.notices.front().text(), "n2");
    EXPECT_EQ(h.notices.back().text(), "n6");

    for (int i = 1; i <= 31; ++i) {
        h.push_file({"f" + std::to_string(i), "ana", {}, "stored", {}, {}, 0});
    }
    ASSERT_EQ(h.files.size(), 30u);
    EXPECT_EQ(h.files.front().name, "f2");
}

TEST(HostState, DroppedMarksTheNewestRowOfThatName) {
    HostSessionState h;
    h.push_file({"a.wav", "ana", "/x/a.wav", "stored", {}, 10, 1});
    h.push_file({"a.wav", "bo", "/x/a (2).wav", "stored", {}, 10, 2});
    EXPECT_TRUE(h.mark_file_dropped("a.wav"));
    EXPECT_EQ(h.files[0].status, "stored");
    EXPECT_EQ(h.files[1].status, "dropped");
    EXPECT_FALSE(h.mark_file_dropped("b.wav"));
}

TEST(HostState, DisplaysReplaceWholeAndTheDefaultFollowsTheFirstMarked) {
    HostSessionState h;
    h.default_display = 7;
    h.replace_displays({{0, "A", 1, 1, true, false, 0, false, false}});
    EXPECT_EQ(h.default_display, 7u);
    h.replace_displays({{0, "A", 1, 1, true, false, 0, false, false},
                        {3, "B", 1, 1, false, false, 0, false, true},
                        {4, "C", 1, 1, false, false, 0, false, true}});
    EXPECT_EQ(h.displays.size(), 3u);
    EXPECT_EQ(h.default_display, 3u);
}

TEST(HostState, RemovalsByPidKeepTheOthersInOrder) {
    HostSessionState h;
    for (const auto& [pid, name] : {std::pair{1u, "a"}, std::pair{2u, "b"}, std::pair{1u, "c"}}) {
        GuestRow row;
        row.pid = pid;
        row.name = name;
        h.guests.push_back(row);
    }
    h.remove_guest_entries(9);
    EXPECT_EQ(h.guests.size(), 3u);
    h.remove_guest_entries(1);
    ASSERT_EQ(h.guests.size(), 1u);
    EXPECT_EQ(h.guests[0].name, "b");
    h.control_requests = {{"a", 1}, {"b", 2}, {"c", 1}, {"d", 3}};
    h.remove_control_requests(1);
    ASSERT_EQ(h.control_requests.size(), 2u);
    EXPECT_EQ(h.control_requests[0].name, "b");
    EXPECT_EQ(h.control_requests[1].name, "d");
}

TEST(HostState, ControlPolicy) {
    struct Case {
        bool ask;
        bool grant;
        std::uint8_t policy;
    };
    for (const Case c :
         {Case{false, false, 0}, Case{false, true, 0}, Case{true, false, 1}, Case{true, true, 2}}) {
        HostSessionState h;
        h.ask_control = c.ask;
        h.auto_grant = c.grant;
        EXPECT_EQ(h.control_policy(), c.policy) << c.ask << c.grant;
    }
}

TEST(HostState, SetErrorReplacesTheTextAndPublishesACopy) {
    HostSessionState h;
    std::vector<SessionState> seen;
    const SessionSink sink = [&](SessionState s) { seen.push_back(std::move(s)); };
    set_error(h, sink, "first");
    set_error(h, sink, "second");
    ASSERT_EQ(seen.size(), 2u);
    const auto& last = std::get<HostSessionState>(seen.back());
    EXPECT_EQ(last.status, HostStatus::error);
    EXPECT_EQ(last.error, "second");
    h.error = "changed later";
    EXPECT_EQ(std::get<HostSessionState>(seen.back()).error, "second");
}

TEST(Notice, ParametersAreSortedReplacedAndIgnoredOnPlainNotices) {
    Notice n = Notice::keyed("backend.end.connectFailed", "Could not connect");
    n.param("name", "Ana").param("error", "x").param("name", "Bo").param_count("max", 4);
    const KeyedNotice* k = n.as_keyed();
    ASSERT_NE(k, nullptr);
    std::vector<std::pair<std::string, std::string>> params(k->params.begin(), k->params.end());
    EXPECT_EQ(params, (std::vector<std::pair<std::string, std::string>>{
                          {"error", "x"}, {"max", "4"}, {"name", "Bo"}}));
    Notice p = Notice::plain("Fenêtre vidéo : perdue");
    p.param("a", "b");
    EXPECT_EQ(p, Notice::plain("Fenêtre vidéo : perdue"));
    EXPECT_EQ(n.text(), "Could not connect");
}

} // namespace
} // namespace kt_desktop::session
