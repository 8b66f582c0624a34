/*
 * Draws a decoded picture on the CPU, pixel by pixel, into an RGBA image of the client area.
 * reference_draw turns the picture into float planes through reference_source, which sends a
 * stacked picture through recombine_avc444, then follows the plan from plan_draw: either the FSR
 * passes or one shade_picture call per visible destination pixel. shade_picture samples luma and
 * chroma separately and ends in yuv_to_rgb. Positions are in texels with centres at half integers,
 * and plane values run from 0 to 1.
 */
#include "kt_render/reference.hpp"

#include "kt_render/fsr.hpp"
#include "kt_render/picture.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kt_render {

namespace {

// Keeps the shaders' own epsilon: flat or noisy neighbourhoods stay plain bilinear.
constexpr float kCflEps = 16.0F / (255.0F * 255.0F);

// The texel count comes from the byte buffer, while load finds a row by width times channels, so
// the rows must be tightly packed with no padding at their ends.
RefTexture texture_from(const std::vector<uint8_t>& bytes, const PlaneDescriptor& d) {
    RefTexture t{d.width, d.height, d.channels, {}};
    t.texels.resize(bytes.size());
    std::ranges::transform(bytes, t.texels.begin(),
                           [](uint8_t b) { return static_cast<float>(b) / 255.0F; });
    return t;
}

// One linear fetch standing for up to two neighbouring texels; the weight is the length of
// footprint they cover, in texels.
struct Tap {
    float position = 0;
    float weight = 0;
};

// Pairs of texel rows (or columns) merged into one linear tap each, at most four.
int area_taps(float centre, float footprint, std::array<Tap, 4>& taps) {
    // Centre 2 with footprint 3 spans 0.5 to 3.5 and gives two taps: texels 0 and 1 with weights
    // 0.5 and 1 merge at 1.167, texels 2 and 3 with weights 1 and 0.5 merge at 2.833. The tap
    // weights, 1.5 each, add up to the footprint.
    const float lo = centre - footprint / 2;
    const float hi = centre + footprint / 2;
    const auto i0 = static_cast<int32_t>(std::floor(lo));
    const auto end = static_cast<int32_t>(std::ceil(hi));
    int n = 0;
    for (int k = 0; k < 4; ++k) {
        const int32_t y = i0 + 2 * k;
        if (y >= end) {
            break;
        }
        const auto fy = static_cast<float>(y);
        const float w0 = std::min(hi, fy + 1) - std::max(lo, fy);
        // With an odd number of texels the last pair has one member. Without the test its partner,
        // lying past hi, would get a zero or negative weight.
        const float w1 = y + 1 < end ? std::min(hi, fy + 2) - std::max(lo, fy + 1) : 0.0F;
        const float w = w0 + w1;
        // Moving the fetch w1 / w past the first texel's centre makes linear() blend the two
        // texels in the ratio w0 to w1, so one fetch replaces two.
        taps[n++] = {fy + 0.5F + (w > 0 ? w1 / w : 0.0F), w};
    }
    return n;
}

} // namespace

// Coordinates outside the texture repeat the edge texel, which lets the filters below ask for
// neighbours at -1 or at the width without checks of their own. The channel is not clamped and
// must be below channels.
float RefTexture::load(int32_t x, int32_t y, uint8_t channel) const {
    const int32_t cx = std::clamp<int32_t>(x, 0, static_cast<int32_t>(width) - 1);
    const int32_t cy = std::clamp<int32_t>(y, 0, static_cast<int32_t>(height) - 1);
    return texels[(static_cast<std::size_t>(cy) * width + static_cast<std::size_t>(cx)) * channels +
                  channel];
}

float RefTexture::point(float x, float y, uint8_t channel) const {
    return load(static_cast<int32_t>(std::floor(x)), static_cast<int32_t>(std::floor(y)), channel);
}

