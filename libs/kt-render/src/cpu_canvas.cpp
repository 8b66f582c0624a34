/*
 * Draws one decoded picture and its overlays into a BGRA buffer on the CPU. prepare_picture checks
 * a decoded picture and brings it to separate Y, U and V planes, and draw_picture scales and
 * converts those planes, with a streamed path for one to one and a separable one for the rest.
 * CpuCanvas keeps the picture in the target between frames: draw repaints it only when the
 * picture, client size, view or target changes, and otherwise restores the pixels saved under the
 * last overlays. So whatever paints an overlay must call save_under first, and the caller must
 * leave the target's pixels alone between draws.
 */
#include "kt_render/cpu_canvas.hpp"

#include "cpu_rows.hpp"
#include "kt_render/picture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace kt_render {

namespace {

// The GPU program's epsilon: flat or noisy neighbourhoods stay plain bilinear.
constexpr float kGuideEps = 16.0F / (255.0F * 255.0F);
// In chroma texels, added to horizontal chroma positions only; vertical ones get no offset. At one
// to one, column 0 has its centre at 0.5 luma texels, which becomes 0.25 + 0.125 = 0.375 in the
// chroma plane.
constexpr float kSitingX = 0.125F;
constexpr float kInv255 = 1.0F / 255.0F;

// Does no bounds check of its own, so the indices must already be clamped, as linear_at does.
float sample(const std::vector<uint8_t>& plane, uint32_t w, uint32_t x, uint32_t y) {
    return static_cast<float>(plane[std::size_t{y} * w + x]) * kInv255;
}

// n must be at least 1: with 0 the upper bound would be -1, below the lower one, and std::clamp
// has no defined result for that.
int32_t clamp_index(int32_t i, uint32_t n) {
    return std::clamp<int32_t>(i, 0, static_cast<int32_t>(n) - 1);
}

// Bilinear read of an 8-bit plane at texel coordinates (x, y), clamped to the edge.
float linear_at(const std::vector<uint8_t>& plane, uint32_t w, uint32_t h, float x, float y) {
    // Texel centres lie at half coordinates, so the half comes off before the split into index and
    // fraction. x = 2.5 gives index 2 with fraction 0 and reads texel 2 alone; x = 0.2 gives index
    // -1, and both neighbours clamp to texel 0.
    const float px = x - 0.5F;
    const float py = y - 0.5F;
    const float fx = std::floor(px);
    const float fy = std::floor(py);
    const float tx = px - fx;
    const float ty = py - fy;
    const auto x0 = static_cast<uint32_t>(clamp_index(static_cast<int32_t>(fx), w));
    const auto x1 = static_cast<uint32_t>(clamp_index(static_cast<int32_t>(fx) + 1, w));
    const auto y0 = static_cast<uint32_t>(clamp_index(static_cast<int32_t>(fy), h));
    const auto y1 = static_cast<uint32_t>(clamp_index(static_cast<int32_t>(fy) + 1, h));
    const float top = sample(plane, w, x0, y0) * (1 - tx) + sample(plane, w, x1, y0) * tx;
    const float bottom = sample(plane, w, x0, y1) * (1 - tx) + sample(plane, w, x1, y1) * tx;
    return top * (1 - ty) + bottom * ty;
}

// The 2 x 2 chroma neighbourhood whose corner is (qx, qy), each corner clamped to the plane.
struct Quad {
    // Flat plane indices in the order top left, top right, bottom left, bottom right.
    // guided_chroma lists its four weights in the same order, so the two must change together.
    std::array<uint32_t, 4> at{};
};

// Bit 0 of k picks the column and bit 1 the row. A corner of -1 is allowed: it clamps to texel 0,
// and the neighbourhood then holds the edge texel twice.
Quad quad_at(int32_t qx, int32_t qy, uint32_t cw, uint32_t ch) {
    Quad q;
    for (int k = 0; k < 4; ++k) {
        const auto x = static_cast<uint32_t>(clamp_index(qx + (k & 1), cw));
        const auto y = static_cast<uint32_t>(clamp_index(qy + (k >> 1), ch));
        q.at[static_cast<std::size_t>(k)] = y * cw + x;
    }
    return q;
}

// How strongly chroma follows luma across a neighbourhood: covariance over variance, damped.
float slope(const std::array<float, 4>& l, const std::array<float, 4>& c) {
    // Luma 0, 0, 1, 1 with chroma 0.4, 0.4, 0.6, 0.6 has variance 0.25 and covariance 0.05, so the
    // slope is just under 0.2. The epsilon equals the variance of a luma spread of 4 levels in
    // 255: at that spread the slope is halved, and on flat luma it keeps the division from being 0
    // / 0.
    const float lm = (l[0] + l[1] + l[2] + l[3]) / 4;
    const float cm = (c[0] + c[1] + c[2] + c[3]) / 4;
    float var = 0;
    float cov = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        var += (l[k] - lm) * (l[k] - lm);
        cov += (l[k] - lm) * (c[k] - cm);
    }
    return (cov / 4) / (var / 4 + kGuideEps);
}

// Pads a row of n values by one clamped column on each side (index k is column k - 1).
void pad_row(float* row, uint32_t n) {
    // The row must have room for n + 2 values with the real ones at 1 to n, and n must be at least
    // 1. The padding lets the kernels read a left and a right neighbour at the picture's edges
    // without a test per column.
    row[0] = row[1];
    row[n + 1] = row[n];
}

