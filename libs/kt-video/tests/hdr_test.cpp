#include "kt_video/hdr.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace kt_video {
namespace {

TEST(HdrToneMap, ScalesBrightColoursBackToWhiteAndDesaturatesThem) {
    struct Case {
        LinearRgb in;
        float white;
        LinearRgb out;
    };
    const Case cases[] = {
        {{2.0F, 0.5F, 0.25F}, 1.0F, {1.0F, 0.625F, 0.5625F}}, // m = 2, t = 0.5
        {{0.5F, 0.25F, 0.0F}, 1.0F, {0.5F, 0.25F, 0.0F}},     // within SDR: unchanged
        {{2.5F, 1.25F, 0.0F}, 2.5F, {1.0F, 0.5F, 0.0F}},      // exactly the SDR white
        {{-1.0F, 0.5F, 0.2F}, 1.0F, {0.0F, 0.5F, 0.2F}},      // negative light clipped
        {{5.0F, 5.0F, 5.0F}, 1.0F, {1.0F, 1.0F, 1.0F}},       // bright grey stays white
        {{0.01F, 0.0F, 0.0F}, 0.0F, {1.0F, 0.0F, 0.0F}},      // white level floored at 0.01
    };
    for (const auto& c : cases) {
        const auto out = tone_map_scrgb(c.in, c.white);
        EXPECT_NEAR(out.r, c.out.r, 1e-6) << c.in.r << " " << c.in.g << " " << c.in.b;
        EXPECT_NEAR(out.g, c.out.g, 1e-6);
        EXPECT_NEAR(out.b, c.out.b, 1e-6);
    }
}

TEST(HdrToneMap, EncodesSrgbOnBothSidesOfTheLinearSegment) {
    EXPECT_NEAR(srgb_encode(0.0F), 0.0F, 1e-7);
    EXPECT_NEAR(srgb_encode(0.002F), 0.02584F, 1e-6);
    EXPECT_NEAR(srgb_encode(0.5F), 0.735357F, 1e-5);
    EXPECT_NEAR(srgb_encode(1.0F), 1.0F, 1e-6);
}

TEST(HdrToneMap, ReadsSdrWhiteLevels) {
    EXPECT_EQ(sdr_white_level_from_report(2500), 2.5F);
    EXPECT_EQ(sdr_white_level_from_report(500), 1.0F);
    EXPECT_EQ(sdr_white_level_from_report(10000), 8.0F);
    EXPECT_EQ(sdr_white_level_from_report(0), std::nullopt);
}

TEST(HdrToneMap, ConvertsHalfFloatImagesToBgra) {
    // 0x4000 = 2.0, 0x3800 = 0.5, 0x3400 = 0.25, 0x3C00 = 1.0, 0x7E00 = NaN, 0xBC00 = -1.0
    const uint16_t image[2 * 4] = {0x4000, 0x3800, 0x3400, 0x3C00, 0x7E00, 0xBC00, 0x3C00, 0x3C00};
    uint8_t out[2 * 4] = {};
    convert_hdr_image(image, 8, 2, 1, 1.0F, out, 8);
    auto byte = [](float linear) {
        return static_cast<uint8_t>(std::lround(srgb_encode(linear) * 255.0F));
    };
    EXPECT_EQ(out[0], byte(0.5625F));
    EXPECT_EQ(out[1], byte(0.625F));
    EXPECT_EQ(out[2], 255);
    EXPECT_EQ(out[3], 255);
    EXPECT_EQ(out[4], 255); // blue 1.0
    EXPECT_EQ(out[5], 0);   // green -1.0
    EXPECT_EQ(out[6], 0);   // red NaN
    EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0F, -24));
    EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
}

} // namespace
} // namespace kt_video
