#include "kt_daw/window_hub.hpp"

#include <gtest/gtest.h>

namespace kt_daw {
namespace {

const DisplayArea kDisplay{1920, 0, 1920, 1080}; // the right one of two 1920 × 1080 displays

TEST(WindowHub, PlacesWindowsOnTheDisplay) {
    struct Case {
        const char* name;
        ScreenRect rect;
        NormRect norm;
    };
    const Case cases[] = {
        {"whole display", {1920, 0, 3840, 1080}, {0, 0, 65535, 65535}},
        // 960 × 65535 / 1920 = 32767 (truncated); 540 × 65535 / 1080 = 32767.
        {"lower right quarter", {2880, 540, 3840, 1080}, {32767, 32767, 32768, 32768}},
        {"reaching left of the origin", {1800, 0, 2880, 540}, {0, 0, 32767, 32767}},
        // 500 × 65535 / 1080 = 30340 (truncated).
        {"on the other display", {0, 0, 1000, 500}, {0, 0, 0, 30340}},
    };
    for (const Case& c : cases) {
        const auto list = list_daw_windows({{"Live.exe", "x", 1, c.rect, false}}, kDisplay, 1);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].rect, c.norm) << c.name;
        EXPECT_EQ(list[0].display, 1u);
    }
    // A display width of 0 counts as 1.
    const auto zero =
        list_daw_windows({{"Live.exe", "x", 1, {0, 0, 10, 10}, false}}, {0, 0, 0, 1080}, 0);
    EXPECT_EQ(zero[0].rect.left, 0);
    EXPECT_EQ(zero[0].rect.width, 65535); // 10 × 65535 / 1, clamped
}

TEST(WindowHub, MainWindowAndTitles) {
    const ScreenRect big{0, 0, 1000, 800};
    const ScreenRect small{0, 0, 300, 200};
    const std::string long_title(300, 't');
    const std::vector<DawWindowCandidate> front_to_back = {
        {"FL64.exe", "", 1, small, false},            // untitled: the name without ".exe"
        {"Ableton Live 12.EXE", "", 2, small, true},  // an upper-case extension stays
        {"live.exe.exe", "", 3, big, true},           // owned: never main
        {"Bitwig Studio", long_title, 4, big, false}, // main candidate, in front
        {"BitwigPluginHost", "Plugin", 5, {0, 0, 2000, 2000}, false}, // plug-in host: never main
        {"Bitwig Studio", "Back", 6, big, false}, // equal area, further back: main
    };
    const auto list = list_daw_windows(front_to_back, {0, 0, 1920, 1080}, 0);
    ASSERT_EQ(list.size(), 6u);
    const char* titles[] = {"FL64", "Ableton Live 12.EXE", "live", nullptr, "Plugin", "Back"};
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (titles[i] != nullptr) {
            EXPECT_EQ(list[i].title, titles[i]) << i;
        }
        EXPECT_EQ(list[i].secondary, i != 5) << i;
    }
    EXPECT_EQ(list[3].title, std::string(120, 't'));
    // No candidate can be main: every entry is secondary.
    const auto none = list_daw_windows({{"Live.exe", "a", 1, big, true}}, {0, 0, 1920, 1080}, 0);
    EXPECT_TRUE(none[0].secondary);
}

} // namespace
} // namespace kt_daw
