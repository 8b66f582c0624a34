#include "fakes.hpp"
#include "kt_video/mask.hpp"
#include "kt_video/pacing.hpp"

#include <gtest/gtest.h>
#include <limits>

extern "C" {
#include <libavutil/frame.h>
}

namespace kt_video {
namespace {

using namespace std::chrono_literals;
using testing::FakeRegion;
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

struct RectsCase {
    const char* name;
    bool active;
    std::vector<Rect> region;
    int32_t x, y;
    uint32_t width, height;
    std::optional<std::vector<Rect>> expected;
};

TEST(MaskRects, ClipsAndMovesTheRegionIntoCaptureCoordinates) {
    const std::vector<RectsCase> cases = {
        {"inactive region: no mask", false, {{0, 0, 100, 100}}, 0, 0, 1920, 1080, std::nullopt},
        {"active without windows: all covered", true, {}, 0, 0, 1920, 1080, std::vector<Rect>{}},
        {"window inside",
         true,
         {{10, 20, 110, 220}},
         0,
         0,
         1920,
         1080,
         std::vector<Rect>{{10, 20, 110, 220}}},
        {"window half off the right edge",
         true,
         {{1800, 100, 2100, 300}},
         0,
         0,
         1920,
         1080,
         std::vector<Rect>{{1800, 100, 1920, 300}}},
        {"window on another display",
         true,
         {{2000, 0, 2500, 500}},
         0,
         0,
         1920,
         1080,
         std::vector<Rect>{}},
        {"capture offset inside the display",
         true,
         {{100, 100, 300, 300}},
         200,
         150,
         640,
         480,
         std::vector<Rect>{{0, 0, 100, 150}}},
        {"display left of the primary",
         true,
         {{-1000, 10, -500, 60}, {-50, 0, 50, 40}},
         -1920,
         0,
         1920,
         1080,
         std::vector<Rect>{{920, 10, 1420, 60}, {1870, 0, 1920, 40}}},
        {"order kept, empty ones dropped",
         true,
         {{5, 5, 5, 50}, {30, 30, 40, 40}, {60, 60, 50, 70}, {0, 0, 10, 10}},
         0,
         0,
         100,
         100,
         std::vector<Rect>{{30, 30, 40, 40}, {0, 0, 10, 10}}},
        {"absurd rectangle",
         true,
         {{kMin, kMin, kMax, kMax}},
         0,
         0,
         64,
         32,
         std::vector<Rect>{{0, 0, 64, 32}}},
        {"bounds saturate at the largest value",
         true,
         {{kMax - 10, 0, kMax, 4}},
         kMax - 20,
         0,
         4000,
         8,
         std::vector<Rect>{{10, 0, 20, 4}}},
        {"zero-size display", true, {{0, 0, 10, 10}}, 0, 0, 0, 0, std::vector<Rect>{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_rects_for_output(c.active, c.region, c.x, c.y, c.width, c.height),
                  c.expected)
            << c.name;
    }
}

TEST(MaskRects, FillPixelFollowsTheFormat) {
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> cases = {
        {10, {0, 0, 0, 0, 0, 0, 0x00, 0x3C}},
        {24, {0x2C, 0xB0, 0x00, 0xC3}},
        {28, {0x0B, 0x0B, 0x0C, 0xFF}},
        {29, {0x0B, 0x0B, 0x0C, 0xFF}},
        {87, {0x0C, 0x0B, 0x0B, 0xFF}},
        {91, {0x0C, 0x0B, 0x0B, 0xFF}},
        {2, {0, 0, 0, 0}},
    };
    for (const auto& [format, bytes] : cases) {
        EXPECT_EQ(mask_fill_pixel(format), bytes) << format;
    }
    // 10-bit 44, 44, 48, alpha 3 packed from bit 0 upwards.
    const auto p = mask_fill_pixel(24);
    const uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
    EXPECT_EQ(v & 0x3FF, 44U);
    EXPECT_EQ((v >> 10) & 0x3FF, 44U);
    EXPECT_EQ((v >> 20) & 0x3FF, 48U);
    EXPECT_EQ(v >> 30, 3U);
}

FramePtr bgra_frame(int w, int h, uint8_t value) {
    FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_BGRA;
    f->width = w;
    f->height = h;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    for (int y = 0; y < h; ++y) {
        std::memset(f->data[0] + y * f->linesize[0], value, static_cast<size_t>(w) * 4);
    }
    return f;
}

TEST(PaintMasked, ShowsTheSourceOnlyInsideTheClampedRectangles) {
    auto src = bgra_frame(8, 4, 0x77);
    auto dst = bgra_frame(8, 4, 0x00);
    // One rectangle reaching past every edge, one negative and empty, one beyond the picture.
    const std::vector<Rect> rects = {{-5, 2, 2, 100}, {-9, -9, -1, -1}, {20, 0, 30, 4}};
    paint_masked(*src, *dst, rects);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            const uint8_t* px = dst->data[0] + y * dst->linesize[0] + x * 4;
            const bool inside = x < 2 && y >= 2;
            const std::vector<uint8_t> got(px, px + 4);
            const std::vector<uint8_t> want = inside ? std::vector<uint8_t>(4, 0x77)
                                                     : std::vector<uint8_t>{0x0C, 0x0B, 0x0B, 0xFF};
            EXPECT_EQ(got, want) << x << "," << y;
        }
    }
}

TEST(RefreshMask, FollowsTheRegionByGenerationOnly) {
    auto region = std::make_shared<FakeRegion>();
    CaptureState state;
    state.capture_box = CaptureBox{100, 0, 200, 100};
    const Instant t0 = Instant{} + 1h;

    // Without a source nothing is read.
    refresh_mask(state, std::nullopt, t0);
    EXPECT_FALSE(state.mask.rects);

    state.mask.source = region;
    refresh_mask(state, std::nullopt, t0); // generation still 0: not read
    EXPECT_EQ(region->reads, 0);

    region->publish(true, {{0, 0, 150, 50}});
    refresh_mask(state, std::pair<int32_t, int32_t>{-1920, 0}, t0);
    EXPECT_EQ(state.mask.rects, std::vector<Rect>{}); // the window lies on another display
    refresh_mask(state, std::nullopt, t0);
    EXPECT_EQ(region->reads, 1) << "an unchanged generation is not read again";
    EXPECT_FALSE(state.mask_changed) << "no picture yet: nothing to re-encode";

    // The output at the origin, a picture present: a changed mask re-encodes it at once.
    state.last_picture.reset(av_frame_alloc());
    region->publish(true, {{0, 0, 151, 50}});
    refresh_mask(state, std::nullopt, t0 + 5ms);
    EXPECT_EQ(state.mask.rects, (std::vector<Rect>{{0, 0, 51, 50}}));
    EXPECT_TRUE(state.mask_changed);
    EXPECT_EQ(state.picture_captured_at, t0 + 5ms);

    // A new generation whose mask comes out the same: no re-encode.
    state.mask_changed = false;
    region->publish(true, {{0, 0, 151, 50}, {0, 60, 90, 70}});
    refresh_mask(state, std::nullopt, t0 + 9ms);
    EXPECT_FALSE(state.mask_changed);
    EXPECT_EQ(state.picture_captured_at, t0 + 5ms);

    region->publish(false, {});
    refresh_mask(state, std::nullopt, t0 + 10ms);
    EXPECT_FALSE(state.mask.rects);
    EXPECT_TRUE(state.mask_changed);
}

} // namespace
} // namespace kt_video
