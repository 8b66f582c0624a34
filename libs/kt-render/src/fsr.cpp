#include "kt_render/fsr.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kt_render {

namespace {

using RgbTexel = std::array<float, 3>;

// RCAS never pushes the centre further than this from the neighbours' weighted sum; beyond it
// sharpening turns into visible ringing.
constexpr float kRcasLimit = 0.25F - 1.0F / 16.0F;

// The luma EASU steers by: cheap, green-weighted, only its differences matter.
float steer_luma(const RgbTexel& c) {
    return c[2] * 0.5F + c[0] * 0.5F + c[1];
}

// One axis of one nearest texel's share of the gradient direction and of the edge "length":
// 1 where the centre sits on a clean step, 0 where the gradient reverses (a thin line or noise),
// so that only real edges get the narrow, stretched kernel.
void accumulate_axis(float& dir, float& len, float w, float before, float centre, float after) {
    const float span = after - before;
    const float steepest = std::max(std::abs(after - centre), std::abs(centre - before));
    const float axis_len = std::clamp(std::abs(span) * approx_rcp(steepest), 0.0F, 1.0F);
    dir += span * w;
    len += axis_len * axis_len * w;
}

void accumulate_direction(float& dir_x, float& dir_y, float& len, float w, float up, float left,
                          float centre, float right, float down) {
    accumulate_axis(dir_x, len, w, left, centre, right);
    accumulate_axis(dir_y, len, w, up, centre, down);
}

} // namespace

std::optional<float> rcas_stops(uint8_t sharpening) {
    if (sharpening == 0) {
        return std::nullopt;
    }
    return sharpening == 1 ? 0.5F : 0.0F;
}

FsrPlan plan_fsr(const RectI& dest, uint32_t picture_w, uint32_t picture_h, ZoomView view,
                 uint8_t sharpening) {
    FsrPlan plan;
    plan.out_w = static_cast<uint32_t>(std::max(dest.w, 1));
    plan.out_h = static_cast<uint32_t>(std::max(dest.h, 1));
    const auto pw = static_cast<float>(picture_w);
    const auto ph = static_cast<float>(picture_h);
    const float sx = view.span * pw / static_cast<float>(plan.out_w);
    const float sy = view.span * ph / static_cast<float>(plan.out_h);
    const auto stops = rcas_stops(sharpening);
    plan.rcas = stops.has_value();
    // Output pixel centres onto input texel positions whose integer part is a texel centre,
    // starting at the zoomed region's corner.
    plan.easu.con0 = {sx, sy, 0.5F * sx - 0.5F + view.left * pw, 0.5F * sy - 0.5F + view.top * ph};
    plan.easu.con1 = {1 / pw, 1 / ph, 1 / pw, -1 / ph};
    plan.easu.con2 = {-1 / pw, 2 / ph, 1 / pw, 2 / ph};
    plan.easu.con3 = {0, 4 / ph, 0, 0};
    const auto x = static_cast<float>(dest.x);
    const auto y = static_cast<float>(dest.y);
    if (!plan.rcas) {
        plan.easu.frame = {x, y, 0, 0};
        return plan;
    }
    plan.sharpen.frame = {x, y, std::exp2(-*stops), 0};
    plan.sharpen.lim = {static_cast<float>(plan.out_w - 1), static_cast<float>(plan.out_h - 1), 0,
                        0};
    return plan;
}

float approx_rcp(float a) {
    return std::bit_cast<float>(0x7ef07ebbU - std::bit_cast<uint32_t>(a));
}

float approx_rsqrt(float a) {
    return std::bit_cast<float>(0x5f347d74U - (std::bit_cast<uint32_t>(a) >> 1));
}

const std::array<float, 3>& RgbImageF::at(int32_t x, int32_t y) const {
    const int32_t cx = std::clamp<int32_t>(x, 0, static_cast<int32_t>(width) - 1);
    const int32_t cy = std::clamp<int32_t>(y, 0, static_cast<int32_t>(height) - 1);
    return pixels[static_cast<std::size_t>(cy) * width + static_cast<std::size_t>(cx)];
}

