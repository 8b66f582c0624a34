// The CPU drawing path against the reference renderer: every layout, scale, crop and letterbox
// the window meets, the stacked 4:4:4 recombination, and the overlays drawn over the picture.

#include "cpu_rows.hpp"
#include "kt_render/cpu_canvas.hpp"
#include "kt_render/picture.hpp"
#include "kt_render/reference.hpp"
#include "kt_video/avc444.hpp"
#include "pictures.hpp"

#include <gtest/gtest.h>
#include <random>

namespace kt_render {
namespace {

using kt_video::ColourMatrix;
using kt_video::DecodedPicture;
using kt_video::PlaneLayout;

using test::detailed;
using test::texture_at;

DecodedPicture stacked(uint32_t w, uint32_t h, PlaneLayout layout, bool aux_valid) {
    std::vector<uint8_t> planes[3];
    for (uint32_t i = 0; i < 3; ++i) {
        planes[i].resize(std::size_t{w} * h);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                planes[i][std::size_t{y} * w + x] = texture_at(x, y, i + 5);
            }
        }
    }
    DecodedPicture p =
        test::stack_444(planes[0], planes[1], planes[2], w, h, kt_video::avc444_aux_top(h), layout);
    p.full_range = true;
    p.avc444_tag->aux_valid = aux_valid;
    return p;
}

struct Diff {
    int max = 0;
    double mean = 0;
};

// The canvas's BGRA against the reference's RGBA, leaving out the navigator (the reference
// draws the picture alone).
Diff compare(const std::vector<uint8_t>& bgra, const RgbaImage& want,
             std::optional<RectI> skip = std::nullopt) {
    Diff d;
    double sum = 0;
    for (std::size_t i = 0; i < want.rgba.size(); i += 4) {
        const auto x = static_cast<int32_t>(i / 4 % want.width);
        const auto y = static_cast<int32_t>(i / 4 / want.width);
        if (skip && x >= skip->x - 2 && x < skip->x + skip->w + 2 && y >= skip->y - 2 &&
            y < skip->y + skip->h + 2) {
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            const int got = bgra[i + 2 - static_cast<std::size_t>(c)];
            const int delta = std::abs(got - int{want.rgba[i + static_cast<std::size_t>(c)]});
            d.max = std::max(d.max, delta);
            sum += delta;
        }
    }
    d.mean = sum / static_cast<double>(want.rgba.size() / 4 * 3);
    return d;
}

// A canvas and the buffer it draws into, kept from one draw to the next as the window's image
// is: a draw that shows the same picture finds the last frame there.
struct Window {
    CpuCanvas canvas;
    std::vector<uint8_t> pixels;

    const std::vector<uint8_t>& draw(uint32_t w, uint32_t h, const DrawView& view,
                                     std::optional<std::pair<float, float>> cursor = std::nullopt) {
        pixels.resize(std::size_t{w} * h * 4);
        canvas.resize(w, h);
        canvas.draw(cursor, view, {pixels.data(), std::size_t{w} * 4, w, h});
        return pixels;
    }
};