// The luma at every chroma sample's site and the slopes of every 2 x 2 neighbourhood over the
// whole picture: the scaled draws read any neighbourhood, where one to one streams them a row
// at a time instead.
void fill_guides(PreparedPicture& p) {
    const rows::Kernels& kn = rows::kernels();
    const uint32_t cw = p.chroma_w;
    const uint32_t ch = p.chroma_h;
    p.site_luma.resize(std::size_t{cw} * ch);
    for (uint32_t cy = 0; cy < ch; ++cy) {
        // Each chroma row takes its luma from the two rows it covers. With an odd height the last
        // one has no partner: at height 5, chroma row 2 uses row 4 twice, because min(5, 4) is 4.
        const uint8_t* r0 = p.y.data() + std::size_t{2 * cy} * p.width;
        const uint8_t* r1 = p.y.data() + std::size_t{std::min(2 * cy + 1, p.height - 1)} * p.width;
        kn.site(r0, r1, p.width, p.site_luma.data() + std::size_t{cy} * cw);
    }
    // Neighbourhood corners run from -1 to cw - 1 and from -1 to ch - 1, one more than there are
    // samples on each axis. Corner (qx, qy) is stored at row qy + 1, column qx + 1, and
    // draw_picture looks the slopes up with the same shift.
    const std::size_t stride = std::size_t{cw} + 1;
    p.slope_u.resize(stride * (ch + 1));
    p.slope_v.resize(stride * (ch + 1));
    // One allocation cut into six padded rows: site luma, U and V, each for the upper (a) and the
    // lower (b) chroma row of the neighbourhood.
    std::vector<float> rows(6 * (std::size_t{cw} + 2));
    float* la = rows.data();
    float* lb = la + cw + 2;
    float* ua = lb + cw + 2;
    float* ub = ua + cw + 2;
    float* va = ub + cw + 2;
    float* vb = va + cw + 2;
    for (int32_t qy = -1; qy < static_cast<int32_t>(ch); ++qy) {
        const auto a = std::size_t{static_cast<uint32_t>(clamp_index(qy, ch))} * cw;
        const auto b = std::size_t{static_cast<uint32_t>(clamp_index(qy + 1, ch))} * cw;
        // The copies start at element 1 to leave element 0 for pad_row. At qy = -1 and at qy = ch
        // - 1 both rows clamp to the same chroma row, so the slope there comes from horizontal
        // differences alone.
        std::copy_n(p.site_luma.data() + a, cw, la + 1);
        std::copy_n(p.site_luma.data() + b, cw, lb + 1);
        kn.unorm(p.u.data() + a, cw, ua + 1);
        kn.unorm(p.u.data() + b, cw, ub + 1);
        kn.unorm(p.v.data() + a, cw, va + 1);
        kn.unorm(p.v.data() + b, cw, vb + 1);
        for (float* row : {la, lb, ua, ub, va, vb}) {
            pad_row(row, cw);
        }
        const std::size_t at = static_cast<std::size_t>(qy + 1) * stride;
        kn.slope(la, lb, ua, ub, va, vb, stride, p.slope_u.data() + at, p.slope_v.data() + at);
    }
    // Later draws of the same picture reuse these tables. prepare_picture clears the flag, since
    // the planes they were made from are then replaced.
    p.guides_ready = true;
}

// Luma-guided chroma at chroma position (cpx, cpy) for a pixel of luma `y`, over chroma planes
// of cw x ch with `site` holding the luma at each chroma sample's site.
std::pair<float, float> guided_chroma(const std::vector<float>& site, const std::vector<uint8_t>& u,
                                      const std::vector<uint8_t>& v, uint32_t cw, uint32_t ch,
                                      float cpx, float cpy, float y) {
    // Computes the plain bilinear chroma and, with the same four weights, the bilinear luma at
    // that spot; the pixel's difference from that luma, times the slope, is then added. A pixel
    // whose own luma equals the interpolated one therefore keeps the bilinear chroma.
    const float px = cpx - 0.5F;
    const float py = cpy - 0.5F;
    const float fx = std::floor(px);
    const float fy = std::floor(py);
    const float tx = px - fx;
    const float ty = py - fy;
    const Quad q = quad_at(static_cast<int32_t>(fx), static_cast<int32_t>(fy), cw, ch);
    const std::array<float, 4> w{(1 - tx) * (1 - ty), tx * (1 - ty), (1 - tx) * ty, tx * ty};
    std::array<float, 4> l{};
    std::array<float, 4> cu{};
    std::array<float, 4> cv{};
    float lb = 0;
    float ub = 0;
    float vb = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        l[k] = site[q.at[k]];
        cu[k] = static_cast<float>(u[q.at[k]]) * kInv255;
        cv[k] = static_cast<float>(v[q.at[k]]) * kInv255;
        lb += w[k] * l[k];
        ub += w[k] * cu[k];
        vb += w[k] * cv[k];
    }
    // With bilinear chroma 0.5, slope 0.2, pixel luma 0.75 and interpolated luma 0.5 the result is
    // 0.5 + 0.2 * 0.25 = 0.55. The correction can overshoot at strong edges, hence the clamp.
    return {std::clamp(ub + slope(l, cu) * (y - lb), 0.0F, 1.0F),
            std::clamp(vb + slope(l, cv) * (y - lb), 0.0F, 1.0F)};
}

// Adding a half before the cast rounds to nearest instead of truncating: 0.5 becomes 127.5 + 0.5 =
// 128. The clamp comes first because casting a value outside the byte range is undefined.
uint8_t to_unorm8(float v) {
    return static_cast<uint8_t>(std::clamp(v, 0.0F, 1.0F) * 255 + 0.5F);
}

} // namespace

// Splits a stacked picture, main view on top and auxiliary view from row aux_top, into three full
// planes of the tag's size. The tag is dereferenced without a test, so the picture must carry one;
// prepare_picture calls this only then, after check_picture has accepted the picture.
void recombine_stacked(const kt_video::DecodedPicture& s, std::vector<uint8_t>& y,
                       std::vector<uint8_t>& u, std::vector<uint8_t>& v) {
    const auto& tag = *s.avc444_tag;
    const uint32_t w = tag.width;
    const uint32_t h = tag.height;
    const uint32_t top = tag.aux_top;
    const uint32_t hw = w / 2;
    const bool nv12 = s.layout == kt_video::PlaneLayout::Nv12;
    // NV12 keeps U and V as byte pairs in one plane, so a row is twice as long, V starts one byte
    // in and each sample is two bytes from the next. With stride and step set here, the loops
    // below serve both layouts.
    const std::size_t cstride = nv12 ? std::size_t{hw} * 2 : hw;
    const uint8_t* su = s.planes[1].data();
    const uint8_t* sv = nv12 ? s.planes[1].data() + 1 : s.planes[2].data();
    const std::size_t step = nv12 ? 2 : 1;
    y.resize(std::size_t{w} * h);
    u.resize(y.size());
    v.resize(y.size());
    std::memcpy(y.data(), s.planes[0].data(), y.size());
    if (!tag.aux_valid) {
        // A keyframe's blank auxiliary view: chroma rebuilt from the main view alone, guided by
        // luma on the stacked grid, quantised to 8 bits as the GPU's target is.
        const uint32_t rows = h / 2;
        // guided_chroma indexes flat planes without a step, so the main view's chroma is copied
        // out of its possibly interleaved form first.
        std::vector<uint8_t> cu(std::size_t{hw} * rows);
        std::vector<uint8_t> cv(cu.size());
        std::vector<float> site(cu.size());
        for (uint32_t cy = 0; cy < rows; ++cy) {
            for (uint32_t cx = 0; cx < hw; ++cx) {
                const std::size_t i = std::size_t{cy} * hw + cx;
                cu[i] = su[cy * cstride + cx * step];
                cv[i] = sv[cy * cstride + cx * step];
                // The stacked grid's chroma sits a quarter of a chroma texel from its block.
                site[i] = linear_at(s.planes[0], w, s.height, 2 * (static_cast<float>(cx) + 0.25F),
                                    2 * (static_cast<float>(cy) + 0.25F));
            }
        }
        for (uint32_t py = 0; py < h; ++py) {
            for (uint32_t px = 0; px < w; ++px) {
                const std::size_t i = std::size_t{py} * w + px;
                const float luma = static_cast<float>(y[i]) * kInv255;
                // Column 0 maps to 0.25 + 0.25 = 0.5, the centre of chroma sample 0, and column 1
                // to 1.0, midway between samples 0 and 1. Pixels at even columns of even rows so
                // land on a sample whose site luma is their own, and get the decoded chroma back
                // unchanged.
                const auto [gu, gv] = guided_chroma(
                    site, cu, cv, hw, rows, (static_cast<float>(px) + 0.5F) * 0.5F + 0.25F,
                    (static_cast<float>(py) + 0.5F) * 0.5F + 0.25F, luma);
                u[i] = to_unorm8(gu);
                v[i] = to_unorm8(gv);
            }
        }
        return;
    }
    for (uint32_t py = 0; py < h; ++py) {
        // Odd columns ride in the auxiliary luma (U left half, V right half); even columns of
        // even rows are the main view's chroma, of odd rows the auxiliary chroma's quarters.
        const uint8_t* aux = s.planes[0].data() + std::size_t{top + py} * w;
        // With aux_top 16, picture row 4 reads main chroma row 2, and row 5 reads row 8 + 2 = 10,
        // since the auxiliary view's chroma starts at half its luma offset.
        const uint32_t crow = py % 2 == 0 ? py / 2 : top / 2 + py / 2;
        const uint8_t* ru = su + crow * cstride;
        const uint8_t* rv = sv + crow * cstride;
        uint8_t* ou = u.data() + std::size_t{py} * w;
        uint8_t* ov = v.data() + std::size_t{py} * w;
        for (uint32_t x = 0; x < hw; ++x) {
            ou[2 * x + 1] = aux[x];
            ov[2 * x + 1] = aux[hw + x];
        }
        if (py % 2 == 0) {
            for (uint32_t x = 0; x < hw; ++x) {
                ou[2 * x] = ru[x * step];
                ov[2 * x] = rv[x * step];
            }
            continue;
        }
        for (uint32_t x = 0; x < hw; ++x) {
            const uint32_t px = 2 * x;
            // The left half of an auxiliary chroma row holds columns 0, 4, 8 and so on, the right
            // half columns 2, 6, 10. At width 16, hw is 8: column 4 reads sample 1 and column 6
            // reads sample 4 + 1 = 5.
            const uint32_t cx = (px & 2) != 0 ? hw / 2 + px / 4 : px / 4;
            ou[px] = ru[cx * step];
            ov[px] = rv[cx * step];
        }
    }
}