std::array<float, 3> easu_pixel(const RgbImageF& input, const FsrConstants& c, int32_t x,
                                int32_t y) {
    float ppx = static_cast<float>(x) * c.con0[0] + c.con0[2];
    float ppy = static_cast<float>(y) * c.con0[1] + c.con0[3];
    const float fpx = std::floor(ppx);
    const float fpy = std::floor(ppy);
    ppx -= fpx;
    ppy -= fpy;
    const auto ix = static_cast<int32_t>(fpx);
    const auto iy = static_cast<int32_t>(fpy);
    // The 12 texels around the position, f being the one at or up-left of it:
    //     b c
    //   e f g h
    //   i j k l
    //     n o
    struct Tap {
        int32_t dx;
        int32_t dy;
    };
    constexpr std::array<Tap, 12> kTaps{{{0, -1},
                                         {1, -1},
                                         {-1, 0},
                                         {0, 0},
                                         {1, 0},
                                         {2, 0},
                                         {-1, 1},
                                         {0, 1},
                                         {1, 1},
                                         {2, 1},
                                         {0, 2},
                                         {1, 2}}};
    enum { B, C, E, F, G, H, I, J, K, L, N, O };
    std::array<RgbTexel, 12> t{};
    std::array<float, 12> l{};
    for (std::size_t i = 0; i < kTaps.size(); ++i) {
        t[i] = input.at(ix + kTaps[i].dx, iy + kTaps[i].dy);
        l[i] = steer_luma(t[i]);
    }
    float dir_x = 0;
    float dir_y = 0;
    float len = 0;
    accumulate_direction(dir_x, dir_y, len, (1 - ppx) * (1 - ppy), l[B], l[E], l[F], l[G], l[J]);
    accumulate_direction(dir_x, dir_y, len, ppx * (1 - ppy), l[C], l[F], l[G], l[H], l[K]);
    accumulate_direction(dir_x, dir_y, len, (1 - ppx) * ppy, l[F], l[I], l[J], l[K], l[N]);
    accumulate_direction(dir_x, dir_y, len, ppx * ppy, l[G], l[J], l[K], l[L], l[O]);

    // A direction too weak to trust becomes the horizontal axis.
    const float dir_sq = dir_x * dir_x + dir_y * dir_y;
    const bool weak = dir_sq < 1.0F / 32768.0F;
    const float dir_r = weak ? 1.0F : approx_rsqrt(dir_sq);
    dir_x = (weak ? 1.0F : dir_x) * dir_r;
    dir_y *= dir_r;
    len *= 0.5F;
    len *= len;
    // Diagonal edges get a kernel stretched along them (up to sqrt 2), all edges a kernel
    // narrowed across them; the lobe sharpens from a soft window (0.5) towards 0.21.
    const float stretch =
        (dir_x * dir_x + dir_y * dir_y) * approx_rcp(std::max(std::abs(dir_x), std::abs(dir_y)));
    const float len_x = 1 + (stretch - 1) * len;
    const float len_y = 1 - 0.5F * len;
    const float lobe = 0.5F + ((1.0F / 4.0F - 0.04F) - 0.5F) * len;
    const float clip = approx_rcp(lobe);

    RgbTexel sum{};
    float weight = 0;
    for (std::size_t i = 0; i < kTaps.size(); ++i) {
        const float ox = static_cast<float>(kTaps[i].dx) - ppx;
        const float oy = static_cast<float>(kTaps[i].dy) - ppy;
        const float vx = (ox * dir_x + oy * dir_y) * len_x;
        const float vy = (ox * -dir_y + oy * dir_x) * len_y;
        const float d2 = std::min(vx * vx + vy * vy, clip);
        // A Lanczos-2-like lobe from two polynomials: base (25/16)(2/5 d2 - 1)^2 - 9/16 times
        // window (lobe d2 - 1)^2.
        float wb = 2.0F / 5.0F * d2 - 1;
        float wa = lobe * d2 - 1;
        wb *= wb;
        wa *= wa;
        wb = 25.0F / 16.0F * wb - (25.0F / 16.0F - 1);
        const float w = wb * wa;
        for (std::size_t ch = 0; ch < 3; ++ch) {
            sum[ch] += t[i][ch] * w;
        }
        weight += w;
    }
    // The negative lobes may not ring past the four nearest texels.
    RgbTexel out{};
    for (std::size_t ch = 0; ch < 3; ++ch) {
        const float lo = std::min({t[F][ch], t[G][ch], t[J][ch], t[K][ch]});
        const float hi = std::max({t[F][ch], t[G][ch], t[J][ch], t[K][ch]});
        out[ch] = std::min(hi, std::max(lo, sum[ch] * (1 / weight)));
    }
    return out;
}

