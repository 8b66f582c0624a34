/*
 * Runs host events, guest events and commands against one store in parallel, then checks that the
 * file and the memory agree.
 */
#include "kt_desktop/history/history.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace kt_desktop::history {
namespace {

// The observer runs on session threads while history_get and history_clear run on command
// threads: every file written must be a whole history and nothing may race.
TEST(HistoryConcurrency, ObserverAndCommandsTogether) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kt-history-race-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(tmpl.data());
    auto store = init(folder);
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 60; ++i) {
            session::HostSessionState h;
            // The code changes at each step, so the seen names are reset all the time while the
            // other thread resets them too.
            h.code = "H" + std::to_string(i % 3);
            session::GuestRow row;
            row.name = "guest " + std::to_string(i);
            h.guests.push_back(row);
            on_session_event(*store, h, std::uint64_t(i));
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 60; ++i) {
            session::GuestSessionState g;
            // Sixty different codes overrun the list limit, so trimming happens under contention
            // as well.
            g.code = "G" + std::to_string(i);
            g.status = session::GuestStatus::connected;
            on_session_event(*store, g, std::uint64_t(i));
            if (i % 7 == 0) {
                on_session_event(*store, session::Idle{}, std::uint64_t(i));
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) {
            (void)respond(*store);
            if (i % 10 == 0) {
                // Clears at 0, 10 and 20, each saving through the same temporary file as the
                // observers.
                EXPECT_TRUE(clear(*store).has_value());
            }
        }
    });
    // Destroying a jthread joins it, so no event is running after this line.
    threads.clear();
    // Holds for any interleaving: each change is followed by a save under the history lock, so the
    // last save sees the last change.
    EXPECT_EQ(load(folder), respond(*store));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace kt_desktop::history