float RefTexture::linear(float x, float y, uint8_t channel) const {
    const float px = x - 0.5F;
    const float py = y - 0.5F;
    const float x0 = std::floor(px);
    const float y0 = std::floor(py);
    const float tx = px - x0;
    const float ty = py - y0;
    const auto ix = static_cast<int32_t>(x0);
    const auto iy = static_cast<int32_t>(y0);
    const float top = load(ix, iy, channel) * (1 - tx) + load(ix + 1, iy, channel) * tx;
    const float bottom = load(ix, iy + 1, channel) * (1 - tx) + load(ix + 1, iy + 1, channel) * tx;
    return top * (1 - ty) + bottom * ty;
}

// Neutral chroma is 128/255 and not 0.5, so a byte of 128 gives exactly zero colour difference and
// greys stay grey.
RgbF yuv_to_rgb(float y, float u, float v, bool full_range, kt_video::ColourMatrix matrix) {
    float yy = y - 0;
    float uu = u - 128.0F / 255.0F;
    float vv = v - 128.0F / 255.0F;
    if (!full_range) {
        // Limited range stretches luma bytes 16 to 235 onto 0 to 1, and chroma bytes 16 to 240
        // onto -0.5 to 0.5. Bytes beyond these limits overshoot and are cut by the clamps on the
        // result.
        yy = (y - 16.0F / 255.0F) * 255.0F / 219.0F;
        uu = uu * 255.0F / 224.0F;
        vv = vv * 255.0F / 224.0F;
    }
    if (matrix == kt_video::ColourMatrix::Bt709) {
        return {std::clamp(yy + 1.5748F * vv, 0.0F, 1.0F),
                std::clamp(yy - 0.1873F * uu - 0.4681F * vv, 0.0F, 1.0F),
                std::clamp(yy + 1.8556F * uu, 0.0F, 1.0F)};
    }
    return {std::clamp(yy + 1.402F * vv, 0.0F, 1.0F),
            std::clamp(yy - 0.344136F * uu - 0.714136F * vv, 0.0F, 1.0F),
            std::clamp(yy + 1.772F * uu, 0.0F, 1.0F)};
}

// Runs area_taps once per axis and combines the two lists, so a footprint costs at most 16 linear
// fetches.
float area_average(const RefTexture& t, float cx, float cy, float fx, float fy, uint8_t channel) {
    std::array<Tap, 4> xs{};
    std::array<Tap, 4> ys{};
    // A span of 7 texels touches at most 8, which is the four pairs area_taps can return; a larger
    // footprint is averaged over its middle 7 texels only. The lower limit of 1 keeps the average
    // at least one texel wide.
    const int nx = area_taps(cx, std::clamp(fx, 1.0F, 7.0F), xs);
    const int ny = area_taps(cy, std::clamp(fy, 1.0F, 7.0F), ys);
    float sum = 0;
    float weight = 0;
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            const float w = xs[i].weight * ys[j].weight;
            sum += t.linear(xs[i].position, ys[j].position, channel) * w;
            weight += w;
        }
    }
    return weight > 0 ? sum / weight : 0.0F;
}

namespace {

// NV12 interleaves both chroma channels in plane 1, other layouts give each its own plane. Channel
// 0 is U and 1 is V in both cases.
float chroma_load(const RefSource& src, int32_t x, int32_t y, int channel) {
    if (src.nv12) {
        return src.planes[1].load(x, y, static_cast<uint8_t>(channel));
    }
    return src.planes[1 + channel].load(x, y, 0);
}

float chroma_area(const RefSource& src, float cx, float cy, float fx, float fy, int channel) {
    if (src.nv12) {
        return area_average(src.planes[1], cx, cy, fx, fy, static_cast<uint8_t>(channel));
    }
    return area_average(src.planes[1 + channel], cx, cy, fx, fy, 0);
}

} // namespace