// A picture that fails the check leaves p untouched, because nothing is written before it passes.
// On success the picture is consumed: planes taken by swap leave p's previous buffers in d.
std::expected<void, std::string> prepare_picture(kt_video::DecodedPicture&& d, PreparedPicture& p) {
    if (auto ok = check_picture(d); !ok) {
        return std::unexpected(ok.error());
    }
    p.full_range = d.full_range;
    p.matrix = d.matrix;
    p.guides_ready = false;
    if (d.avc444_tag) {
        // The size comes from the tag, not from the picture's own fields, as the stacked planes
        // also hold the auxiliary view. After recombination chroma has luma's size, so the picture
        // draws as 4:4:4.
        p.width = d.avc444_tag->width;
        p.height = d.avc444_tag->height;
        p.chroma_w = p.width;
        p.chroma_h = p.height;
        p.subsampled = false;
        recombine_stacked(d, p.y, p.u, p.v);
        return {};
    }
    p.width = d.width;
    p.height = d.height;
    // The decoder's planes become ours: a 4K picture's twelve megabytes are not copied again.
    p.y.swap(d.planes[0]);
    p.subsampled = d.layout != kt_video::PlaneLayout::I444;
    p.chroma_w = p.subsampled ? half_up(d.width) : d.width;
    p.chroma_h = p.subsampled ? half_up(d.height) : d.height;
    if (d.layout == kt_video::PlaneLayout::Nv12) {
        const std::size_t n = std::size_t{p.chroma_w} * p.chroma_h;
        // The interleaved pairs are split so that the drawing code deals with a single plane
        // layout. U and V are therefore copied for NV12, where planar pictures only have their
        // buffers swapped.
        p.u.resize(n);
        p.v.resize(n);
        const uint8_t* uv = d.planes[1].data();
        for (std::size_t i = 0; i < n; ++i) {
            p.u[i] = uv[2 * i];
            p.v[i] = uv[2 * i + 1];
        }
        return {};
    }
    p.u.swap(d.planes[1]);
    p.v.swap(d.planes[2]);
    return {};
}

