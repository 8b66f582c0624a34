// Which of the DAW's streams a capture moves into its own sink and where each goes back.

#include "linux/loopback_routes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace kt_audio;

TEST(ProcessFamily, TakesChildrenAndTheirChildrenOnly) {
    // 10 is the DAW; 11 and 12 its helpers; 13 a helper's child; 20 and 21 strangers; 30 and 31
    // name each other as parents, as a listing read while pids were reused could.
    const std::pair<std::uint32_t, std::uint32_t> parents[] = {
        {10, 1}, {20, 1}, {13, 11}, {11, 10}, {12, 10}, {21, 20}, {30, 31}, {31, 30},
    };
    EXPECT_EQ(process_family(10, parents), (std::vector<std::uint32_t>{10, 11, 12, 13}));
    EXPECT_EQ(process_family(12, parents), (std::vector<std::uint32_t>{12}));
    EXPECT_EQ(process_family(30, parents), (std::vector<std::uint32_t>{30, 31}));
    EXPECT_EQ(process_family(99, parents), (std::vector<std::uint32_t>{99}));
}

TEST(ProcessFamily, ParentInStatText) {
    struct Case {
        const char* stat;
        std::optional<std::uint32_t> parent;
    };
    const Case cases[] = {
        {"1234 (reaper) S 1 1234 1234 0 -1", 1},
        {"1234 (Bitwig Studio) R 77 1 1", 77},
        {"1234 (a) b) (c) S 5 6", 5}, // a name may hold parentheses
        {"1234 (x) Z 0", 0},
        {"1234 (x) S", std::nullopt},
        {"1234 (x) S -1 2", std::nullopt},
        {"1234 x S 1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parent_in_stat(c.stat), c.parent) << c.stat;
    }
    EXPECT_TRUE(process_running(static_cast<std::uint32_t>(getpid())));
    // This process's parent lists it among its children.
    const auto family =
        process_family(static_cast<std::uint32_t>(getppid()), read_process_parents());
    EXPECT_NE(std::find(family.begin(), family.end(), static_cast<std::uint32_t>(getpid())),
              family.end());
}

TEST(CaptureRoutes, MovesTheFamilyInAndBackWhereEachCameFrom) {
    constexpr std::uint32_t capture = 9;
    CaptureRoutes routes(capture);
    const std::uint32_t family[] = {100, 101};
    // Two streams of the DAW on two devices, one of a stranger.
    std::vector<StreamPlace> streams = {{1, 100, 0}, {2, 101, 3}, {3, 555, 0}};
    EXPECT_EQ(routes.gather(streams, family),
              (std::vector<StreamMove>{{1, capture}, {2, capture}}));
    streams = {{1, 100, capture}, {2, 101, capture}, {3, 555, 0}};
    EXPECT_TRUE(routes.gather(streams, family).empty());

    // A stream that appears later, and one the user moves to device 4 during the capture: both
    // come in, the moved one to go back to 4.
    streams = {{1, 100, 4}, {2, 101, capture}, {3, 555, 0}, {7, 101, 0}};
    EXPECT_EQ(routes.gather(streams, family),
              (std::vector<StreamMove>{{1, capture}, {7, capture}}));
    // A stream that went is not brought back; one the server would not move is forgotten.
    streams = {{1, 100, capture}, {3, 555, 0}, {7, 101, capture}};
    EXPECT_TRUE(routes.gather(streams, family).empty());
    EXPECT_EQ(routes.home(2), std::nullopt);
    EXPECT_EQ(routes.home(1), std::optional<std::uint32_t>(4));

    const std::uint32_t sinks[] = {0, 4, capture};
    EXPECT_EQ(routes.release(streams, sinks, 0), (std::vector<StreamMove>{{1, 4}, {7, 0}}));
    // Device 4 went: its stream goes to the default; without one the server rescues it.
    const std::uint32_t fewer[] = {0, capture};
    EXPECT_EQ(routes.release(streams, fewer, 0), (std::vector<StreamMove>{{1, 0}, {7, 0}}));
    EXPECT_EQ(routes.release(streams, fewer, std::nullopt), (std::vector<StreamMove>{{7, 0}}));
    // A stream the user took out of the capture's sink stays where the user put it.
    streams = {{1, 100, 5}, {7, 101, capture}};
    EXPECT_EQ(routes.release(streams, sinks, 0), (std::vector<StreamMove>{{7, 0}}));
}

} // namespace