// Fits a line of chroma against luma over the four nearest chroma texels, then shifts the bilinear
// chroma along it by how far this pixel's luma y lies from the bilinear luma. Chroma edges thereby
// follow the sharper luma edges.
std::pair<float, float> luma_guided_chroma(const RefSource& src, float cpx, float cpy, float y) {
    const RefTexture& luma = src.planes[0];
    const auto cw = static_cast<int32_t>(src.planes[1].width);
    // A nonzero chroma_rows ends the usable chroma early, so that interpolation at the bottom edge
    // of a stacked picture does not mix in rows of the auxiliary view below.
    const auto ch =
        static_cast<int32_t>(src.chroma_rows != 0 ? src.chroma_rows : src.planes[1].height);
    const float px = cpx - 0.5F;
    const float py = cpy - 0.5F;
    const float p0x = std::floor(px);
    const float p0y = std::floor(py);
    const float tx = px - p0x;
    const float ty = py - p0y;
    const std::array<float, 4> w{(1 - tx) * (1 - ty), tx * (1 - ty), (1 - tx) * ty, tx * ty};
    std::array<float, 4> l{};
    std::array<std::array<float, 4>, 2> c{};
    for (int k = 0; k < 4; ++k) {
        // Bit 0 of k picks the column and bit 1 the row, the same order as the weights in w.
        // Clamping here, before the luma lookup, keeps luma and chroma paired at the edges.
        const int32_t qx = std::clamp(static_cast<int32_t>(p0x) + (k & 1), 0, cw - 1);
        const int32_t qy = std::clamp(static_cast<int32_t>(p0y) + (k >> 1), 0, ch - 1);
        // The luma averaged over the chroma texel's footprint, as the encoder averaged it.
        l[k] = luma.linear(2 * (static_cast<float>(qx) + 0.5F - src.chroma_offset_x),
                           2 * (static_cast<float>(qy) + 0.5F - src.chroma_offset_y), 0);
        c[0][k] = chroma_load(src, qx, qy, 0);
        c[1][k] = chroma_load(src, qx, qy, 1);
    }
    float lb = 0;
    float lm = 0;
    // Two means are needed: lb, weighted by position, is the luma that belongs to the bilinear
    // chroma, while lm is the plain mean for the variance and covariance.
    for (int k = 0; k < 4; ++k) {
        lb += w[k] * l[k];
        lm += l[k] / 4;
    }
    float var = 0;
    for (int k = 0; k < 4; ++k) {
        var += (l[k] - lm) * (l[k] - lm);
    }
    std::array<float, 2> out{};
    for (int ch_i = 0; ch_i < 2; ++ch_i) {
        float cb = 0;
        float cm = 0;
        for (int k = 0; k < 4; ++k) {
            cb += w[k] * c[ch_i][k];
            cm += c[ch_i][k] / 4;
        }
        float cov = 0;
        for (int k = 0; k < 4; ++k) {
            cov += (l[k] - lm) * (c[ch_i][k] - cm);
        }
        // With luma 0.2, 0.8, 0.2, 0.8 and chroma 0.4, 0.6, 0.4, 0.6 the slope is 0.03 / 0.09025,
        // about 0.33. Midway between them a pixel of luma 0.8 gets 0.5 + 0.33 * 0.3, about 0.6,
        // where bilinear alone gives 0.5. Equal lumas give slope 0, and the epsilon prevents a
        // division by zero.
        const float a = (cov / 4) / (var / 4 + kCflEps);
        out[ch_i] = std::clamp(cb + a * (y - lb), 0.0F, 1.0F);
    }
    return {out[0], out[1]};
}