namespace {

// One output column's (or row's) share of the source texels along one axis, weights summing
// to 1: a point, a linear pair, or the exact box average as pairs of linear taps.
struct AxisTaps {
    // Eight slots hold the largest case, four linear pairs from the area filter. Near an edge the
    // same index may appear twice; that is harmless to a weighted sum.
    std::array<uint32_t, 8> index{};
    std::array<float, 8> weight{};
    uint8_t count = 0;
};

enum class Filter : uint8_t { Point, Linear, Area };

// Appends two taps, so at most six may be in use on entry. For c = 3.75 the position is 3.25 after
// the half comes off: texel 3 gets 0.75 of the weight and texel 4 gets 0.25. Clamping moves an
// index but not its weight, so the total is kept.
void add_linear(AxisTaps& t, float c, float weight, uint32_t n) {
    const float p = c - 0.5F;
    const float f = std::floor(p);
    const float frac = p - f;
    const auto i = static_cast<int32_t>(f);
    t.index[t.count] = static_cast<uint32_t>(clamp_index(i, n));
    t.weight[t.count++] = weight * (1 - frac);
    t.index[t.count] = static_cast<uint32_t>(clamp_index(i + 1, n));
    t.weight[t.count++] = weight * frac;
}

AxisTaps axis_taps(float c, Filter filter, float footprint, uint32_t n) {
    AxisTaps t;
    if (filter == Filter::Point) {
        t.index[0] = static_cast<uint32_t>(clamp_index(static_cast<int32_t>(std::floor(c)), n));
        t.weight[0] = 1;
        t.count = 1;
        return t;
    }
    if (filter == Filter::Linear) {
        add_linear(t, c, 1, n);
        return t;
    }
    // A span of 7 texels touches at most 8, which four pairs cover, so larger footprints are cut
    // to 7. The lower bound of 1 matters when only one axis is reduced: the other may have a
    // footprint below 1 and is then averaged over one whole texel.
    const float fp = std::clamp(footprint, 1.0F, 7.0F);
    const float lo = c - fp / 2;
    const float hi = c + fp / 2;
    const auto i0 = static_cast<int32_t>(std::floor(lo));
    const auto end = static_cast<int32_t>(std::ceil(hi));
    float total = 0;
    for (int k = 0; k < 4; ++k) {
        const int32_t y = i0 + 2 * k;
        if (y >= end) {
            break;
        }
        const auto fy = static_cast<float>(y);
        // w0 and w1 are the lengths of the span inside texels y and y + 1. For c = 5 and footprint
        // 3 the span is 3.5 to 6.5: the first pair gets 0.5 and 1, the second 1 and 0.5. The test
        // against end stops w1 going negative when the span ends inside texel y.
        const float w0 = std::min(hi, fy + 1) - std::max(lo, fy);
        const float w1 = y + 1 < end ? std::min(hi, fy + 2) - std::max(lo, fy + 1) : 0.0F;
        const float w = w0 + w1;
        // A linear tap placed w1 / w past the first texel's centre splits w into w0 and w1 again.
        // In the example above the first tap sits at 3.5 + 1 / 1.5, about 4.17, and gives texel 3
        // its 0.5 and texel 4 its 1.
        add_linear(t, fy + 0.5F + (w > 0 ? w1 / w : 0.0F), w, n);
        total += w;
    }
    for (uint8_t k = 0; k < t.count; ++k) {
        // Divides by the summed coverage, 3 in the example, so the weights add up to 1 and flat
        // areas keep their brightness.
        t.weight[k] = total > 0 ? t.weight[k] / total : 0;
    }
    return t;
}

// The chroma corner and its fraction along one axis for luma-guided chroma.
struct GuidedAxis {
    // From -1 to n - 1. The slope tables have n + 1 columns and rows, so corner + 1 is a valid
    // index into them.
    int32_t corner = 0;
    float frac = 0;
};

GuidedAxis guided_axis(float cp, uint32_t n) {
    const float p = cp - 0.5F;
    const float f = std::floor(p);
    // Corners beyond -1 or n - 1 clamp to the same texels as those two.
    return {std::clamp<int32_t>(static_cast<int32_t>(f), -1, static_cast<int32_t>(n) - 1), p - f};
}

struct Coefficients {
    float y_scale, y_offset, c_scale;
    float rv, gu, gv, bu;
};

Coefficients coefficients(bool full_range, kt_video::ColourMatrix matrix) {
    Coefficients c{};
    // Limited range puts black at 16 and white at 235, so luma is stretched by 255 / 219: (235 -
    // 16) / 219 is 1. Chroma spans 224 levels and has its own scale. Full range needs neither.
    c.y_scale = full_range ? 1.0F : 255.0F / 219.0F;
    c.y_offset = full_range ? 0.0F : 16.0F / 255.0F;
    c.c_scale = full_range ? 1.0F : 255.0F / 224.0F;
    if (matrix == kt_video::ColourMatrix::Bt709) {
        c.rv = 1.5748F, c.gu = 0.1873F, c.gv = 0.4681F, c.bu = 1.8556F;
    } else {
        // Every matrix value other than Bt709 ends up here with the BT.601 factors.
        c.rv = 1.402F, c.gu = 0.344136F, c.gv = 0.714136F, c.bu = 1.772F;
    }
    return c;
}

rows::Colour colour_of(const PreparedPicture& p) {
    const Coefficients c = coefficients(p.full_range, p.matrix);
    // The values are matched to the fields of rows::Colour by position, so a change of order there
    // has to be repeated here.
    return {c.y_scale, c.y_offset, c.c_scale, c.rv, c.gu, c.gv, c.bu};
}

// The common case, a whole 4:2:0 picture at one to one, streamed: each chroma row's site luma,
// U and V are made once, the slopes between each pair of neighbouring chroma rows once, and
// the two output rows between those chroma rows drawn from them; nothing the size of the
// picture is built or read twice.
void draw_one_to_one(const PreparedPicture& p, const BgraTarget& t, int32_t x, int32_t y) {
    const rows::Kernels& kn = rows::kernels();
    const rows::Colour colour = colour_of(p);
    const uint32_t cw = p.chroma_w;
    const uint32_t ch = p.chroma_h;
    const std::size_t padded = std::size_t{cw} + 2;
    // Two chroma rows (site, U, V each) by parity, the blended rows, and one row of slopes each.
    std::vector<float> buffer(9 * padded + 2 * (std::size_t{cw} + 1));
    std::array<std::array<float*, 3>, 2> held_rows{};
    std::array<float*, 3> mixed{};
    for (std::size_t i = 0; i < 3; ++i) {
        held_rows[0][i] = buffer.data() + i * padded;
        held_rows[1][i] = buffer.data() + (3 + i) * padded;
        mixed[i] = buffer.data() + (6 + i) * padded;
    }
    float* su = buffer.data() + 9 * padded;
    float* sv = su + cw + 1;
    // The chroma row number each of the two slots holds, -1 for none yet. Neighbouring rows differ
    // in parity, so fetching row corner + 1 never overwrites row corner, and moving down one row
    // recomputes just one slot. At the top and bottom both requests clamp to one row and share its
    // slot.
    std::array<int64_t, 2> held{-1, -1};
    auto chroma_row = [&](int32_t row) -> const std::array<float*, 3>& {
        const auto cy = static_cast<uint32_t>(clamp_index(row, ch));
        auto& out = held_rows[cy % 2];
        if (held[cy % 2] == cy) {
            return out;
        }
        held[cy % 2] = cy;
        const uint8_t* r0 = p.y.data() + std::size_t{2 * cy} * p.width;
        const uint8_t* r1 = p.y.data() + std::size_t{std::min(2 * cy + 1, p.height - 1)} * p.width;
        kn.site(r0, r1, p.width, out[0] + 1);
        kn.unorm(p.u.data() + std::size_t{cy} * cw, cw, out[1] + 1);
        kn.unorm(p.v.data() + std::size_t{cy} * cw, cw, out[2] + 1);
        for (float* r : out) {
            pad_row(r, cw);
        }
        return out;
    };
    const std::size_t pairs = p.width / 2;
    // Output row py's chroma lies between chroma rows (py - 1) / 2 and the next, at 3/4 for an
    // even row and 1/4 for an odd one: each neighbourhood row serves rows 2c + 1 and 2c + 2.
    for (int32_t corner = -1; corner < static_cast<int32_t>(ch); ++corner) {
        const std::array<float*, 3>& a = chroma_row(corner);
        const std::array<float*, 3>& b = chroma_row(corner + 1);
        kn.slope(a[0], b[0], a[1], b[1], a[2], b[2], std::size_t{cw} + 1, su, sv);
        // Corner 0 serves row 1, at (1.5 / 2) - 0.5 = 0.25 between chroma rows 0 and 1, and row 2
        // at 0.75.
        const std::array<std::pair<int32_t, float>, 2> served{
            {{2 * corner + 1, 0.25F}, {2 * corner + 2, 0.75F}}};
        for (const auto& [py, ty] : served) {
            // The first corner names row -1, and the last may name rows past the bottom; neither
            // exists in the picture.
            if (py < 0 || py >= static_cast<int32_t>(p.height)) {
                continue;
            }
            for (std::size_t i = 0; i < 3; ++i) {
                // Blends the full padded width, because the guided kernel also reads the clamped
                // columns at both ends.
                kn.blend(a[i], b[i], ty, padded, mixed[i]);
            }
            const uint8_t* luma = p.y.data() + static_cast<std::size_t>(py) * p.width;
            uint8_t* out = t.data + static_cast<std::size_t>(y + py) * t.stride +
                           static_cast<std::size_t>(x) * 4;
            kn.guided(luma, mixed[0], mixed[1], mixed[2], su, sv, pairs, colour, out);
            if (p.width % 2 == 1) {
                // An odd width's last column is an even one with no partner.
                const uint8_t last[2] = {luma[p.width - 1], luma[p.width - 1]};
                // The kernel works on pairs, so the lone pixel goes through a scratch pair and
                // just its four bytes are copied; writing to the target directly would touch the
                // pixel beyond the picture. At width 5, pairs is 2 and column 4 lands at byte 16.
                uint8_t pixels[8];
                kn.guided(last, mixed[0] + pairs, mixed[1] + pairs, mixed[2] + pairs, su + pairs,
                          sv + pairs, 1, colour, pixels);
                std::memcpy(out + pairs * 8, pixels, 4);
            }
        }
    }
}

// A whole full-chroma picture (4:4:4, or stacked and recombined) at one to one.
void draw_full_one_to_one(const PreparedPicture& p, const BgraTarget& t, int32_t x, int32_t y) {
    const rows::Kernels& kn = rows::kernels();
    const rows::Colour colour = colour_of(p);
    for (uint32_t py = 0; py < p.height; ++py) {
        // One offset serves all three planes, as prepare_picture gives chroma the luma size
        // whenever the picture is not subsampled.
        const std::size_t at = std::size_t{py} * p.width;
        kn.full(p.y.data() + at, p.u.data() + at, p.v.data() + at, p.width, colour,
                t.data + (static_cast<std::size_t>(y) + py) * t.stride +
                    static_cast<std::size_t>(x) * 4);
    }
}

} // namespace

