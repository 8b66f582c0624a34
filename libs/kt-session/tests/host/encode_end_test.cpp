// The worker ends its encode threads: a display nobody watches any more is stopped after its
// grace time and its thread joined in the background, and the session's end joins every one
// before it returns. Encode threads are stand-ins that run until told to stop; the worker, its
// display side and the reapers are the real ones, on a hand-moved clock.

#include "fakes.hpp"
#include "kt_test_support/process_counts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;

// The displays whose stand-in encode thread is running.
struct LiveThreads {
    std::mutex lock;
    std::multiset<std::uint32_t> displays;

    std::multiset<std::uint32_t> now() {
        std::lock_guard guard(lock);
        return displays;
    }
};

std::unique_ptr<DisplayStreams> streams_with(std::shared_ptr<LiveThreads> live,
                                             std::function<Instant()> now) {
    HostVideoDeps deps;
    deps.epoch = now();
    deps.open = [](auto, auto,
                   auto) -> std::expected<std::unique_ptr<EncodePipeline>, kt_video::VideoError> {
        return std::unexpected(kt_video::VideoError::message("not used"));
    };
    deps.start_thread =
        [live](EncodeStart start) -> std::expected<kt_core::JoinHandle, kt_core::SpawnError> {
        const std::uint32_t display = start.display;
        {
            std::lock_guard guard(live->lock);
            live->displays.insert(display);
        }
        return kt_core::spawn(fmt::format("kt-video-encode-{}", display),
                              [live, start = std::move(start)]() mutable {
                                  auto settings = start.settings;
                                  while (wait_step(*start.stop, start.commands, 1s, settings)) {
                                  }
                                  std::lock_guard guard(live->lock);
                                  live->displays.erase(live->displays.find(start.display));
                              });
    };
    return display_streams_on(
        std::move(deps),
        [] {
            return std::vector<kt_video::DisplayInfo>{{0, 0, 0, 1920, 1080, true, "A"},
                                                      {1, 1920, 0, 1280, 1024, false, "B"}};
        },
        std::move(now));
}

bool eventually(const std::function<bool()>& done) {
    const Instant deadline = kt_core::Clock::now() + 30s;
    while (!done()) {
        if (kt_core::Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(HostEncodeEnd, AnUnwatchedDisplayStopsAfterItsGraceAndTheSessionsEndJoinsTheRest) {
    // ThreadSanitizer starts a helper thread of its own with the process's first thread: start
    // it before the first count.
    std::thread([] {}).join();
    const auto before = kt_test_support::ProcessCounts::now();
    auto live = std::make_shared<LiveThreads>();
    {
        Fixture f(Fixture::defaults(),
                  [live](std::function<Instant()> now) { return streams_with(live, now); });
        // Nobody has come yet: the selected display is captured for the first guest.
        ASSERT_EQ(live->now(), std::multiset<std::uint32_t>{0});

        const auto id = f.add_ready();
        f.ctrl(id, cm::SelectDisplay{1});
        ASSERT_EQ(live->now(), (std::multiset<std::uint32_t>{0, 1}));
        // The host's own display keeps running until nobody has watched it for 5 s (the
        // worker looks again every 250 ms).
        f.clock.advance(4900ms);
        on_tick(f.s(), f.s().now());
        EXPECT_EQ(live->now(), (std::multiset<std::uint32_t>{0, 1}));
        f.clock.advance(300ms);
        on_tick(f.s(), f.s().now());
        EXPECT_TRUE(eventually([&] { return live->now() == std::multiset<std::uint32_t>{1}; }))
            << "the unwatched display's thread did not end";

        // The last viewer leaves display 1; the host's own display is captured again at once
        // for the next guest, display 1 only once its grace has passed.
        f.ctrl(id, cm::Bye{"see you"});
        ASSERT_FALSE(f.s().guests.contains(id));
        EXPECT_EQ(live->now(), (std::multiset<std::uint32_t>{0, 1}));
        f.clock.advance(5100ms);
        on_tick(f.s(), f.s().now());
        EXPECT_TRUE(eventually([&] { return live->now() == std::multiset<std::uint32_t>{0}; }))
            << "the thread of the display its last viewer left did not end";

        // The session's end stops and joins what still runs before it returns.
        end_session(f.s());
        EXPECT_TRUE(live->now().empty());
    }
    EXPECT_EQ(kt_test_support::settles_to(before), "");
}

} // namespace
} // namespace kt_session::host::test