// u and v are fractions of the whole picture; texels_x and texels_y are the luma texels one output
// pixel covers. The filter governs luma and full-size chroma, while subsampled chroma chooses its
// own method from the footprint.
RgbF shade_picture(const RefSource& src, float u, float v, float texels_x, float texels_y,
                   RefFilter filter) {
    auto sample = [&](const RefTexture& t, uint8_t channel) {
        const float x = u * static_cast<float>(t.width);
        const float y = v * static_cast<float>(t.height);
        switch (filter) {
        case RefFilter::Area:
            return area_average(t, x, y, texels_x, texels_y, channel);
        case RefFilter::Linear:
            return t.linear(x, y, channel);
        case RefFilter::Point:
            break;
        }
        return t.point(x, y, channel);
    };
    const RefTexture& luma = src.planes[0];
    const float y = sample(luma, 0);
    float cu = 0;
    float cv = 0;
    if (src.subsampled) {
        // The position is half the luma position, not u times the chroma plane's width, so chroma
        // stays aligned with luma even when the chroma plane is not exactly half as wide.
        const float cpx = u * static_cast<float>(luma.width) * 0.5F + src.chroma_offset_x;
        const float cpy = v * static_cast<float>(luma.height) * 0.5F + src.chroma_offset_y;
        const float fcx = texels_x * 0.5F;
        const float fcy = texels_y * 0.5F;
        // Up to one chroma texel per output pixel, meaning two luma texels, chroma has to be
        // interpolated and luma can guide it. Beyond that several chroma texels fall into the
        // pixel and are averaged.
        if (std::max(fcx, fcy) <= 1) {
            std::tie(cu, cv) = luma_guided_chroma(src, cpx, cpy, y);
        } else {
            cu = chroma_area(src, cpx, cpy, fcx, fcy, 0);
            cv = chroma_area(src, cpx, cpy, fcx, fcy, 1);
        }
    } else if (src.nv12) {
        cu = sample(src.planes[1], 0);
        cv = sample(src.planes[1], 1);
    } else {
        cu = sample(src.planes[1], 0);
        cv = sample(src.planes[2], 0);
    }
    return yuv_to_rgb(y, cu, cv, src.full_range, src.matrix);
}

// Calls recombine_avc444 for a tagged picture, which calls back here with the tag removed. Each
// descriptor needs a matching entry in picture.planes.
RefSource reference_source(const kt_video::DecodedPicture& picture) {
    if (picture.avc444_tag) {
        return recombine_avc444(picture);
    }
    RefSource src;
    const auto descriptors =
        plane_descriptors(picture.width, picture.height, picture.layout, picture.planes.size());
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        src.planes.push_back(texture_from(picture.planes[i], descriptors[i]));
    }
    src.nv12 = picture.layout == kt_video::PlaneLayout::Nv12;
    src.subsampled = picture.layout != kt_video::PlaneLayout::I444;
    src.full_range = picture.full_range;
    src.matrix = picture.matrix;
    return src;
}