std::array<float, 3> rcas_pixel(const RgbImageF& input, const FsrConstants& c, int32_t x,
                                int32_t y) {
    const auto lim_x = static_cast<int32_t>(c.lim[0]);
    const auto lim_y = static_cast<int32_t>(c.lim[1]);
    auto load = [&](int32_t px, int32_t py) {
        return input.at(std::clamp(px, 0, lim_x), std::clamp(py, 0, lim_y));
    };
    //   b
    // d e f
    //   h
    const RgbTexel b = load(x, y - 1);
    const RgbTexel d = load(x - 1, y);
    const RgbTexel e = load(x, y);
    const RgbTexel f = load(x + 1, y);
    const RgbTexel h = load(x, y + 1);
    float largest = -1e30F;
    for (std::size_t ch = 0; ch < 3; ++ch) {
        const float mn = std::min({b[ch], d[ch], f[ch], h[ch]});
        const float mx = std::max({b[ch], d[ch], f[ch], h[ch]});
        // The most negative lobe that keeps the result inside 0..1 on each side.
        const float hit_min = std::min(mn, e[ch]) / std::max(4 * mx, 1.0F / 65536.0F);
        const float hit_max = (1 - std::max(mx, e[ch])) / std::min(4 * mn - 4, -1.0F / 65536.0F);
        largest = std::max(largest, std::max(-hit_min, hit_max));
    }
    const float lobe = std::max(-kRcasLimit, std::min(largest, 0.0F)) * c.frame[2];
    RgbTexel out{};
    for (std::size_t ch = 0; ch < 3; ++ch) {
        const float v = (lobe * (b[ch] + d[ch] + f[ch] + h[ch]) + e[ch]) / (4 * lobe + 1);
        out[ch] = std::clamp(v, 0.0F, 1.0F);
    }
    return out;
}

RgbImageF easu_image(const RgbImageF& input, const FsrConstants& c, uint32_t out_w,
                     uint32_t out_h) {
    RgbImageF out{out_w, out_h, std::vector<RgbTexel>(std::size_t{out_w} * out_h)};
    for (uint32_t y = 0; y < out_h; ++y) {
        for (uint32_t x = 0; x < out_w; ++x) {
            out.pixels[std::size_t{y} * out_w + x] =
                easu_pixel(input, c, static_cast<int32_t>(x), static_cast<int32_t>(y));
        }
    }
    return out;
}

RgbImageF rcas_image(const RgbImageF& input, const FsrConstants& c) {
    RgbImageF out{input.width, input.height, std::vector<RgbTexel>(input.pixels.size())};
    for (uint32_t y = 0; y < input.height; ++y) {
        for (uint32_t x = 0; x < input.width; ++x) {
            out.pixels[std::size_t{y} * input.width + x] =
                rcas_pixel(input, c, static_cast<int32_t>(x), static_cast<int32_t>(y));
        }
    }
    return out;
}

} // namespace kt_render
