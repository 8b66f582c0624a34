#pragma once
// BGRA to planar 4:2:0, full-range BT.709: the software encoder's input. Written out rather
// than left to swscale, whose generic path costs several times more at 1080p; chroma is the
// mean of each 2 x 2 block (an odd last column or row averages what exists).

#include <cstdint>

namespace kt_video {

struct I420View {
    uint8_t* y;
    int y_stride;
    uint8_t* u;
    int u_stride;
    uint8_t* v;
    int v_stride;
};

void bgra_to_i420_bt709_full(const uint8_t* bgra, int stride, int width, int height,
                             const I420View& out);

// The same for rows [row_begin, row_end) of the picture only, with the chroma rows they own:
// `row_begin` must be even, so that every 2 x 2 block lies in one call. Bands of one picture
// converted separately, in any order or at once, give the whole picture's bytes.
void bgra_to_i420_bt709_full_rows(const uint8_t* bgra, int stride, int width, int height,
                                  const I420View& out, int row_begin, int row_end);

} // namespace kt_video