TEST(CpuCanvas, DrawsWhatTheReferenceDraws) {
    const DecodedPicture i420 = detailed(96, 64, PlaneLayout::I420, false, ColourMatrix::Bt601);
    const DecodedPicture i420_709 = detailed(96, 64, PlaneLayout::I420, true, ColourMatrix::Bt709);
    const DecodedPicture odd = detailed(95, 63, PlaneLayout::I420, false, ColourMatrix::Bt709);
    const DecodedPicture nv12 = detailed(96, 64, PlaneLayout::Nv12, true, ColourMatrix::Bt709);
    const DecodedPicture i444 = detailed(96, 64, PlaneLayout::I444, false, ColourMatrix::Bt601);
    const DecodedPicture packed = stacked(96, 64, PlaneLayout::Nv12, true);
    const DecodedPicture blank = stacked(96, 64, PlaneLayout::I420, false);
    struct Case {
        const char* name;
        const DecodedPicture* picture;
        uint32_t w, h;
        ZoomView view;
        ScalePath path;
    };
    const ZoomView whole = ZoomView::identity();
    const Case cases[] = {
        {"4:2:0 one to one", &i420, 96, 64, whole, ScalePath::OneToOne},
        {"4:2:0 BT.709 full range one to one", &i420_709, 96, 64, whole, ScalePath::OneToOne},
        {"odd-sized 4:2:0 one to one", &odd, 95, 63, whole, ScalePath::OneToOne},
        {"NV12 one to one", &nv12, 96, 64, whole, ScalePath::OneToOne},
        {"4:4:4 one to one", &i444, 96, 64, whole, ScalePath::OneToOne},
        {"stacked NV12 one to one", &packed, 96, 64, whole, ScalePath::OneToOne},
        {"stacked, blank auxiliary view", &blank, 96, 64, whole, ScalePath::OneToOne},
        // 96 x 64 in 60 x 40: 1.6 luma texels a pixel, 0.8 chroma: area luma, guided chroma.
        {"4:2:0 reduced by 1.6", &i420, 60, 40, whole, ScalePath::Reduction},
        // In 30 x 20: 3.2 and 1.6: area luma and area chroma.
        {"4:2:0 reduced by 3.2", &i420, 30, 20, whole, ScalePath::Reduction},
        {"NV12 reduced by 3.2", &nv12, 30, 20, whole, ScalePath::Reduction},
        {"4:4:4 reduced", &i444, 50, 40, whole, ScalePath::Reduction},
        {"stacked reduced", &packed, 50, 40, whole, ScalePath::Reduction},
        // Without FSR every enlargement is bilinear.
        {"4:2:0 enlarged, letterboxed top and bottom", &i420, 200, 170, whole, ScalePath::Bilinear},
        {"NV12 enlarged, letterboxed left and right", &nv12, 250, 120, whole, ScalePath::Bilinear},
        {"4:4:4 enlarged", &i444, 150, 100, whole, ScalePath::Bilinear},
        // A zoom on the square (0.25, 0.3) + 0.5: half the picture over the whole window.
        {"4:2:0 zoomed in", &i420, 96, 64, {0.25F, 0.3F, 0.5F}, ScalePath::Bilinear},
        {"stacked zoomed in", &packed, 96, 64, {0.5F, 0.5F, 0.5F}, ScalePath::Bilinear},
    };
    // One canvas for every case: each picture reuses the buffers the previous one left.
    Window window;
    for (const Case& c : cases) {
        ASSERT_TRUE(window.canvas.upload_frame(DecodedPicture{*c.picture})) << c.name;
        DrawView view;
        view.view = c.view;
        const auto got = window.draw(c.w, c.h, view);
        EXPECT_EQ(window.canvas.outcome().scale_path, static_cast<uint8_t>(c.path)) << c.name;
        DecodedPicture plain = *c.picture;
        const RgbaImage want = reference_draw(plain, c.w, c.h, c.view, {.fsr = false});
        const auto pw = static_cast<float>(c.picture->shown_width());
        const auto ph = static_cast<float>(c.picture->shown_height());
        const auto nav = c.view.zoomed()
                             ? navigator_rect(static_cast<float>(c.w), static_cast<float>(c.h),
                                              static_cast<uint32_t>(pw), static_cast<uint32_t>(ph))
                             : std::nullopt;
        const Diff diff = compare(got, want, nav);
        // Float sums in another order: a level at a rounding edge, never more.
        EXPECT_LE(diff.max, 1) << c.name;
        EXPECT_LT(diff.mean, 0.05) << c.name;
    }
}

