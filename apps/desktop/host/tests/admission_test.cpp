#include "kt_desktop/host/admission.hpp"

#include <deque>
#include <gtest/gtest.h>
#include <stdexcept>

namespace kt_desktop::host {
namespace {

namespace server = signal::server;
namespace client = signal::client;
using session::HostSessionState;
using session::HostStatus;

// Hands out pids from 7 on with offers "offer-<pid>", unless a failure is scripted.
struct FakeEngine : GuestEngine {
    std::uint32_t next_pid = 7;
    std::deque<std::string> add_failures; // "!" throws instead
    std::optional<std::string> rejoin_failure;
    std::vector<std::pair<std::uint32_t, std::string>> answers;
    std::vector<std::uint32_t> removed;
    std::vector<std::uint32_t> rejoined;
    std::vector<std::string> accounts;

    std::expected<AddedGuest, std::string> add_guest(const std::string& account) override {
        accounts.push_back(account);
        if (!add_failures.empty()) {
            std::string f = add_failures.front();
            add_failures.pop_front();
            if (f == "!") {
                throw std::runtime_error("pool gone");
            }
            return std::unexpected(f);
        }
        const std::uint32_t pid = next_pid++;
        return AddedGuest{pid, "offer-" + std::to_string(pid)};
    }
    std::expected<std::string, std::string> rejoin_guest(std::uint32_t pid) override {
        rejoined.push_back(pid);
        if (rejoin_failure) {
            return std::unexpected(*rejoin_failure);
        }
        return "reoffer-" + std::to_string(pid);
    }
    void accept_answer(std::uint32_t pid, std::string sdp) override {
        answers.emplace_back(pid, std::move(sdp));
    }
    void remove_guest(std::uint32_t pid) override { removed.push_back(pid); }
};

using Sent = std::vector<signal::ClientMsg>;

session::GuestRow row_for(std::uint32_t pid) {
    session::GuestRow row;
    row.pid = pid;
    return row;
}

struct Host {
    HostSessionState state;
    GuestBook book;
    FakeEngine engine;
    std::vector<signal::ClientMsg> sent;
    SignalSend send = [this](signal::ClientMsg m) { sent.push_back(std::move(m)); };

