#pragma once
// Test pictures: blank planes of a layout, and a 4:4:4 picture stacked into 4:2:0 the way the
// host's encoder stacks it.

#include "kt_render/picture.hpp"

#include <cstdint>
#include <vector>

namespace kt_render::test {

inline kt_video::DecodedPicture planar(uint32_t w, uint32_t h, kt_video::PlaneLayout layout) {
    kt_video::DecodedPicture p;
    p.width = w;
    p.height = h;
    p.layout = layout;
    const std::size_t count = layout == kt_video::PlaneLayout::Nv12 ? 2 : 3;
    for (const auto& d : plane_descriptors(w, h, layout, count)) {
        p.planes.emplace_back(std::size_t{d.row_bytes} * d.height, 128);
    }
    return p;
}

// Detail at every scale in luma and in both chroma planes, unrelated to each other, so that the
// area filter, the luma-guided chroma and plain bilinear taps each give other pixels.
inline uint8_t texture_at(uint32_t x, uint32_t y, uint32_t salt) {
    const uint32_t v = (x * 37 + y * 91 + salt * 53) ^ ((x * y + salt) >> 2) ^ ((x + salt) << 3);
    return static_cast<uint8_t>(16 + v % 224);
}

inline kt_video::DecodedPicture
detailed(uint32_t w, uint32_t h, kt_video::PlaneLayout layout, bool full_range = false,
         kt_video::ColourMatrix matrix = kt_video::ColourMatrix::Bt601) {
    kt_video::DecodedPicture p = planar(w, h, layout);
    p.full_range = full_range;
    p.matrix = matrix;
    const auto descriptors = plane_descriptors(w, h, layout, p.planes.size());
    for (std::size_t i = 0; i < p.planes.size(); ++i) {
        const auto& d = descriptors[i];
        for (uint32_t y = 0; y < d.height; ++y) {
            for (uint32_t x = 0; x < d.row_bytes; ++x) {
                p.planes[i][std::size_t{y} * d.row_bytes + x] =
                    texture_at(x, y, static_cast<uint32_t>(i));
            }
        }
    }
    return p;
}

inline kt_video::DecodedPicture stack_444(const std::vector<uint8_t>& y,
                                          const std::vector<uint8_t>& u,
                                          const std::vector<uint8_t>& v, uint32_t w, uint32_t h,
                                          uint32_t top, kt_video::PlaneLayout layout) {
    kt_video::DecodedPicture p = planar(w, top + h, layout);
    p.avc444_tag = kt_video::Avc444Tag{w, h, top, true};
    const uint32_t hw = w / 2;
    auto put_chroma = [&](uint32_t cx, uint32_t cy, uint8_t cu, uint8_t cv) {
        if (layout == kt_video::PlaneLayout::Nv12) {
            p.planes[1][(cy * hw + cx) * 2] = cu;
            p.planes[1][(cy * hw + cx) * 2 + 1] = cv;
        } else {
            p.planes[1][cy * hw + cx] = cu;
            p.planes[2][cy * hw + cx] = cv;
        }
    };
    for (uint32_t py = 0; py < h; ++py) {
        for (uint32_t px = 0; px < w; ++px) {
            const uint32_t at = py * w + px;
            p.planes[0][at] = y[at];
            if (px % 2 == 1) {
                // Odd columns' chroma rides in the auxiliary luma: U left half, V right half.
                p.planes[0][(top + py) * w + px / 2] = u[at];
                p.planes[0][(top + py) * w + hw + px / 2] = v[at];
            } else if (py % 2 == 0) {
                put_chroma(px / 2, py / 2, u[at], v[at]);
            } else {
                const uint32_t cx = (px & 2) != 0 ? hw / 2 + px / 4 : px / 4;
                put_chroma(cx, top / 2 + py / 2, u[at], v[at]);
            }
        }
    }
    return p;
}

} // namespace kt_render::test
