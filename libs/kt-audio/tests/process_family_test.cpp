// The DAW's process family as read from /proc.

#include "linux/process_family.hpp"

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

} // namespace