    Host() {
        book.max_guests = 4;
        book.auto_accept = true;
        book.default_permissions = {true, false, true, false};
    }
    HostCtx ctx() { return {state, book, engine, send}; }
    Reaction on(signal::ServerMsg m) { return handle_server_msg(ctx(), m); }
    std::vector<signal::ClientMsg> take() { return std::exchange(sent, {}); }
};

TEST(HostAdmission, AutomaticJoinAdmitsSendsTheOfferAndRoutesTheAnswer) {
    Host h;
    EXPECT_TRUE(h.on(server::Hosting{"ABC-123"}).publish);
    EXPECT_EQ(h.state.status, HostStatus::live);

    EXPECT_TRUE(h.on(server::JoinRequest{41, "Ana", "u-ana"}).publish);
    EXPECT_EQ(h.take(), (Sent{client::Offer{41, "offer-7"}}));
    ASSERT_EQ(h.state.guests.size(), 1u);
    const session::GuestRow& row = h.state.guests[0];
    EXPECT_EQ(row.pid, 7u);
    EXPECT_EQ(row.name, "Ana");
    EXPECT_FALSE(row.connected);
    EXPECT_TRUE(row.permissions.control);
    EXPECT_FALSE(row.permissions.files);
    EXPECT_EQ(h.book.pid_users.at(7), "u-ana");
    // The engine keys what the guest sends by the account the server vouched for.
    EXPECT_EQ(h.engine.accounts, std::vector<std::string>{"u-ana"});

    EXPECT_FALSE(h.on(server::Answer{41, "answer-sdp"}).publish);
    EXPECT_FALSE(h.on(server::Answer{99, "stray"}).publish);
    EXPECT_EQ(h.engine.answers,
              (std::vector<std::pair<std::uint32_t, std::string>>{{7, "answer-sdp"}}));
}

TEST(HostAdmission, WithoutAutoAcceptTheRequestWaitsForTheHost) {
    Host h;
    h.book.auto_accept = false;
    h.on(server::JoinRequest{41, "Ana", "u-ana"});
    h.on(server::JoinRequest{41, "Ana", "u-ana"}); // a duplicate is listed again
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(h.state.join_requests.size(), 2u);
    EXPECT_TRUE(h.state.guests.empty());

    admit_guest(h.ctx(), 41);
    EXPECT_TRUE(h.state.join_requests.empty());
    EXPECT_EQ(h.take(), (Sent{client::Offer{41, "offer-7"}}));

    // An id the server never announced still gets a row, named after its pid, and no account.
    admit_guest(h.ctx(), 500);
    ASSERT_EQ(h.state.guests.size(), 2u);
    EXPECT_EQ(h.state.guests[1].name, "Guest 8");
    EXPECT_EQ(h.engine.accounts, (std::vector<std::string>{"u-ana", ""}));
}

// Every refusal the host produces itself: what the guest is told and what the host sees.
TEST(HostAdmission, RefusalsTellTheGuestAndTheHost) {
    struct Case {
        const char* what;
        std::uint64_t max_guests;
        std::deque<std::string> add_failures;
        bool banned;
        std::string reason;
        std::optional<std::string> notice_key; // nullopt: plain text, "" no notice
        std::string notice_text;
    };
    const Case cases[] = {
        {"banned user", 4, {}, true, "banned", "", ""},
        {"guest limit",
         2,
         {},
         false,
         "session full",
         "backend.notice.full",
         "Session full (2 guests max): request declined."},
        {"no guests allowed",
         0,
         {},
         false,
         "session full",
         "backend.notice.full",
         "Session full (0 guests max): request declined."},
        {"engine refuses",
         4,
         {"no encoder"},
         false,
         "rejected",
         "backend.notice.addFailed",
         "Could not add the guest: no encoder"},
        {"engine job dies",
         4,
         {"!"},
         false,
         "rejected",
         std::nullopt,
         "the engine job ended abnormally: pool gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host h;
        h.book.max_guests = c.max_guests;
        // Two rows that never connected still count against the limit.
        h.state.guests = {row_for(1), row_for(2)};
        if (c.banned) {
            h.book.banned_users.insert("u-bad");
        }
        h.engine.add_failures = c.add_failures;
        const Reaction r = h.on(server::JoinRequest{41, "Bad", "u-bad"});
        EXPECT_EQ(r.publish, !c.banned);
        EXPECT_EQ(h.take(), (Sent{client::Reject{41, c.reason}}));
        EXPECT_EQ(h.state.guests.size(), 2u);
        EXPECT_TRUE(h.book.guest_pids.empty());
        if (c.notice_key && c.notice_key->empty()) {
            EXPECT_TRUE(h.state.notices.empty());
            EXPECT_FALSE(h.book.guest_users.contains(41));
            continue;
        }
        ASSERT_EQ(h.state.notices.size(), 1u);
        const session::Notice& n = h.state.notices[0];
        EXPECT_EQ(n.text(), c.notice_text);
        if (c.notice_key) {
            ASSERT_NE(n.as_keyed(), nullptr);
            EXPECT_EQ(n.as_keyed()->key, *c.notice_key);
        } else {
            EXPECT_NE(n.as_plain(), nullptr);
        }
    }
}

TEST(HostAdmission, FullNoticeCarriesTheLimitAsItsParameter) {
    Host h;
    h.book.max_guests = 0;
    h.on(server::JoinRequest{41, "Ana", "u-ana"});
    ASSERT_EQ(h.state.notices.size(), 1u);
    EXPECT_EQ(h.state.notices[0].as_keyed()->params.at("max"), "0");
}

TEST(HostAdmission, RejoinReturnsTheGuestToItsPlaceUnderItsNewId) {
    Host h;
    h.on(server::JoinRequest{41, "Ana", "u-ana"});
    h.state.guests[0].connected = true;
    h.take();

    EXPECT_TRUE(h.on(server::RejoinRequest{52, "Ana", "u-ana"}).publish);
    EXPECT_EQ(h.engine.rejoined, std::vector<std::uint32_t>{7});
    EXPECT_EQ(h.take(), (Sent{client::Offer{52, "reoffer-7"}}));
    ASSERT_EQ(h.state.guests.size(), 1u);
    EXPECT_FALSE(h.state.guests[0].connected);
    EXPECT_TRUE(h.state.guests[0].reconnecting);

    // The old connection's late answer no longer reaches the engine.
    h.on(server::Answer{41, "late"});
    h.on(server::Answer{52, "fresh"});
    EXPECT_EQ(h.engine.answers, (std::vector<std::pair<std::uint32_t, std::string>>{{7, "fresh"}}));
}

TEST(HostAdmission, RejoinThatTheEngineRefusesIsRejected) {
    Host h;
    h.on(server::JoinRequest{41, "Ana", "u-ana"});
    h.take();
    h.engine.rejoin_failure = "window over";
    h.on(server::RejoinRequest{52, "Ana", "u-ana"});
    EXPECT_EQ(h.take(), (Sent{client::Reject{52, "rejoin failed"}}));
    EXPECT_EQ(h.book.guest_pids.at(41), 7u);
}

TEST(HostAdmission, RejoinWithoutAPlaceLeftIsANewJoin) {
    Host h;
    h.on(server::JoinRequest{41, "Ana", "u-ana"});
    h.state.remove_guest_entries(7); // the engine gave up on the guest
    h.take();
    h.on(server::RejoinRequest{52, "Ana", "u-ana"});
    EXPECT_TRUE(h.engine.rejoined.empty());
    EXPECT_EQ(h.take(), (Sent{client::Offer{52, "offer-8"}}));
    EXPECT_EQ(h.engine.accounts, (std::vector<std::string>{"u-ana", "u-ana"}));
}

TEST(HostAdmission, DepartureRemovesOnlyWhatNeverConnected) {
    Host h;
    h.book.auto_accept = false;
    h.on(server::JoinRequest{40, "Pending", "u-p"});
    admit_guest(h.ctx(), 41); // pid 7, never connects
    admit_guest(h.ctx(), 42); // pid 8, connects
    h.state.guests[1].connected = true;

    EXPECT_TRUE(h.on(server::GuestGone{40}).publish);
    EXPECT_TRUE(h.state.join_requests.empty());
    h.on(server::GuestGone{41});
    h.on(server::GuestGone{42});
    h.on(server::GuestGone{99});
    EXPECT_EQ(h.engine.removed, std::vector<std::uint32_t>{7});
    ASSERT_EQ(h.state.guests.size(), 1u);
    EXPECT_EQ(h.state.guests[0].pid, 8u);
    EXPECT_TRUE(h.book.guest_pids.empty());
}

TEST(HostAdmission, ServerErrorFailsTheSessionOnlyBeforeHosting) {
    for (const HostStatus status : {HostStatus::starting, HostStatus::live}) {
        Host h;
        h.state.status = status;
        const Reaction r = h.on(server::ServerError{"bad_code", "Code inconnu"});
        EXPECT_TRUE(r.publish);
        ASSERT_EQ(h.state.notices.size(), 1u);
        EXPECT_EQ(*h.state.notices[0].as_plain(), "Code inconnu");
        EXPECT_EQ(r.failure.has_value(), status == HostStatus::starting);
    }
}

TEST(HostAdmission, MessagesMeantForGuestsChangeNothing) {
    Host h;
    const signal::ServerMsg ignored[] = {server::Waiting{"Bo"}, server::Offer{"sdp"},
                                         server::Rejected{"banned"}, server::SessionEnded{},
                                         server::Pong{}};
    for (const auto& m : ignored) {
        EXPECT_FALSE(h.on(m).publish);
    }
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(h.state.status, HostStatus::starting);
}

TEST(HostAdmission, LostSignallingIsNoticed) {
    HostSessionState state;
    signalling_lost(state);
    ASSERT_EQ(state.notices.size(), 1u);
    EXPECT_EQ(state.notices[0].as_keyed()->key, "backend.notice.signalLost");
}

} // namespace
} // namespace kt_desktop::host