// The destination rectangle may reach beyond the target and is clipped, while source is a region
// in fractions of the picture. p is not const because the guide tables are filled here on the
// first draw that needs them.
void draw_picture(PreparedPicture& p, const BgraTarget& target, int32_t x, int32_t y, int32_t w,
                  int32_t h, const RectF& source) {
    if (p.width == 0 || p.height == 0 || w <= 0 || h <= 0) {
        return;
    }
    // Source texels per output pixel: half of a 1920 wide picture shown over 480 pixels gives 2, a
    // reduction. One axis above 1.001 is enough to choose the area filter for both; point sampling
    // needs both axes within 0.001 of 1.
    const float fx = source.w * static_cast<float>(p.width) / static_cast<float>(w);
    const float fy = source.h * static_cast<float>(p.height) / static_cast<float>(h);
    Filter filter = Filter::Linear;
    if (std::abs(fx - 1) < 0.001F && std::abs(fy - 1) < 0.001F) {
        filter = Filter::Point;
    } else if (fx > 1.001F || fy > 1.001F) {
        filter = Filter::Area;
    }
    const int32_t x0 = std::max(x, 0);
    const int32_t x1 = std::min<int32_t>(x + w, static_cast<int32_t>(target.width));
    const int32_t y0 = std::max(y, 0);
    const int32_t y1 = std::min<int32_t>(y + h, static_cast<int32_t>(target.height));
    if (x0 >= x1 || y0 >= y1) {
        return;
    }
    // The one to one routines start at the picture's first texel and do no clipping, so they may
    // run only for a whole, unshifted picture that lies entirely inside the target. A part of the
    // picture at the same scale takes the general path with point taps.
    if (filter == Filter::Point && w == static_cast<int32_t>(p.width) &&
        h == static_cast<int32_t>(p.height) && source.x == 0 && source.y == 0 && x >= 0 && y >= 0 &&
        x + w <= static_cast<int32_t>(target.width) &&
        y + h <= static_cast<int32_t>(target.height)) {
        if (p.subsampled) {
            draw_one_to_one(p, target, x, y);
        } else {
            draw_full_one_to_one(p, target, x, y);
        }
        return;
    }
    // fx * 0.5 is chroma texels per output pixel. Up to a 2 : 1 reduction chroma is not itself
    // being reduced and is guided by luma: 1.5 gives 0.75. At 2.5 it is 1.25, and an area average
    // is used so that no chroma texel is skipped.
    const bool guided = p.subsampled && std::max(fx, fy) * 0.5F <= 1;
    if (guided && !p.guides_ready) {
        fill_guides(p);
    }
    const rows::Kernels& kn = rows::kernels();
    const rows::Colour colour = colour_of(p);
    // Per column and per row: the texture coordinate's luma taps and chroma taps or corner.
    const auto columns = static_cast<std::size_t>(x1 - x0);
    std::vector<AxisTaps> luma_x(columns);
    std::vector<AxisTaps> chroma_x(columns);
    std::vector<GuidedAxis> guided_x(columns);
    for (int32_t ix = x0; ix < x1; ++ix) {
        // Measured from x, not from the clipped x0, so a picture partly off the target keeps its
        // scale and position. With x = -10 and w = 100, target column 0 samples at 10.5 / 100 of
        // the region.
        const float u =
            source.x + source.w * ((static_cast<float>(ix - x) + 0.5F) / static_cast<float>(w));
        const auto c = static_cast<std::size_t>(ix - x0);
        luma_x[c] = axis_taps(u * static_cast<float>(p.width), filter, fx, p.width);
        const float cp = u * static_cast<float>(p.width) * 0.5F + kSitingX;
        if (!p.subsampled) {
            chroma_x[c] = luma_x[c];
        } else if (guided) {
            guided_x[c] = guided_axis(cp, p.chroma_w);
        } else {
            chroma_x[c] = axis_taps(cp, Filter::Area, fx * 0.5F, p.chroma_w);
        }
    }
    // Separably, vertical first: each output row's source rows are weighed once into float rows
    // (0..255), from which every column takes its horizontal taps; the colours are then
    // converted a row at a time.
    std::vector<float> vy(p.width);
    std::vector<float> vu(p.chroma_w);
    std::vector<float> vv(p.chroma_w);
    std::vector<float> vsite(p.chroma_w);
    std::vector<float> oy(columns);
    std::vector<float> ou(columns);
    std::vector<float> ov(columns);
    auto weigh_rows = [&](const std::vector<uint8_t>& plane, uint32_t width, const AxisTaps& ys,
                          std::vector<float>& out) {
        // The output buffers are reused for each row, so they must be zeroed before the weighted
        // rows are added up.
        std::fill(out.begin(), out.end(), 0.0F);
        for (uint8_t j = 0; j < ys.count; ++j) {
            kn.accumulate(plane.data() + std::size_t{ys.index[j]} * width, ys.weight[j], width,
                          out.data());
        }
    };
    auto taps = [](const std::vector<float>& row, const AxisTaps& xs) {
        float sum = 0;
        for (uint8_t i = 0; i < xs.count; ++i) {
            sum += row[xs.index[i]] * xs.weight[i];
        }
        return sum * kInv255;
    };
    const std::size_t slope_stride = std::size_t{p.chroma_w} + 1;
    for (int32_t iy = y0; iy < y1; ++iy) {
        const float v =
            source.y + source.h * ((static_cast<float>(iy - y) + 0.5F) / static_cast<float>(h));
        const AxisTaps luma_y = axis_taps(v * static_cast<float>(p.height), filter, fy, p.height);
        weigh_rows(p.y, p.width, luma_y, vy);
        for (std::size_t c = 0; c < columns; ++c) {
            oy[c] = taps(vy, luma_x[c]);
        }
        const float cp = v * static_cast<float>(p.height) * 0.5F;
        if (!guided) {
            const AxisTaps chroma_y =
                p.subsampled ? axis_taps(cp, Filter::Area, fy * 0.5F, p.chroma_h) : luma_y;
            weigh_rows(p.u, p.chroma_w, chroma_y, vu);
            weigh_rows(p.v, p.chroma_w, chroma_y, vv);
            for (std::size_t c = 0; c < columns; ++c) {
                ou[c] = taps(vu, chroma_x[c]);
                ov[c] = taps(vv, chroma_x[c]);
            }
        } else {
            const GuidedAxis gy = guided_axis(cp, p.chroma_h);
            const auto ry0 = std::size_t{static_cast<uint32_t>(clamp_index(gy.corner, p.chroma_h))};
            const auto ry1 =
                std::size_t{static_cast<uint32_t>(clamp_index(gy.corner + 1, p.chroma_h))};
            const std::size_t cw = p.chroma_w;
            // Site luma is blended with the same fraction as U and V below. The luma difference is
            // only meaningful if all three are interpolated at the same point.
            kn.blend(p.site_luma.data() + ry0 * cw, p.site_luma.data() + ry1 * cw, gy.frac, cw,
                     vsite.data());
            AxisTaps pair;
            pair.index = {static_cast<uint32_t>(ry0), static_cast<uint32_t>(ry1)};
            pair.weight = {1 - gy.frac, gy.frac};
            pair.count = 2;
            weigh_rows(p.u, p.chroma_w, pair, vu);
            weigh_rows(p.v, p.chroma_w, pair, vv);
            const std::size_t slope_row = static_cast<std::size_t>(gy.corner + 1) * slope_stride;
            for (std::size_t c = 0; c < columns; ++c) {
                const GuidedAxis& gx = guided_x[c];
                const auto rx0 = static_cast<uint32_t>(clamp_index(gx.corner, p.chroma_w));
                const auto rx1 = static_cast<uint32_t>(clamp_index(gx.corner + 1, p.chroma_w));
                const float tx = gx.frac;
                // vsite is on the same 0..1 scale as oy, whereas vu and vv still hold 0..255 and
                // need kInv255. oy was filled for the entire row beforehand, because the slope
                // term below uses each pixel's own scaled luma.
                const float lb = vsite[rx0] * (1 - tx) + vsite[rx1] * tx;
                const float ub = (vu[rx0] * (1 - tx) + vu[rx1] * tx) * kInv255;
                const float vb = (vv[rx0] * (1 - tx) + vv[rx1] * tx) * kInv255;
                const std::size_t s = slope_row + static_cast<std::size_t>(gx.corner + 1);
                ou[c] = std::clamp(ub + p.slope_u[s] * (oy[c] - lb), 0.0F, 1.0F);
                ov[c] = std::clamp(vb + p.slope_v[s] * (oy[c] - lb), 0.0F, 1.0F);
            }
        }
        kn.convert(oy.data(), ou.data(), ov.data(), columns, colour,
                   target.data + static_cast<std::size_t>(iy) * target.stride +
                       static_cast<std::size_t>(x0) * 4);
    }
}

