#include "kt_video/avc444.hpp"

#include <algorithm>
#include <cstring>

namespace kt_video {
namespace {

constexpr char kTagId[] = "KT-AVC444-STACK1";
constexpr size_t kIdLen = 16;
constexpr uint64_t kMaxStackedArea = 8'912'896;

void put16(std::vector<uint8_t>& out, uint32_t v) {
    const uint32_t c = std::min<uint32_t>(v, 65535);
    out.push_back(static_cast<uint8_t>(c >> 8));
    out.push_back(static_cast<uint8_t>(c & 0xFF));
}

} // namespace

uint32_t avc444_aux_top(uint32_t height) {
    return static_cast<uint32_t>(std::min<uint64_t>((uint64_t{height} + 31) / 32 * 32, UINT32_MAX));
}

bool avc444_fits(bool codec_is_hevc, uint32_t width, uint32_t height) {
    if (width < 4 || width % 4 != 0 || height < 2 || height % 2 != 0) {
        return false;
    }
    const uint64_t max_side = codec_is_hevc ? 8192 : 4096;
    const uint64_t stacked = uint64_t{avc444_aux_top(height)} + height;
    return width <= max_side && stacked <= max_side && uint64_t{width} * stacked <= kMaxStackedArea;
}

std::vector<uint8_t> write_avc444_tag(bool is_hevc, const Avc444Tag& tag) {
    // Sized up front: g++ 12 at -O2 takes the grown vector's insert for a write past its end.
    std::vector<uint8_t> payload;
    payload.reserve(2 + kIdLen + 2 + 6 + 1);
    payload.push_back(5);
    payload.push_back(24);
    for (size_t i = 0; i < kIdLen; ++i) {
        payload.push_back(static_cast<uint8_t>(kTagId[i]));
    }
    payload.push_back(1);
    payload.push_back(tag.aux_valid ? 1 : 0);
    put16(payload, tag.width);
    put16(payload, tag.height);
    put16(payload, tag.aux_top);
    payload.push_back(0x80);

    std::vector<uint8_t> out;
    out.reserve(4 + 2 + payload.size() + 4);
    for (uint8_t b : {0, 0, 0, 1}) {
        out.push_back(b);
    }
    if (is_hevc) {
        out.push_back(0x4E);
        out.push_back(0x01);
    } else {
        out.push_back(0x06);
    }
    int zeros = 0;
    for (uint8_t b : payload) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::vector<uint8_t> prepend_avc444_tag(bool is_hevc, const Avc444Tag& tag,
                                        std::span<const uint8_t> picture) {
    auto out = write_avc444_tag(is_hevc, tag);
    out.insert(out.end(), picture.begin(), picture.end());
    return out;
}

std::optional<Avc444Tag> read_avc444_tag(std::span<const uint8_t> unit) {
    const size_t n = unit.size();
    // Start of every NAL unit: the byte after each 00 00 01.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < n; ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    for (size_t s = 0; s < starts.size(); ++s) {
        const size_t begin = starts[s];
        size_t end = s + 1 < starts.size() ? starts[s + 1] - 3 : n;
        // A zero in front of the next start code belongs to it.
        while (s + 1 < starts.size() && end > begin && unit[end - 1] == 0) {
            --end;
        }
        if (begin >= end) {
            return std::nullopt;
        }
        const uint8_t b = unit[begin];
        size_t header = 0;
        if (b == 0x06) {
            header = 1;
        } else if ((b & 0x80) == 0 && ((b >> 1) & 0x3F) == 39) {
            if (begin + 1 >= end) {
                return std::nullopt;
            }
            if (unit[begin + 1] == 0x01) {
                header = 2;
            }
        }
        if (header == 0) {
            const bool skip =
                (b & 0x40) != 0 || ((b & 0x80) == 0 && ((b & 0x1E) == 6 || (b & 0x1E) == 8));
            if (skip) {
                continue;
            }
            return std::nullopt;
        }
        std::vector<uint8_t> rbsp;
        int zeros = 0;
        for (size_t i = begin + header; i < end && i < begin + header + 48; ++i) {
            const uint8_t c = unit[i];
            if (zeros >= 2 && c == 0x03) {
                zeros = 0;
                continue;
            }
            rbsp.push_back(c);
            zeros = c == 0 ? zeros + 1 : 0;
        }
        if (rbsp.size() < 26 || rbsp[0] != 5 || rbsp[1] != 24 ||
            std::memcmp(rbsp.data() + 2, kTagId, kIdLen) != 0) {
            continue; // some other SEI
        }
        Avc444Tag tag;
        tag.aux_valid = (rbsp[19] & 1) != 0;
        tag.width = uint32_t{rbsp[20]} << 8 | rbsp[21];
        tag.height = uint32_t{rbsp[22]} << 8 | rbsp[23];
        tag.aux_top = uint32_t{rbsp[24]} << 8 | rbsp[25];
        if (rbsp[18] != 1 || tag.width < 4 || tag.width % 4 != 0 || tag.height < 2 ||
            tag.height % 2 != 0 || tag.aux_top != avc444_aux_top(tag.height)) {
            return std::nullopt;
        }
        return tag;
    }
    return std::nullopt;
}

namespace {

// Full-range BT.601 in 16-bit fixed point, as Y = 0.299 R + 0.587 G + 0.114 B, U = (B - Y) / 1.772
// + 128, V = (R - Y) / 1.402 + 128: each row of weights sums to 65536 (Y) or 0 (U, V), so white
// and black land exactly and every value is within one step of the exact one. Integers, so that
// the compiler vectorises the loops below.
constexpr int32_t k601Yr = 19595, k601Yg = 38470, k601Yb = 7471;
constexpr int32_t k601Ur = -11059, k601Ug = -21709, k601Ub = 32768;
constexpr int32_t k601Vr = 32768, k601Vg = -27439, k601Vb = -5329;
constexpr int32_t k601Half = 32768;
constexpr int32_t k601Offset = (128 << 16) + k601Half;

inline uint8_t luma601(const uint8_t* px) {
    return static_cast<uint8_t>((k601Yr * px[2] + k601Yg * px[1] + k601Yb * px[0] + k601Half) >>
                                16);
}
inline uint8_t u601(const uint8_t* px) {
    const int32_t v = (k601Ur * px[2] + k601Ug * px[1] + k601Ub * px[0] + k601Offset) >> 16;
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}
inline uint8_t v601(const uint8_t* px) {
    const int32_t v = (k601Vr * px[2] + k601Vg * px[1] + k601Vb * px[0] + k601Offset) >> 16;
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// One pair of source rows (y and y + 1) into every place of the stacked picture they feed.
// `Step` is the distance between chroma samples of one plane: 2 for NV12, 1 for planar.
template <int Step>
void split_row_pair(const uint8_t* r0, const uint8_t* r1, uint32_t w, uint32_t y, uint32_t aux_top,
                    bool blank, const Yuv420Target& out) {
    const uint32_t half = w / 2;
    const uint32_t quarter = w / 4;
    uint8_t* y0 = out.y + static_cast<ptrdiff_t>(y) * out.y_stride;
    uint8_t* y1 = y0 + out.y_stride;
    for (uint32_t x = 0; x < w; ++x) {
        y0[x] = luma601(r0 + 4 * x);
        y1[x] = luma601(r1 + 4 * x);
    }
    // Main chroma: the even columns of the even row, taken, not averaged.
    const ptrdiff_t main_row = static_cast<ptrdiff_t>(y / 2) * out.uv_stride;
    uint8_t* mu = out.u + main_row;
    uint8_t* mv = out.v + main_row;
    for (uint32_t x = 0; x < half; ++x) {
        mu[x * Step] = u601(r0 + 8 * x);
        mv[x * Step] = v601(r0 + 8 * x);
    }
    const ptrdiff_t aux_chroma_row = static_cast<ptrdiff_t>(aux_top / 2 + y / 2) * out.uv_stride;
    uint8_t* a0 = out.y + static_cast<ptrdiff_t>(aux_top + y) * out.y_stride;
    uint8_t* a1 = a0 + out.y_stride;
    uint8_t* au = out.u + aux_chroma_row;
    uint8_t* av = out.v + aux_chroma_row;
    if (blank) {
        std::memset(a0, 128, w);
        std::memset(a1, 128, w);
        for (uint32_t x = 0; x < half; ++x) {
            au[x * Step] = 128;
            av[x * Step] = 128;
        }
        return;
    }
    // Auxiliary luma: the odd columns' U (left half) and V (right half) of each row.
    for (uint32_t x = 0; x < half; ++x) {
        a0[x] = u601(r0 + 8 * x + 4);
        a0[half + x] = v601(r0 + 8 * x + 4);
        a1[x] = u601(r1 + 8 * x + 4);
        a1[half + x] = v601(r1 + 8 * x + 4);
    }
    // Auxiliary chroma: the even columns of the odd row, columns 4x left, 4x + 2 right.
    for (uint32_t x = 0; x < quarter; ++x) {
        au[x * Step] = u601(r1 + 16 * x);
        av[x * Step] = v601(r1 + 16 * x);
        au[(quarter + x) * Step] = u601(r1 + 16 * x + 8);
        av[(quarter + x) * Step] = v601(r1 + 16 * x + 8);
    }
}

} // namespace

Yuv444Planes bgra_to_yuv444_bt601_full(const uint8_t* bgra, int stride, uint32_t width,
                                       uint32_t height) {
    Yuv444Planes p;
    p.width = width;
    p.height = height;
    const size_t count = static_cast<size_t>(width) * height;
    p.y.resize(count);
    p.u.resize(count);
    p.v.resize(count);
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* px = bgra + static_cast<ptrdiff_t>(row) * stride;
        const size_t at = static_cast<size_t>(row) * width;
        for (uint32_t x = 0; x < width; ++x) {
            p.y[at + x] = luma601(px + 4 * x);
            p.u[at + x] = u601(px + 4 * x);
            p.v[at + x] = v601(px + 4 * x);
        }
    }
    return p;
}

void split_avc444_rows(const uint8_t* bgra, int stride, uint32_t width, uint32_t height,
                       uint32_t aux_top, bool blank, const Yuv420Target& out, uint32_t row_begin,
                       uint32_t row_end) {
    row_end = std::min(row_end, height);
    for (uint32_t y = row_begin & ~1U; y < row_end; y += 2) {
        const uint8_t* r0 = bgra + static_cast<ptrdiff_t>(y) * stride;
        const uint8_t* r1 = r0 + stride;
        if (out.uv_step == 2) {
            split_row_pair<2>(r0, r1, width, y, aux_top, blank, out);
        } else {
            split_row_pair<1>(r0, r1, width, y, aux_top, blank, out);
        }
    }
    if (row_end != height || row_begin >= row_end) {
        return;
    }
    // The band with the last rows also repeats them down to the auxiliary view.
    const uint8_t* last = out.y + static_cast<ptrdiff_t>(height - 1) * out.y_stride;
    for (uint32_t y = height; y < aux_top; ++y) {
        std::memcpy(out.y + static_cast<ptrdiff_t>(y) * out.y_stride, last, width);
    }
    const ptrdiff_t last_chroma = static_cast<ptrdiff_t>(height / 2 - 1) * out.uv_stride;
    for (uint32_t cy = height / 2; cy < aux_top / 2; ++cy) {
        const ptrdiff_t row = static_cast<ptrdiff_t>(cy) * out.uv_stride;
        for (uint32_t x = 0; x < width / 2; ++x) {
            const auto at = static_cast<ptrdiff_t>(x) * out.uv_step;
            out.u[row + at] = out.u[last_chroma + at];
            out.v[row + at] = out.v[last_chroma + at];
        }
    }
}

void split_avc444(const Yuv444Planes& src, uint32_t aux_top, bool blank, const Yuv420Target& out) {
    const uint32_t w = src.width;
    const uint32_t h = src.height;
    const uint32_t half = w / 2;
    const uint32_t quarter = w / 4;
    auto at = [&](const std::vector<uint8_t>& plane, uint32_t x, uint32_t y) {
        return plane[static_cast<size_t>(y) * w + x];
    };
    // Luma plane: the main view's luma (last row repeated down to aux_top), then the odd
    // columns' U (left half) and V (right half).
    for (uint32_t y = 0; y < aux_top + h; ++y) {
        uint8_t* row = out.y + static_cast<ptrdiff_t>(y) * out.y_stride;
        if (y < aux_top) {
            std::memcpy(row, &src.y[static_cast<size_t>(std::min(y, h - 1)) * w], w);
        } else if (blank) {
            std::memset(row, 128, w);
        } else {
            const uint32_t r = y - aux_top;
            for (uint32_t x = 0; x < half; ++x) {
                row[x] = at(src.u, 2 * x + 1, r);
                row[half + x] = at(src.v, 2 * x + 1, r);
            }
        }
    }
    // Chroma plane: even columns of even rows, then even columns of odd rows (columns 4x in the
    // left quarter, 4x + 2 in the right).
    const uint32_t main_rows = aux_top / 2;
    for (uint32_t y = 0; y < (aux_top + h) / 2; ++y) {
        uint8_t* u = out.u + static_cast<ptrdiff_t>(y) * out.uv_stride;
        uint8_t* v = out.v + static_cast<ptrdiff_t>(y) * out.uv_stride;
        for (uint32_t x = 0; x < half; ++x) {
            uint8_t cu = 128;
            uint8_t cv = 128;
            if (y < main_rows) {
                const uint32_t sy = 2 * std::min(y, h / 2 - 1);
                cu = at(src.u, 2 * x, sy);
                cv = at(src.v, 2 * x, sy);
            } else if (!blank) {
                const uint32_t sx = x < quarter ? 4 * x : 4 * (x - quarter) + 2;
                const uint32_t sy = 2 * (y - main_rows) + 1;
                cu = at(src.u, sx, sy);
                cv = at(src.v, sx, sy);
            }
            u[static_cast<ptrdiff_t>(x) * out.uv_step] = cu;
            v[static_cast<ptrdiff_t>(x) * out.uv_step] = cv;
        }
    }
}

} // namespace kt_video
