// Colours host to guest through the real chain: the host's capture pipeline and encoder
// (libx264, plain 4:2:0 in BT.709 and stacked 4:4:4 in BT.601), the guest's decoder, and the
// guest's drawing (the CPU canvas and the reference renderer). Pure red, green and blue and a
// grey ramp must come out within two levels a channel.

#include "fakes.hpp"
#include "kt_render/cpu_canvas.hpp"
#include "kt_render/reference.hpp"
#include "kt_video/capture.hpp"
#include "kt_video/decoder.hpp"

#include <array>
#include <gtest/gtest.h>

namespace kt_render {
namespace {

using namespace std::chrono_literals;
using kt_video::ColourMatrix;
using kt_video::DecodedPicture;

constexpr uint32_t kWidth = 128;
constexpr uint32_t kHeight = 64;

// Eight 16-pixel columns: red, green, blue, then a grey ramp, on the top half; a finer grey
// ramp (sixteen steps, 8 pixels each) on the bottom half. BGRA.
std::array<uint8_t, 3> source_rgb(uint32_t x, uint32_t y) {
    if (y >= kHeight / 2) {
        const auto g = static_cast<uint8_t>(std::min(255U, x / 8 * 17));
        return {g, g, g};
    }
    switch (x / 16) {
    case 0:
        return {255, 0, 0};
    case 1:
        return {0, 255, 0};
    case 2:
        return {0, 0, 255};
    default: {
        const auto g = static_cast<uint8_t>((x / 16 - 3) * 255 / 4);
        return {g, g, g};
    }
    }
}

void paint(const kt_video::CaptureBox& box, uint8_t* dst, int stride, uint8_t) {
    for (uint32_t y = 0; y < box.height; ++y) {
        for (uint32_t x = 0; x < box.width; ++x) {
            const auto rgb = source_rgb(x, y);
            uint8_t* px = dst + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
            px[0] = rgb[2];
            px[1] = rgb[1];
            px[2] = rgb[0];
            px[3] = 255;
        }
    }
}

// The host's picture as the guest's decoder hands it on, after a few frames (a stacked stream's
// keyframe has a blank auxiliary view; the pictures after it carry full chroma).
std::optional<DecodedPicture> through_the_pipeline(bool stacked) {
    kt_video::testing::FakeTime time;
    auto source = std::make_unique<kt_video::testing::FakeSource>(time, kWidth, kHeight);
    auto* fake = source.get();
    fake->pattern = paint;
    kt_video::EncoderSettings s;
    s.forced_encoder = "libx264";
    s.bitrate = 20'000'000;
    s.want_avc444 = stacked;
    auto pipeline = kt_video::open_capture_pipeline(s, 2s, {}, std::move(source), time);
    EXPECT_TRUE(pipeline.has_value()) << (pipeline ? "" : pipeline.error().display());
    if (!pipeline) {
        return std::nullopt;
    }
    auto decoder =
        kt_video::open_decoder(kt_video::VideoCodec::H264, kt_video::DecoderAccel::Software);
    EXPECT_TRUE(decoder.has_value());
    if (!decoder) {
        return std::nullopt;
    }
    std::optional<DecodedPicture> last;
    for (int frame = 0; frame < 4; ++frame) {
        fake->updates.push_back({time.now() + 20ms, false, static_cast<uint8_t>(frame)});
        for (int step = 0; step < 40; ++step) {
            auto r = kt_video::capture_and_encode(*pipeline);
            if (!r || !*r) {
                continue;
            }
            const auto& unit = (**r).data;
            EXPECT_TRUE(decoder->send_packet(unit, static_cast<uint64_t>(frame)).has_value());
            auto picture = kt_video::present_decoded_frame(*decoder, kt_video::Clock::now(),
                                                           static_cast<uint64_t>(frame));
            if (picture && *picture) {
                last = std::move(**picture);
            }
            break;
        }
    }
    return last;
}

TEST(ColourPipeline, PrimariesAndGreysArriveWithinTwoLevels) {
    struct Case {
        const char* name;
        bool stacked;
        ColourMatrix matrix;
    };
    const Case cases[] = {
        {"plain 4:2:0, BT.709", false, ColourMatrix::Bt709},
        {"stacked 4:4:4, BT.601", true, ColourMatrix::Bt601},
    };
    for (const Case& c : cases) {
        const auto picture = through_the_pipeline(c.stacked);
        ASSERT_TRUE(picture.has_value()) << c.name;
        EXPECT_EQ(picture->matrix, c.matrix) << c.name;
        EXPECT_EQ(picture->avc444_tag.has_value(), c.stacked) << c.name;
        if (c.stacked) {
            ASSERT_TRUE(picture->avc444_tag->aux_valid) << c.name;
        }
        CpuCanvas canvas;
        ASSERT_TRUE(canvas.upload_frame(DecodedPicture{*picture})) << c.name;
        std::vector<uint8_t> bgra(std::size_t{kWidth} * kHeight * 4);
        canvas.resize(kWidth, kHeight);
        canvas.draw(std::nullopt, {}, {bgra.data(), std::size_t{kWidth} * 4, kWidth, kHeight});
        const RgbaImage reference = reference_draw(*picture, kWidth, kHeight, ZoomView::identity());
        int worst_canvas = 0;
        int worst_reference = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                // Away from the edges between colours, where 4:2:0 and the codec blur.
                const uint32_t block = y >= kHeight / 2 ? 8 : 16;
                const uint32_t in_block = x % block;
                const uint32_t row = y % (kHeight / 2);
                if (in_block < 3 || in_block >= block - 3 || row < 3 || row >= kHeight / 2 - 3) {
                    continue;
                }
                const auto want = source_rgb(x, y);
                const std::size_t at = (std::size_t{y} * kWidth + x) * 4;
                for (int ch = 0; ch < 3; ++ch) {
                    const int expected = want[static_cast<std::size_t>(ch)];
                    worst_canvas = std::max(
                        worst_canvas,
                        std::abs(int{bgra[at + 2 - static_cast<std::size_t>(ch)]} - expected));
                    worst_reference =
                        std::max(worst_reference,
                                 std::abs(int{reference.rgba[at + static_cast<std::size_t>(ch)]} -
                                          expected));
                }
            }
        }
        EXPECT_LE(worst_canvas, 2) << c.name;
        EXPECT_LE(worst_reference, 2) << c.name;
    }
}

} // namespace
} // namespace kt_render