namespace {

// Takes red, green, blue but stores blue first, as the target is BGRA. The fourth byte is left as
// it was. White at alpha 0.5 over black gives 128 in each channel.
void blend_pixel(uint8_t* px, float r, float g, float b, float a) {
    // Straight alpha over an opaque target: dst = src x a + dst x (1 - a).
    px[0] = to_unorm8(b * a + static_cast<float>(px[0]) * kInv255 * (1 - a));
    px[1] = to_unorm8(g * a + static_cast<float>(px[1]) * kInv255 * (1 - a));
    px[2] = to_unorm8(r * a + static_cast<float>(px[2]) * kInv255 * (1 - a));
}

// The pixels whose centres fall in [lo, lo + extent), clipped to [0, n).
std::pair<int32_t, int32_t> covered(float lo, float extent, uint32_t n) {
    // Lo 2.5 with extent 3 gives 2 to 5, so pixels 2, 3 and 4. A pixel centred exactly on the end
    // is left out, so rectangles sharing an edge do not blend the same pixel twice.
    const auto first = static_cast<int32_t>(std::ceil(lo - 0.5F));
    const auto end = static_cast<int32_t>(std::ceil(lo + extent - 0.5F));
    // The first value may be equal to or past the second when nothing is covered; callers must
    // treat that as empty, as their loops and save_under do.
    return {std::max(first, 0), std::min(end, static_cast<int32_t>(n))};
}

void fill_rect(const BgraTarget& t, float x, float y, float w, float h,
               const std::array<float, 4>& colour) {
    const auto [x0, x1] = covered(x, w, t.width);
    const auto [y0, y1] = covered(y, h, t.height);
    for (int32_t iy = y0; iy < y1; ++iy) {
        uint8_t* row = t.data + static_cast<std::size_t>(iy) * t.stride;
        for (int32_t ix = x0; ix < x1; ++ix) {
            blend_pixel(row + static_cast<std::size_t>(ix) * 4, colour[0], colour[1], colour[2],
                        colour[3]);
        }
    }
}

// An RGBA image stretched over (x, y, w, h), sampled linearly or at the nearest texel, its
// alpha scaled by `fade`, blended.
void draw_image(const BgraTarget& t, const std::vector<uint8_t>& rgba, uint32_t iw, uint32_t ih,
                float x, float y, float w, float h, bool linear, float fade) {
    const auto [x0, x1] = covered(x, w, t.width);
    const auto [y0, y1] = covered(y, h, t.height);
    auto texel = [&](int32_t tx, int32_t ty, int channel) {
        const auto cx = static_cast<std::size_t>(clamp_index(tx, iw));
        const auto cy = static_cast<std::size_t>(clamp_index(ty, ih));
        return static_cast<float>(rgba[(cy * iw + cx) * 4 + static_cast<std::size_t>(channel)]) *
               kInv255;
    };
    for (int32_t iy = y0; iy < y1; ++iy) {
        // Maps the pixel's centre back into the image: a 16 texel image over 32 pixels reads its
        // first pixel at texel position 0.25. A zero w or h cannot reach the division, since
        // covered then yields no pixels.
        const float ty = (static_cast<float>(iy) + 0.5F - y) / h * static_cast<float>(ih);
        uint8_t* row = t.data + static_cast<std::size_t>(iy) * t.stride;
        for (int32_t ix = x0; ix < x1; ++ix) {
            const float tx = (static_cast<float>(ix) + 0.5F - x) / w * static_cast<float>(iw);
            std::array<float, 4> c{};
            for (int ch = 0; ch < 4; ++ch) {
                if (!linear) {
                    c[static_cast<std::size_t>(ch)] =
                        texel(static_cast<int32_t>(std::floor(tx)),
                              static_cast<int32_t>(std::floor(ty)), ch);
                    continue;
                }
                const float px = tx - 0.5F;
                const float py = ty - 0.5F;
                const float fx = std::floor(px);
                const float fy = std::floor(py);
                const auto ix0 = static_cast<int32_t>(fx);
                const auto iy0 = static_cast<int32_t>(fy);
                const float ax = px - fx;
                const float ay = py - fy;
                c[static_cast<std::size_t>(ch)] =
                    (texel(ix0, iy0, ch) * (1 - ax) + texel(ix0 + 1, iy0, ch) * ax) * (1 - ay) +
                    (texel(ix0, iy0 + 1, ch) * (1 - ax) + texel(ix0 + 1, iy0 + 1, ch) * ax) * ay;
            }
            blend_pixel(row + static_cast<std::size_t>(ix) * 4, c[0], c[1], c[2],
                        std::clamp(c[3] * fade, 0.0F, 1.0F));
        }
    }
}

// Stores bytes 12, 9, 9, 255, which is kClearColour rounded and in blue first order. The numbers
// are repeated here, so the two must be changed together.
void clear(const BgraTarget& t) {
    const uint8_t px[4] = {static_cast<uint8_t>(0.047F * 255 + 0.5F),
                           static_cast<uint8_t>(0.035F * 255 + 0.5F),
                           static_cast<uint8_t>(0.035F * 255 + 0.5F), 255};
    for (uint32_t y = 0; y < t.height; ++y) {
        uint8_t* row = t.data + std::size_t{y} * t.stride;
        for (uint32_t x = 0; x < t.width; ++x) {
            std::memcpy(row + std::size_t{x} * 4, px, 4);
        }
    }
}

} // namespace