TEST(CpuCanvas, TheSimdRowKernelsMatchThePlainOnes) {
    // 37 pairs: four 8-pair blocks and a tail of 5, over random rows and slopes either side of 0;
    // luma rows of 75 columns: two 16-site blocks, a tail of 5 and an odd width's last site.
    constexpr std::size_t kPairs = 37;
    constexpr uint32_t kLumaWidth = 2 * kPairs + 1;
    const rows::Kernels& fast = rows::kernels();
    const rows::Kernels& plain = rows::plain_kernels();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0, 1);
    std::uniform_real_distribution<float> slope(-3, 3);
    auto bytes = [&](std::size_t n) {
        std::vector<uint8_t> out(n);
        for (auto& b : out) {
            b = static_cast<uint8_t>(rng());
        }
        return out;
    };
    auto floats = [&](std::size_t n, auto& dist) {
        std::vector<float> out(n);
        for (auto& f : out) {
            f = dist(rng);
        }
        return out;
    };
    const std::vector<uint8_t> luma = bytes(2 * kPairs);
    const std::vector<uint8_t> r0 = bytes(kLumaWidth);
    const std::vector<uint8_t> r1 = bytes(kLumaWidth);
    const std::vector<uint8_t> cu = bytes(2 * kPairs);
    const std::vector<uint8_t> cv = bytes(2 * kPairs);
    const auto site = floats(kPairs + 2, unit);
    const auto u = floats(kPairs + 2, unit);
    const auto v = floats(kPairs + 2, unit);
    const auto site_b = floats(kPairs + 2, unit);
    const auto u_b = floats(kPairs + 2, unit);
    const auto v_b = floats(kPairs + 2, unit);
    const auto su = floats(kPairs + 1, slope);
    const auto sv = floats(kPairs + 1, slope);

    // The float stages: the same sums, rounded once more or less where multiply-adds fuse.
    auto floats_of = [&](const rows::Kernels& k) {
        std::vector<float> out;
        std::vector<float> row(kPairs + 1);
        k.site(r0.data(), r1.data(), kLumaWidth, row.data());
        out.insert(out.end(), row.begin(), row.end());
        k.unorm(luma.data(), kPairs, row.data());
        out.insert(out.end(), row.begin(), row.end() - 1);
        k.blend(site.data(), site_b.data(), 0.25F, kPairs, row.data());
        out.insert(out.end(), row.begin(), row.end() - 1);
        std::vector<float> slope_v(kPairs + 1);
        k.slope(site.data(), site_b.data(), u.data(), u_b.data(), v.data(), v_b.data(), kPairs + 1,
                row.data(), slope_v.data());
        out.insert(out.end(), row.begin(), row.end());
        out.insert(out.end(), slope_v.begin(), slope_v.end());
        std::copy(site.begin(), site.end() - 1, row.begin());
        k.accumulate(luma.data(), 0.3F, kPairs + 1, row.data());
        out.insert(out.end(), row.begin(), row.end());
        return out;
    };
    const auto got_floats = floats_of(fast);
    const auto want_floats = floats_of(plain);
    ASSERT_EQ(got_floats.size(), want_floats.size());
    for (std::size_t i = 0; i < got_floats.size(); ++i) {
        ASSERT_NEAR(got_floats[i], want_floats[i], 1e-5F * std::max(1.0F, std::abs(want_floats[i])))
            << "value " << i;
    }

    for (const bool full : {false, true}) {
        const rows::Colour colour =
            full ? rows::Colour{1, 0, 1, 1.5748F, 0.1873F, 0.4681F, 1.8556F}
                 : rows::Colour{255.0F / 219, 16.0F / 255, 255.0F / 224, 1.402F,
                                0.344136F,    0.714136F,   1.772F};
        auto pixels_of = [&](const rows::Kernels& k) {
            std::vector<uint8_t> out(16 * kPairs);
            k.guided(luma.data(), site.data(), u.data(), v.data(), su.data(), sv.data(), kPairs,
                     colour, out.data());
            k.full(luma.data(), cu.data(), cv.data(), 2 * kPairs, colour, out.data() + 8 * kPairs);
            std::vector<uint8_t> converted(4 * (kPairs + 2));
            k.convert(site.data(), u.data(), v.data(), kPairs + 2, colour, converted.data());
            out.insert(out.end(), converted.begin(), converted.end());
            return out;
        };
        const auto got = pixels_of(fast);
        const auto want = pixels_of(plain);
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Fused multiply-adds round once where the plain loop rounds twice.
            ASSERT_LE(std::abs(int{got[i]} - int{want[i]}), 1) << "byte " << i;
        }
    }
}

