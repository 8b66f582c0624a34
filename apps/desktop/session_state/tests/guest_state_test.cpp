#include "kt_desktop/session_state/guest_state.hpp"
#include "kt_desktop/settings/record.hpp"

#include <gtest/gtest.h>

namespace kt_desktop::session {
namespace {

using Rect = std::array<std::uint16_t, 4>;

TEST(GuestState, StartingRecordFromTheSettings) {
    settings::Settings s = settings::Settings::defaults();
    s.audio_quality = "standard";
    s.display_mode = "windows";
    s.start_fullscreen = true;
    GuestSessionState g = GuestSessionState::starting("ABC-123", s, 0);
    EXPECT_EQ(g.code, "ABC-123");
    EXPECT_EQ(g.status, GuestStatus::connecting);
    EXPECT_EQ(g.audio_quality, AudioQuality::standard);
    EXPECT_EQ(g.display_mode, DisplayMode::windows);
    EXPECT_TRUE(g.fullscreen);
    EXPECT_EQ(g.guest_monitors, 1u);
    EXPECT_EQ(g.view_zoom, 1.0f);
    s.audio_quality = "eco";
    s.display_mode = "grid";
    g = GuestSessionState::starting("X", s, 3);
    EXPECT_EQ(g.audio_quality, AudioQuality::studio);
    EXPECT_EQ(g.display_mode, DisplayMode::tabs);
    EXPECT_EQ(g.guest_monitors, 3u);
}

TEST(GuestState, EndedDropsControlAndTheOldReason) {
    GuestSessionState g;
    g.controlling = true;
    g.ended_reason = Notice::plain("old");
    mark_guest_ended(g, Notice::keyed("backend.end.kicked", "You were removed."));
    EXPECT_EQ(g.status, GuestStatus::ended);
    EXPECT_FALSE(g.controlling);
    EXPECT_EQ(g.ended_reason->text(), "You were removed.");
}

TEST(GuestState, ZoomRectangle) {
    struct Case {
        std::optional<Rect> window;
        std::optional<Rect> zoom;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {Rect{100, 100, 1000, 1000}, Rect{0, 0, 8191, 8191}},
        {Rect{65000, 65000, 30000, 30000}, Rect{34335, 34335, 31200, 31200}},
        {Rect{0, 0, 65535, 65535}, Rect{0, 0, 65535, 65535}},
        {Rect{10000, 20000, 7000, 6991}, Rect{9400, 19400, 8200, 8191}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zoom_rect_for_window(c.window), c.zoom);
    }
}

TEST(GuestState, PictureNeedsAVideoWidthAScalerAndAKnownSharpening) {
    struct Case {
        PresenterReport report;
        std::optional<std::pair<std::string, std::string>> words;
    };
    const Case cases[] = {
        {{1920, 1080, 960, 540, 1, 0}, std::pair<std::string, std::string>{"1:1", "off"}},
        {{1920, 1080, 960, 540, 4, 2}, std::pair<std::string, std::string>{"fsr", "strong"}},
        {{1920, 1080, 960, 540, 2, 1}, std::pair<std::string, std::string>{"area", "light"}},
        {{0, 1080, 960, 540, 1, 1}, std::nullopt},
        {{1920, 1080, 960, 540, 0, 1}, std::nullopt},
        {{1920, 1080, 960, 540, 3, 255}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto p = picture_from_report(c.report);
        ASSERT_EQ(p.has_value(), c.words.has_value());
        if (p) {
            EXPECT_EQ(p->scaler, c.words->first);
            EXPECT_EQ(p->sharpening, c.words->second);
            EXPECT_EQ(p->shown_w, 960u);
        }
    }
}

TEST(GuestState, Words) {
    EXPECT_EQ(audio_limit_word(0), "host");
    EXPECT_EQ(audio_limit_word(1), "link");
    EXPECT_EQ(audio_limit_word(2), std::nullopt);
    EXPECT_EQ(daw_label(std::nullopt), std::nullopt);
    EXPECT_EQ(daw_label(DawKind::bitwig), "Bitwig");
    EXPECT_EQ(daw_label(DawKind::ableton_live), "AbletonLive");
    EXPECT_EQ(daw_label(DawKind::fl_studio), "FlStudio");
    EXPECT_EQ(daw_label(DawKind::other), "Other");
}

TEST(GuestState, WindowAndDisplayRows) {
    const auto windows = window_rows({{7, "Mixer", "Bitwig", false, {0, 0, 65535, 65535}},
                                      {8, "EQ", "Bitwig", true, {1, 2, 3, 4}}});
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].kind, "daw");
    EXPECT_EQ(windows[1].kind, "plugin");
    EXPECT_EQ(windows[1].rect, (Rect{1, 2, 3, 4}));

    const auto plain = display_rows_plain({{"Main", 0, 2560, 1440, true}});
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_FALSE(plain[0].x || plain[0].y || plain[0].has_daw);
    const auto placed = display_rows_placed({{"Left", 1, 1920, 1080, false, -1920, 0, true},
                                             {"Main", 0, 2560, 1440, true, 0, 0, std::nullopt}});
    EXPECT_EQ(placed[0].x, -1920);
    EXPECT_EQ(placed[0].has_daw, true);
    EXPECT_EQ(placed[1].y, 0);
    EXPECT_FALSE(placed[1].has_daw.has_value());
}

} // namespace
} // namespace kt_desktop::session