// A size of 0 is raised to 1 so that later layout sums have a real extent. No redraw is requested:
// the size is part of the layer key, so the next draw sees the change itself.
void CpuCanvas::resize(uint32_t width, uint32_t height) {
    client_w_ = std::max(width, 1U);
    client_h_ = std::max(height, 1U);
}

// On failure the earlier picture stays on show, as neither the flag nor the generation has moved.
// Raising the generation makes both the layer key and the thumbnail key stale.
std::expected<void, std::string> CpuCanvas::upload_frame(kt_video::DecodedPicture&& picture) {
    if (auto ok = prepare_picture(std::move(picture), picture_); !ok) {
        return ok;
    }
    has_picture_ = true;
    ++generation_;
    return {};
}

std::expected<void, std::string> CpuCanvas::set_cursor_image(const std::vector<uint8_t>& rgba,
                                                             uint32_t width, uint32_t height,
                                                             int32_t hot_x, int32_t hot_y) {
    // An image that cannot be drawn, such as an empty one, removes the cursor and still counts as
    // success.
    if (!drawable_rgba(rgba.size(), width, height)) {
        cursor_.reset();
        return {};
    }
    cursor_ = Image{{rgba.begin(), rgba.begin() + std::size_t{width} * height * 4},
                    width,
                    height,
                    hot_x,
                    hot_y};
    return {};
}

// An undrawable image also drops any sprite already held under this id, so a stale one is not left
// on show.
void CpuCanvas::set_sprite(uint32_t id, const PointerSprite& sprite) {
    if (!drawable_rgba(sprite.pixels.size(), sprite.width, sprite.height)) {
        remove_sprite(id);
        return;
    }
    sprites_[id] = Image{{sprite.pixels.begin(),
                          sprite.pixels.begin() + std::size_t{sprite.width} * sprite.height * 4},
                         sprite.width,
                         sprite.height,
                         static_cast<int32_t>(sprite.hot_x),
                         static_cast<int32_t>(sprite.hot_y)};
}

// Must run before the overlay is painted, with the same rectangle. It uses covered just as
// fill_rect and draw_image do, so the pixels saved are exactly those about to change.
void CpuCanvas::save_under(const BgraTarget& t, float x, float y, float w, float h) {
    const auto [x0, x1] = covered(x, w, t.width);
    const auto [y0, y1] = covered(y, h, t.height);
    if (x0 >= x1 || y0 >= y1) {
        return;
    }
    // under_ grows but is not shrunk here; under_used_ counts the entries in use, so pixel buffers
    // are reused from frame to frame.
    if (under_used_ == under_.size()) {
        under_.emplace_back();
    }
    Saved& s = under_[under_used_++];
    s.rect = {x0, y0, x1 - x0, y1 - y0};
    const std::size_t row = static_cast<std::size_t>(s.rect.w) * 4;
    s.pixels.resize(row * static_cast<std::size_t>(s.rect.h));
    for (int32_t iy = 0; iy < s.rect.h; ++iy) {
        std::memcpy(s.pixels.data() + static_cast<std::size_t>(iy) * row,
                    t.data + static_cast<std::size_t>(y0 + iy) * t.stride +
                        static_cast<std::size_t>(x0) * 4,
                    row);
    }
}

void CpuCanvas::restore_under(const BgraTarget& t) {
    // Last saved first: where overlays overlapped, the oldest save holds the picture itself.
    for (std::size_t i = under_used_; i-- > 0;) {
        const Saved& s = under_[i];
        const std::size_t row = static_cast<std::size_t>(s.rect.w) * 4;
        for (int32_t iy = 0; iy < s.rect.h; ++iy) {
            std::memcpy(t.data + static_cast<std::size_t>(s.rect.y + iy) * t.stride +
                            static_cast<std::size_t>(s.rect.x) * 4,
                        s.pixels.data() + static_cast<std::size_t>(iy) * row, row);
        }
    }
    // Empties the list without freeing its buffers. The entries are spent: this frame's overlays
    // save afresh.
    under_used_ = 0;
}

void CpuCanvas::fill(const BgraTarget& t, const FillPiece& piece) {
    save_under(t, piece.rect.x, piece.rect.y, piece.rect.w, piece.rect.h);
    fill_rect(t, piece.rect.x, piece.rect.y, piece.rect.w, piece.rect.h, piece.colour);
}