TEST(CpuCanvas, RecombinationIsTheSplitsExactInverse) {
    // The host's own split of random colours, both chroma layouts, taken apart again.
    constexpr uint32_t kW = 36;
    constexpr uint32_t kH = 34;
    std::mt19937 rng(5);
    std::vector<uint8_t> bgra(std::size_t{kW} * kH * 4);
    for (auto& b : bgra) {
        b = static_cast<uint8_t>(rng());
    }
    const auto full = kt_video::bgra_to_yuv444_bt601_full(bgra.data(), kW * 4, kW, kH);
    const uint32_t top = kt_video::avc444_aux_top(kH);
    for (const auto layout : {PlaneLayout::Nv12, PlaneLayout::I420}) {
        DecodedPicture p = test::planar(kW, top + kH, layout);
        p.avc444_tag = kt_video::Avc444Tag{kW, kH, top, true};
        const bool nv12 = layout == PlaneLayout::Nv12;
        kt_video::split_avc444(full, top, false,
                               {p.planes[0].data(), static_cast<int>(kW), p.planes[1].data(),
                                nv12 ? p.planes[1].data() + 1 : p.planes[2].data(),
                                static_cast<int>(nv12 ? kW : kW / 2), nv12 ? 2 : 1});
        ASSERT_TRUE(check_picture(p));
        std::vector<uint8_t> y;
        std::vector<uint8_t> u;
        std::vector<uint8_t> v;
        recombine_stacked(p, y, u, v);
        EXPECT_EQ(y, full.y);
        EXPECT_EQ(u, full.u);
        EXPECT_EQ(v, full.v);
    }
}

TEST(CpuCanvas, OverlaysLandWhereTheGpuPutsThem) {
    // A flat grey 40 x 20 picture one to one in a 40 x 40 window (shown from y = 10).
    DecodedPicture grey = test::planar(40, 20, PlaneLayout::I444);
    grey.full_range = true;
    Window window;
    CpuCanvas& canvas = window.canvas;
    ASSERT_TRUE(canvas.upload_frame(std::move(grey)));
    // A 2 x 2 opaque red cursor with its hot spot at (1, 1), at picture pixel (10, 5).
    std::vector<uint8_t> cursor(2 * 2 * 4, 0);
    for (std::size_t i = 0; i < cursor.size(); i += 4) {
        cursor[i] = 255;
        cursor[i + 3] = 255;
    }
    ASSERT_TRUE(canvas.set_cursor_image(cursor, 2, 2, 1, 1));
    // A 1 x 1 white sprite at half alpha, anchored on itself, at picture pixel (30, 15).
    canvas.set_sprite(7, {{255, 255, 255, 255}, 1, 1, 0, 0});
    DrawView view;
    view.pointers.push_back({7, 30, 15, 0.5F});
    view.marker_shown = true;
    view.marker_x = 20;
    view.marker_y = 30;
    const auto got = window.draw(40, 40, view, std::pair{10.0F, 5.0F});
    auto at = [&](uint32_t x, uint32_t y) {
        const uint8_t* px = &got[(std::size_t{y} * 40 + x) * 4];
        return std::array<int, 3>{px[2], px[1], px[0]};
    };
    struct Case {
        const char* name;
        uint32_t x, y;
        std::array<int, 3> rgb;
    };
    const Case cases[] = {
        // The picture: y 10..29; the clear colour above it.
        {"clear colour above", 5, 2, {9, 9, 12}},
        {"picture", 2, 12, {128, 128, 128}},
        // Cursor rectangle (10 - 1, 10 + 5 - 1, 2, 2) = pixels 9..10 x 14..15.
        {"cursor top left", 9, 14, {255, 0, 0}},
        {"cursor bottom right", 10, 15, {255, 0, 0}},
        {"beside the cursor", 11, 15, {128, 128, 128}},
        // Sprite at (30, 10 + 15): white at half alpha over grey.
        {"sprite", 30, 25, {192, 192, 192}},
        // The marker's centre (below the picture) lies in its gap; the right arm starts 6
        // pixels right.
        {"marker gap", 20, 30, {9, 9, 12}},
        {"marker arm", 27, 30, {197, 211, 142}},
    };
    for (const Case& c : cases) {
        const auto rgb = at(c.x, c.y);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(rgb[static_cast<std::size_t>(i)], c.rgb[static_cast<std::size_t>(i)], 1)
                << c.name << " channel " << i;
        }
    }
}

