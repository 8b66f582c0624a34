#pragma once
// 4:4:4 pictures carried as two 4:2:0 views stacked in one taller picture: the main view (the
// picture as plain 4:2:0) on top, an auxiliary view below holding every chroma sample the main
// view leaves out. An SEI tag in front of each stacked access unit tells the guest the
// geometry; the guest's presenter takes the picture apart again into full-resolution chroma.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kt_video {

struct Avc444Tag {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t aux_top = 0;
    bool aux_valid = false; // false: the auxiliary view is blank grey (a keyframe's)
    friend bool operator==(const Avc444Tag&, const Avc444Tag&) = default;
};

// First row of the auxiliary view: the height rounded up to a multiple of 32.
uint32_t avc444_aux_top(uint32_t height);

// Whether a W x H picture can be stacked for an encoder of that codec: W a multiple of 4,
// H even, both views within the codec's largest side, the stacked area within 8,912,896.
bool avc444_fits(bool codec_is_hevc, uint32_t width, uint32_t height);

// One Annex B SEI NAL unit (HEVC prefix SEI or H.264 SEI) carrying the tag.
std::vector<uint8_t> write_avc444_tag(bool is_hevc, const Avc444Tag& tag);
std::vector<uint8_t> prepend_avc444_tag(bool is_hevc, const Avc444Tag& tag,
                                        std::span<const uint8_t> picture);
// The tag in front of an access unit's first slice, or absent (no tag, a foreign SEI, a
// damaged or inconsistent tag).
std::optional<Avc444Tag> read_avc444_tag(std::span<const uint8_t> unit);

// Full-range BT.601 planes of a BGRA picture, one sample per pixel each (16-bit fixed point,
// within one step of the exact value).
struct Yuv444Planes {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> y, u, v;
};
Yuv444Planes bgra_to_yuv444_bt601_full(const uint8_t* bgra, int stride, uint32_t width,
                                       uint32_t height);

// A 4:2:0 picture's planes as written: chroma either interleaved (NV12: u and v one byte apart,
// step 2) or planar (step 1).
struct Yuv420Target {
    uint8_t* y;
    int y_stride;
    uint8_t* u;
    uint8_t* v;
    int uv_stride;
    int uv_step;
};

// Writes the stacked W x (aux_top + H) picture of `source` into `out`; `blank` fills the
// auxiliary view with grey. The source size must satisfy avc444_fits' shape rules.
void split_avc444(const Yuv444Planes& source, uint32_t aux_top, bool blank,
                  const Yuv420Target& out);

// The same straight from a BGRA picture, for its rows [row_begin, row_end) only (row_begin
// even): each pair of rows is converted once and written to the main and auxiliary places it
// feeds, and the band ending at the last row also fills the rows down to aux_top. Bands done
// separately, in any order or at once, give the bytes of bgra_to_yuv444_bt601_full followed by
// split_avc444. Allocates nothing.
void split_avc444_rows(const uint8_t* bgra, int stride, uint32_t width, uint32_t height,
                       uint32_t aux_top, bool blank, const Yuv420Target& out, uint32_t row_begin,
                       uint32_t row_end);

} // namespace kt_video