RefSource recombine_avc444(const kt_video::DecodedPicture& picture) {
    const auto& tag = *picture.avc444_tag;
    // Clearing the tag on a copy ends the mutual recursion: reference_source then loads the
    // stacked planes as an ordinary picture.
    RefSource stacked = reference_source([&] {
        kt_video::DecodedPicture plain = picture;
        plain.avc444_tag.reset();
        return plain;
    }());
    // The recombination pass works on the stacked picture's own grid.
    stacked.chroma_offset_x = 0.25F;
    stacked.chroma_offset_y = 0.25F;
    stacked.chroma_rows = tag.height / 2;
    const RefTexture& luma = stacked.planes[0];
    const auto top = static_cast<int32_t>(tag.aux_top);
    const auto hw = static_cast<int32_t>(stacked.planes[1].width);
    RefSource out;
    out.full_range = picture.full_range;
    out.matrix = picture.matrix;
    for (int i = 0; i < 3; ++i) {
        out.planes.push_back(
            {tag.width, tag.height, 1, std::vector<float>(std::size_t{tag.width} * tag.height)});
    }
    // The target is 8 bits a channel, as the GPU's is.
    auto quantise = [](float v) { return std::round(std::clamp(v, 0.0F, 1.0F) * 255) / 255; };
    for (int32_t py = 0; py < static_cast<int32_t>(tag.height); ++py) {
        for (int32_t px = 0; px < static_cast<int32_t>(tag.width); ++px) {
            const float y = luma.load(px, py, 0);
            float u = 0;
            float v = 0;
            if (tag.aux_valid) {
                if (px % 2 == 1) {
                    // The auxiliary luma carries the odd columns' chroma: U left, V right.
                    u = luma.load(px / 2, top + py, 0);
                    v = luma.load(hw + px / 2, top + py, 0);
                } else if (py % 2 == 0) {
                    u = chroma_load(stacked, px / 2, py / 2, 0);
                    v = chroma_load(stacked, px / 2, py / 2, 1);
                } else {
                    // Even columns of odd rows come from the auxiliary chroma, which holds columns
                    // 0, 4, 8 in its left half and 2, 6, 10 in its right. With hw = 8, px = 4
                    // reads column 1 and px = 6 reads column 4 + 1 = 5.
                    const int32_t cx = (px & 2) != 0 ? hw / 2 + px / 4 : px / 4;
                    const int32_t cy = top / 2 + py / 2;
                    u = chroma_load(stacked, cx, cy, 0);
                    v = chroma_load(stacked, cx, cy, 1);
                }
            } else {
                // Without a valid auxiliary view full chroma is estimated from the main view.
                // Pixel 0 maps to 0.5, the centre of chroma texel 0, and pixel 1 to 1.0, midway
                // between texels 0 and 1.
                const float cpx = (static_cast<float>(px) + 0.5F) * 0.5F + 0.25F;
                const float cpy = (static_cast<float>(py) + 0.5F) * 0.5F + 0.25F;
                std::tie(u, v) = luma_guided_chroma(stacked, cpx, cpy, y);
            }
            const std::size_t at = static_cast<std::size_t>(py) * tag.width + px;
            out.planes[0].texels[at] = quantise(y);
            out.planes[1].texels[at] = quantise(u);
            out.planes[2].texels[at] = quantise(v);
        }
    }
    return out;
}

namespace {

uint8_t to_byte(float v) {
    return static_cast<uint8_t>(std::round(std::clamp(v, 0.0F, 1.0F) * 255));
}

// The presenter's intermediate targets keep 10 bits a channel.
std::array<float, 3> to_10_bits(const std::array<float, 3>& c) {
    std::array<float, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        out[i] = std::round(std::clamp(c[i], 0.0F, 1.0F) * 1023) / 1023;
    }
    return out;
}

// The FSR passes: the picture converted once at one to one, EASU into the shown size, then
// RCAS unless sharpening is off; `put` receives each output pixel with its index in the
// destination.
template <typename Put>
void reference_fsr(const RefSource& src, uint32_t pw, uint32_t ph, const DrawPlan& plan,
                   ZoomView view, uint8_t sharpening, Put put) {
    // The whole picture is converted whatever the zoom; the view enters only through plan_fsr.
    RgbImageF converted{pw, ph, std::vector<std::array<float, 3>>(std::size_t{pw} * ph)};
    for (uint32_t y = 0; y < ph; ++y) {
        for (uint32_t x = 0; x < pw; ++x) {
            const RgbF c = shade_picture(
                src, (static_cast<float>(x) + 0.5F) / static_cast<float>(pw),
                (static_cast<float>(y) + 0.5F) / static_cast<float>(ph), 1, 1, RefFilter::Point);
            converted.pixels[std::size_t{y} * pw + x] = to_10_bits({c.r, c.g, c.b});
        }
    }
    const FsrPlan fsr = plan_fsr(plan.dest, pw, ph, view, sharpening);
    // Without RCAS the EASU result goes straight to the output, so it skips the 10-bit rounding
    // that applies only to stored intermediates.
    if (!fsr.rcas) {
        for (uint32_t y = 0; y < fsr.out_h; ++y) {
            for (uint32_t x = 0; x < fsr.out_w; ++x) {
                put(x, y,
                    easu_pixel(converted, fsr.easu, static_cast<int32_t>(x),
                               static_cast<int32_t>(y)));
            }
        }
        return;
    }
    // RCAS reads neighbouring pixels, so the enlarged image must be complete and rounded before
    // the first pixel is sharpened.
    RgbImageF enlarged = easu_image(converted, fsr.easu, fsr.out_w, fsr.out_h);
    for (auto& p : enlarged.pixels) {
        p = to_10_bits(p);
    }
    for (uint32_t y = 0; y < fsr.out_h; ++y) {
        for (uint32_t x = 0; x < fsr.out_w; ++x) {
            put(x, y,
                rcas_pixel(enlarged, fsr.sharpen, static_cast<int32_t>(x),
                           static_cast<int32_t>(y)));
        }
    }
}

} // namespace

