/*
 * Tests the recording rules, the handling of session events, the two text forms and the clock. The
 * recording tests work on a plain History, without files. The Store tests feed a table of states
 * with explicit times into one store and check the lists after each step, so every row depends on
 * the rows before it.
 */
#include "kt_desktop/history/history.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kt_desktop::history {
namespace {

using session::GuestSessionState;
using session::HostSessionState;

// Reduces the sessions to their codes in list order, so one comparison checks both content and
// order.
std::vector<std::string> codes(const History& h) {
    std::vector<std::string> out;
    for (const RecentSession& s : h.sessions) {
        out.push_back(s.code);
    }
    return out;
}

std::vector<std::string> names(const History& h) {
    std::vector<std::string> out;
    for (const RecentGuest& g : h.guests) {
        out.push_back(g.name);
    }
    return out;
}

TEST(Recording, SessionsMatchByCodeOrByHostName) {
    using Opt = std::optional<std::string>;
    struct Case {
        std::vector<RecentSession> recorded; // oldest first
        std::vector<std::string> codes;      // newest first
    };
    // In the first case the host names differ and the equal code alone removes the older entry.
    const Case cases[] = {
        {{{"A", Opt("Ana"), {}, 1}, {"A", Opt("Bo"), {}, 2}}, {"A"}},
        // Host names equal after trimming and lower-casing: the older entry goes.
        {{{"A", Opt("Ana"), {}, 1}, {"B", Opt(" ANA\t"), {}, 2}}, {"B"}},
        // Without a host name an entry is matched by its code alone.
        {{{"A", {}, {}, 1}, {"B", Opt("Ana"), {}, 2}}, {"B", "A"}},
        {{{"A", Opt("Ana"), {}, 1}, {"B", {}, {}, 2}}, {"B", "A"}},
        // Blank host names count as the same host.
        {{{"A", Opt(" "), {}, 1}, {"B", Opt(""), {}, 2}}, {"B"}},
        // Codes compare case-sensitively.
        {{{"abc", {}, {}, 1}, {"ABC", {}, {}, 2}}, {"ABC", "abc"}},
    };
    for (const Case& c : cases) {
        History h;
        for (const RecentSession& s : c.recorded) {
            // Passes a copy, as record_session takes its entry by value and the case table is
            // const.
            record_session(h, s);
        }
        EXPECT_EQ(codes(h), c.codes);
    }
}

TEST(Recording, GuestsAreTrimmedMovedToTheFrontAndBounded) {
    History h;
    record_guest(h, "  Ana ", 1);
    // U+3000 is the ideographic space, so trimming has to know more than the ASCII blanks.
    record_guest(h, " \u3000 ", 2); // only white space: ignored
    record_guest(h, "Bo", 3);
    record_guest(h, "ANA", 4);
    // The third spelling replaces the first entry instead of adding one, and moves ahead of Bo.
    EXPECT_EQ(names(h), (std::vector<std::string>{"ANA", "Bo"}));
    EXPECT_EQ(h.guests[0].at, 4u);
    // With ANA and Bo that makes 27 guests in all. The limit of 20 keeps g24 down to g5, so the
    // two older names and g0 to g4 are gone.
    for (int i = 0; i < 25; ++i) {
        record_guest(h, "g" + std::to_string(i), 10 + i);
        record_session(h, {"S" + std::to_string(i), {}, {}, std::uint64_t(i)});
    }
    ASSERT_EQ(h.guests.size(), 20u);
    ASSERT_EQ(h.sessions.size(), 20u);
    EXPECT_EQ(h.guests.front().name, "g24");
    EXPECT_EQ(h.guests.back().name, "g5");
    EXPECT_EQ(h.sessions.back().code, "S5");
}

TEST(Recording, SameName) {
    // U+00A0, the no-break space, is trimmed too, and lower-casing reaches beyond ASCII.
    EXPECT_TRUE(same_name(" Élodie\u00a0", "élodie"));
    EXPECT_FALSE(same_name("Ana", "Anna"));
}

// Gives each test a store on a fresh folder, so a test can compare the memory with what was really
// saved.
class Store : public ::testing::Test {
protected:
    Store() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kt-history-XXXXXX").string();
        folder_ = ::mkdtemp(tmpl.data());
        // The folder is empty at this point, so the store starts with no entries.
        store_ = init(folder_);
    }
    ~Store() override { std::filesystem::remove_all(folder_); }

    // The optional code allows for a host session that has not been given one yet.
    HostSessionState host(std::optional<std::string> code, std::vector<std::string> guest_names) {
        HostSessionState h;
        h.code = std::move(code);
        for (std::string& n : guest_names) {
            session::GuestRow row;
            row.name = std::move(n);
            h.guests.push_back(std::move(row));
        }
        return h;
    }
    // Code and host name are fixed, so two states differ only in the status and the DAW.
    GuestSessionState guest(session::GuestStatus status, std::optional<std::string> daw) {
        GuestSessionState g;
        g.code = "ABC-123";
        g.status = status;
        g.host_name = "Host";
        g.daw = std::move(daw);
        return g;
    }

    std::filesystem::path folder_;
    std::shared_ptr<HistoryStore> store_;
};