TEST(CpuCanvas, APictureIsConvertedOncePerPictureAndGeometry) {
    const DecodedPicture p = detailed(64, 32, PlaneLayout::I420, true, ColourMatrix::Bt709);
    Window window;
    CpuCanvas& canvas = window.canvas;
    ASSERT_TRUE(canvas.upload_frame(DecodedPicture{p}));
    DrawView view;
    (void)window.draw(64, 32, view);
    // Cursor moves and animation ticks present again without converting.
    (void)window.draw(64, 32, view, std::pair{3.0F, 4.0F});
    (void)window.draw(64, 32, view);
    EXPECT_EQ(canvas.layer_draws(), 1U);
    // A new picture, a new size and a new zoom each convert once more.
    ASSERT_TRUE(canvas.upload_frame(DecodedPicture{p}));
    (void)window.draw(64, 32, view);
    (void)window.draw(80, 40, view);
    view.view = {0.1F, 0.1F, 0.5F};
    (void)window.draw(80, 40, view);
    (void)window.draw(80, 40, view);
    EXPECT_EQ(canvas.layer_draws(), 4U);
    // So does a target the canvas did not draw last, even at the same address.
    canvas.forget_target();
    (void)window.draw(80, 40, view);
    EXPECT_EQ(canvas.layer_draws(), 5U);
}

TEST(CpuCanvas, OverlaysThatMoveLeaveNothingBehind) {
    // One window presents a sequence of overlay states over one picture, converting it once;
    // each frame must equal what a fresh canvas draws for that state alone.
    const DecodedPicture p = detailed(96, 64, PlaneLayout::I420, true, ColourMatrix::Bt709);
    std::vector<uint8_t> cursor(6 * 5 * 4);
    for (std::size_t i = 0; i < cursor.size(); ++i) {
        cursor[i] = static_cast<uint8_t>(i * 37 + 11); // alpha varies too
    }
    const PointerSprite sprite{std::vector<uint8_t>(4 * 3 * 4, 200), 4, 3, 1, 1};
    struct Case {
        const char* name;
        std::optional<std::pair<float, float>> cursor;
        std::vector<SpriteDraw> pointers;
        bool marker;
        ZoomView view;
    };
    const ZoomView whole = ZoomView::identity();
    // 120 x 80 window: the 96 x 64 picture enlarged by 1.25, no bars.
    const Case cases[] = {
        {"nothing over the picture", std::nullopt, {}, false, whole},
        {"cursor", std::pair{10.0F, 10.0F}, {}, false, whole},
        {"cursor moved, overlapping where it was", std::pair{12.0F, 11.0F}, {}, false, whole},
        {"cursor and a sprite over it", std::pair{12.0F, 11.0F}, {{3, 13, 12, 0.7F}}, false, whole},
        {"sprite at the edge, marker", std::nullopt, {{3, 95, 63, 1}}, true, whole},
        {"all gone", std::nullopt, {}, false, whole},
        // Zoomed: the navigator sits in the corner, the marker crosses it.
        {"zoomed with navigator and marker", std::pair{40.0F, 30.0F}, {}, true, {0.2F, 0.2F, 0.5F}},
        {"zoomed, marker gone", std::pair{41.0F, 30.0F}, {}, false, {0.2F, 0.2F, 0.5F}},
    };
    Window window;
    ASSERT_TRUE(window.canvas.upload_frame(DecodedPicture{p}));
    ASSERT_TRUE(window.canvas.set_cursor_image(cursor, 6, 5, 2, 2));
    window.canvas.set_sprite(3, sprite);
    for (const Case& c : cases) {
        DrawView view;
        view.pointers = c.pointers;
        view.marker_shown = c.marker;
        view.marker_x = 100;
        view.marker_y = 70;
        view.view = c.view;
        const std::vector<uint8_t> got = window.draw(120, 80, view, c.cursor);
        Window fresh;
        ASSERT_TRUE(fresh.canvas.upload_frame(DecodedPicture{p}));
        ASSERT_TRUE(fresh.canvas.set_cursor_image(cursor, 6, 5, 2, 2));
        fresh.canvas.set_sprite(3, sprite);
        EXPECT_EQ(got, fresh.draw(120, 80, view, c.cursor)) << c.name;
    }
    // The whole picture once, the zoomed view once.
    EXPECT_EQ(window.canvas.layer_draws(), 2U);
}

} // namespace
} // namespace kt_render