// Whatever the picture does not cover keeps the opaque clear colour, and so does the whole image
// when the plan is None.
RgbaImage reference_draw(const kt_video::DecodedPicture& picture, uint32_t client_w,
                         uint32_t client_h, ZoomView view, ReferenceUpscale upscale) {
    RgbaImage image{client_w, client_h, std::vector<uint8_t>(std::size_t{client_w} * client_h * 4)};
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        image.rgba[i] = to_byte(kClearColour[0]);
        image.rgba[i + 1] = to_byte(kClearColour[1]);
        image.rgba[i + 2] = to_byte(kClearColour[2]);
        image.rgba[i + 3] = 255;
    }
    const RefSource src = reference_source(picture);
    const uint32_t pw = src.planes.empty() ? 0 : src.planes[0].width;
    const uint32_t ph = picture.avc444_tag ? picture.avc444_tag->height
                                           : (src.planes.empty() ? 0 : src.planes[0].height);
    const DrawPlan plan = plan_draw(client_w, client_h, pw, ph, view, upscale.fsr);
    if (plan.path == ScalePath::None) {
        return image;
    }
    const RectI d = plan.dest;
    // The FSR path sends every pixel of its output, including those outside the client area, so
    // clipping happens here. Signed 64-bit coordinates keep a negative destination origin from
    // wrapping around. Alpha stays at the 255 set above.
    auto put = [&](int64_t ix, int64_t iy, float r, float g, float b) {
        if (ix < 0 || iy < 0 || ix >= client_w || iy >= client_h) {
            return;
        }
        uint8_t* px =
            &image.rgba[(static_cast<std::size_t>(iy) * client_w + static_cast<std::size_t>(ix)) *
                        4];
        px[0] = to_byte(r);
        px[1] = to_byte(g);
        px[2] = to_byte(b);
    };
    if (plan.path == ScalePath::Fsr) {
        reference_fsr(src, pw, ph, plan, view, upscale.sharpening,
                      [&](uint32_t x, uint32_t y, const std::array<float, 3>& c) {
                          put(int64_t{d.x} + x, int64_t{d.y} + y, c[0], c[1], c[2]);
                      });
        return image;
    }
    const RefFilter filter = plan.path == ScalePath::OneToOne    ? RefFilter::Point
                             : plan.path == ScalePath::Reduction ? RefFilter::Area
                                                                 : RefFilter::Linear;
    for (int32_t iy = std::max(d.y, 0); iy < std::min<int32_t>(d.y + d.h, client_h); ++iy) {
        for (int32_t ix = std::max(d.x, 0); ix < std::min<int32_t>(d.x + d.w, client_w); ++ix) {
            // Measured from the destination's own corner, so clipping does not shift the picture.
            // With d.x = -10, d.w = 100, left 0.25 and span 0.5, client column 0 gives 0.25 + 0.5
            // * 0.105 = 0.3025.
            const float u = view.left + view.span * ((static_cast<float>(ix - d.x) + 0.5F) /
                                                     static_cast<float>(d.w));
            const float v = view.top + view.span * ((static_cast<float>(iy - d.y) + 0.5F) /
                                                    static_cast<float>(d.h));
            const RgbF c = shade_picture(src, u, v, plan.texels_x, plan.texels_y, filter);
            put(ix, iy, c.r, c.g, c.b);
        }
    }
    return image;
}

} // namespace kt_render