void CpuCanvas::draw(std::optional<std::pair<float, float>> cursor, const DrawView& dv,
                     const BgraTarget& target) {
    const ZoomView view = dv.view;
    const uint32_t pw = picture_width();
    const uint32_t ph = picture_height();
    const DrawPlan plan = plan_draw(client_w_, client_h_, pw, ph, view, false);
    // Everything that decides the picture's pixels in the target. Cursor, sprites and marker are
    // not in it, so moving them costs only a restore and their own redraw.
    const LayerKey key{generation_, client_w_, client_h_, view};
    const TargetKey target_key{target.data, target.stride, target.width, target.height};
    if (layer_key_ == key && target_key_ == target_key) {
        // The target still holds this picture under the last frame's overlays.
        restore_under(target);
    } else {
        // The picture is converted straight into the target, once for every present that shows
        // it unchanged.
        under_used_ = 0;
        const BgraTarget layer{target.data, target.stride, std::min(client_w_, target.width),
                               std::min(client_h_, target.height)};
        // Clearing is skipped when the picture covers the whole client area, as each pixel would
        // be overwritten at once.
        if (!has_picture_ || plan.dest.x > 0 || plan.dest.y > 0 ||
            plan.dest.w < static_cast<int32_t>(client_w_) ||
            plan.dest.h < static_cast<int32_t>(client_h_)) {
            clear(layer); // the bars around a letterboxed picture
        }
        if (has_picture_ && pw != 0 && ph != 0) {
            draw_picture(picture_, layer, plan.dest.x, plan.dest.y, plan.dest.w, plan.dest.h,
                         {view.left, view.top, view.span, view.span});
            ++layer_draws_;
        }
        // Stored even when there was no picture to draw, so an empty window is not cleared again
        // on each frame.
        layer_key_ = key;
        target_key_ = target_key;
    }
    // Without a picture the last outcome is kept. Negative plan sizes are raised to 0 before the
    // unsigned casts.
    if (has_picture_ && pw != 0 && ph != 0) {
        outcome_ = {pw,
                    ph,
                    static_cast<uint32_t>(std::max(plan.dest.w, 0)),
                    static_cast<uint32_t>(std::max(plan.dest.h, 0)),
                    static_cast<uint8_t>(plan.path),
                    sharpening_};
    }
    const auto dx = static_cast<float>(plan.dest.x);
    const auto dy = static_cast<float>(plan.dest.y);
    const auto dw = static_cast<float>(plan.dest.w);
    const auto dh = static_cast<float>(plan.dest.h);
    auto to_view = [&](float px, float py) { return picture_point_in_view(view, px, py, pw, ph); };
    if (pw != 0 && ph != 0 && cursor_ && cursor) {
        if (const auto v = to_view(cursor->first, cursor->second)) {
            // The anchor is scaled by the same k as the image, so the cursor's hot spot stays on
            // the pointed-at spot at any size.
            const float k = cursor_scale(plan.dest.w, cursor_reference_w_, pw, view.span);
            const float cx = dx + v->first * dw - static_cast<float>(cursor_->anchor_x) * k;
            const float cy = dy + v->second * dh - static_cast<float>(cursor_->anchor_y) * k;
            const float cw = static_cast<float>(cursor_->width) * k;
            const float ch = static_cast<float>(cursor_->height) * k;
            save_under(target, cx, cy, cw, ch);
            draw_image(target, cursor_->rgba, cursor_->width, cursor_->height, cx, cy, cw, ch, true,
                       1);
        }
    }
    if (pw != 0 && ph != 0) {
        for (const SpriteDraw& p : dv.pointers) {
            const auto it = sprites_.find(p.id);
            const auto v = to_view(p.x, p.y);
            if (it == sprites_.end() || !v) {
                continue;
            }
            const Image& s = it->second;
            // Sprites are drawn unscaled from a whole pixel position, so nearest sampling takes
            // exactly one texel per pixel and they stay sharp. The rounding is done before the
            // anchor is taken off.
            const float sx = std::round(dx + v->first * dw) - static_cast<float>(s.anchor_x);
            const float sy = std::round(dy + v->second * dh) - static_cast<float>(s.anchor_y);
            const auto sw = static_cast<float>(s.width);
            const auto sh = static_cast<float>(s.height);
            save_under(target, sx, sy, sw, sh);
            draw_image(target, s.rgba, s.width, s.height, sx, sy, sw, sh, false,
                       std::clamp(p.alpha, 0.0F, 1.0F));
        }
    }
    // Drawn after the pointers and so over them; the drop marker comes last and lies on top of
    // everything.
    if (view.zoomed() && has_picture_ && pw != 0 && ph != 0) {
        draw_navigator(view, target);
    }
    if (dv.marker_shown) {
        for (const FillPiece& p : drop_marker(dv.marker_x, dv.marker_y)) {
            fill(target, p);
        }
    }
}

void CpuCanvas::draw_navigator(const ZoomView& view, const BgraTarget& target) {
    const auto nav = navigator_rect(static_cast<float>(client_w_), static_cast<float>(client_h_),
                                    picture_.width, picture_.height);
    if (!nav) {
        return;
    }
    // The shade goes down before the miniature and the frame after it. Each saves what lies
    // beneath, including the earlier layers, which is why restore_under works backwards.
    fill(target, navigator_shade(*nav));
    // The whole picture in miniature, drawn once per picture and size like the picture itself.
    const auto tw = static_cast<uint32_t>(std::max(nav->w, 0));
    const auto th = static_cast<uint32_t>(std::max(nav->h, 0));
    // The current view is left at its default, because the miniature shows the whole picture and
    // need not be redrawn when the user pans.
    const LayerKey key{generation_, tw, th, {}};
    if (thumbnail_key_ != key) {
        thumbnail_.assign(std::size_t{tw} * th * 4, 0);
        draw_picture(picture_, {thumbnail_.data(), std::size_t{tw} * 4, tw, th}, 0, 0, nav->w,
                     nav->h, {0, 0, 1, 1});
        thumbnail_key_ = key;
    }
    save_under(target, static_cast<float>(nav->x), static_cast<float>(nav->y),
               static_cast<float>(tw), static_cast<float>(th));
    for (uint32_t y = 0; y < th; ++y) {
        // The rectangle is laid out for the client size, while the target may be smaller, so each
        // pixel is tested. Signed 64-bit sums keep a negative position negative when the unsigned
        // loop counter is added.
        const int64_t ty = int64_t{nav->y} + y;
        if (ty < 0 || ty >= target.height) {
            continue;
        }
        for (uint32_t x = 0; x < tw; ++x) {
            const int64_t tx = int64_t{nav->x} + x;
            if (tx < 0 || tx >= target.width) {
                continue;
            }
            std::memcpy(target.data + static_cast<std::size_t>(ty) * target.stride +
                            static_cast<std::size_t>(tx) * 4,
                        thumbnail_.data() + (std::size_t{y} * tw + x) * 4, 4);
        }
    }
    for (const FillPiece& p : navigator_frame(*nav, view)) {
        fill(target, p);
    }
}

} // namespace kt_render