TEST_F(Store, HostGuestsAreRecordedOncePerSessionCode) {
    struct Step {
        session::SessionState state;
        std::uint64_t at;
        std::vector<std::string> names;
    };
    // The row at 4 adds nothing: "ANA " has the key of a guest already seen, and the blank name
    // has no key. The row at 5 shows that an empty guest list does not reset the seen names; only
    // another code or a different kind of state does.
    const Step steps[] = {
        {host(std::nullopt, {"Ana"}), 1, {"Ana"}},
        {host("A-1", {"Ana"}), 2, {"Ana"}}, // the first code: a new session, recorded again
        {host("A-1", {"Ana", "Bo"}), 3, {"Bo", "Ana"}},
        {host("A-1", {"ANA ", "Bo", "  "}), 4, {"Bo", "Ana"}},
        {host("A-1", {}), 5, {"Bo", "Ana"}},
        {host("A-1", {"Ana"}), 6, {"Bo", "Ana"}}, // left and came back: not again
        {session::Idle{}, 7, {"Bo", "Ana"}},
        {host("A-1", {"ana"}), 8, {"ana", "Bo"}}, // after idle: again, with the new spelling
        {host("B-2", {"Bo"}), 9, {"Bo", "ana"}},
    };
    for (const Step& s : steps) {
        on_session_event(*store_, s.state, s.at);
        EXPECT_EQ(names(respond(*store_)), s.names) << "at " << s.at;
    }
    // Bo was recorded at 3 under A-1 and again at 9 under B-2, which renewed the time as well as
    // the position.
    EXPECT_EQ(respond(*store_).guests[0].at, 9u);
    // The last recorded guest was saved, so file and memory are equal.
    EXPECT_EQ(load(folder_), respond(*store_));
}

TEST_F(Store, AConnectedGuestIsRecordedOnceUntilItsDetailsChange) {
    struct Step {
        GuestSessionState state;
        std::uint64_t at;
        std::size_t count;
        std::uint64_t newest_at;
    };
    // The second connected state equals the newest entry and keeps time 3. With the DAW known the
    // details differ, so the entry is recorded again and replaces the old one by its code: still
    // one entry, now at 5.
    const Step steps[] = {
        {guest(session::GuestStatus::joining, std::nullopt), 1, 0, 0},
        {guest(session::GuestStatus::waiting, std::nullopt), 2, 0, 0},
        {guest(session::GuestStatus::connected, std::nullopt), 3, 1, 3},
        {guest(session::GuestStatus::connected, std::nullopt), 4, 1, 3},
        {guest(session::GuestStatus::connected, "Bitwig"), 5, 1,
         5}, // the DAW became known: replaces, newer time
        {guest(session::GuestStatus::ended, "Bitwig"), 6, 1, 5},
    };
    for (const Step& s : steps) {
        on_session_event(*store_, s.state, s.at);
        const History h = respond(*store_);
        // An assertion, not an expectation, because the next lines index the list.
        ASSERT_EQ(h.sessions.size(), s.count) << "at " << s.at;
        // Before the first connection there is no entry whose time could be checked.
        if (s.count != 0) {
            EXPECT_EQ(h.sessions[0].at, s.newest_at);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder_ / "history.json.tmp"));
    EXPECT_EQ(load(folder_).sessions.at(0).daw, "Bitwig");
}

TEST_F(Store, ClearAnswersTheEmptyHistoryAndKeepsSeenGuests) {
    // Puts Ana both in the history and among the names seen for A-1.
    on_session_event(*store_, host("A-1", {"Ana"}), 1);
    ASSERT_TRUE(clear(*store_).has_value());
    EXPECT_EQ(write_response(respond(*store_)), R"({"sessions":[],"guests":[]})");
    on_session_event(*store_, host("A-1", {"Ana"}), 2);
    // Ana was still marked as seen, so the cleared list stays empty while the same session goes
    // on.
    EXPECT_TRUE(respond(*store_).guests.empty());
}

TEST(Texts, PrettyAndCompactForms) {
    History h;
    // The quote in the code checks the escaping, and the absent host name has to appear as null.
    h.sessions = {{"A\"1", std::nullopt, "Bitwig", 1765843200000}};
    h.guests = {{"Ana", 5}};
    EXPECT_EQ(to_pretty_text(h), "{\n"
                                 "  \"sessions\": [\n"
                                 "    {\n"
                                 "      \"code\": \"A\\\"1\",\n"
                                 "      \"hostName\": null,\n"
                                 "      \"daw\": \"Bitwig\",\n"
                                 "      \"at\": 1765843200000\n"
                                 "    }\n"
                                 "  ],\n"
                                 "  \"guests\": [\n"
                                 "    {\n"
                                 "      \"name\": \"Ana\",\n"
                                 "      \"at\": 5\n"
                                 "    }\n"
                                 "  ]\n"
                                 "}");
    // Empty lists stay on one line even in the pretty form.
    EXPECT_EQ(to_pretty_text({}), "{\n  \"sessions\": [],\n  \"guests\": []\n}");
    EXPECT_EQ(to_compact_text(h), R"({"sessions":[{"code":"A\"1","hostName":null,"daw":"Bitwig",)"
                                  R"("at":1765843200000}],"guests":[{"name":"Ana","at":5}]})");
    const CommandError io{"io", "Permission denied (os error 13)"};
    // An error goes through unchanged, without being turned into JSON.
    EXPECT_EQ(write_response(std::unexpected(io)).error(), io);
}

TEST(Clock, WallClockInMilliseconds) {
    // A time in the 2020s has 13 digits.
    EXPECT_EQ(std::to_string(now_unix_ms()).size(), 13u);
}

} // namespace
} // namespace kt_desktop::history
