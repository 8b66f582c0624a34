#include "kt_desktop/session_state/session_store.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace kt_desktop::session {
namespace {

HostSessionState host_with_code(std::string code) {
    HostSessionState h;
    h.code = std::move(code);
    return h;
}

TEST(SessionStore, AnEndingSessionCannotOverwriteTheNextOne) {
    SessionStore store;
    std::vector<SessionState> published;
    const auto publish = [&](SessionState s) { published.push_back(std::move(s)); };

    const SessionSink first = store.sink(store.begin(), publish);
    first(host_with_code("AAA-111"));
    const SessionSink second = store.sink(store.begin(), publish);
    second(host_with_code("BBB-222"));
    // The first session's task ends late: its idle hand-over must not blank the new session.
    first(Idle{});
    first(host_with_code("AAA-111"));

    ASSERT_TRUE(std::holds_alternative<HostSessionState>(store.get()));
    EXPECT_EQ(std::get<HostSessionState>(store.get()).code, "BBB-222");
    EXPECT_EQ(published.size(), 2u);

    // Without a newer session, the session's own end is kept.
    second(Idle{});
    EXPECT_TRUE(std::holds_alternative<Idle>(store.get()));
    EXPECT_EQ(published.size(), 3u);
}

TEST(SessionStore, DismissClearsWhateverRuns) {
    SessionStore store;
    const auto generation = store.begin();
    ASSERT_TRUE(store.store(generation, GuestSessionState{}));
    store.clear();
    EXPECT_TRUE(std::holds_alternative<Idle>(store.get()));
    // The dismissed session's own end comes later and must not bring its screen back.
    EXPECT_FALSE(store.store(generation, GuestSessionState{}));
    EXPECT_TRUE(std::holds_alternative<Idle>(store.get()));
    // The next session stores as usual.
    EXPECT_TRUE(store.store(store.begin(), HostSessionState{}));
}

// Two tasks racing: the old one hammering, the new one starting meanwhile. Whatever the order,
// once the new session has stored, the store never goes back to an old state.
TEST(SessionStore, OldSessionLosesTheRaceAtEveryInterleaving) {
    for (int round = 0; round < 50; ++round) {
        SessionStore store;
        const SessionSink old_sink = store.sink(store.begin(), nullptr);
        std::thread old_task([&] {
            for (int i = 0; i < 200; ++i) {
                old_sink(host_with_code("OLD-000"));
            }
        });
        const SessionSink new_sink = store.sink(store.begin(), nullptr);
        new_sink(host_with_code("NEW-111"));
        old_task.join();
        EXPECT_EQ(std::get<HostSessionState>(store.get()).code, "NEW-111");
    }
}

} // namespace
} // namespace kt_desktop::session
