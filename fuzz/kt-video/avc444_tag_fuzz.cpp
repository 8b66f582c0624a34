// The 4:4:4 tag comes from a peer in front of every stacked picture: the reader takes any bytes,
// and whatever geometry it accepts must recombine a picture of that geometry without reading
// outside its planes.

#include "kt_video/avc444.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto tag = kt_video::read_avc444_tag(std::span<const uint8_t>(data, size));
    if (!tag) {
        return 0;
    }
    if (tag->width % 4 != 0 || tag->height % 2 != 0 ||
        tag->aux_top != kt_video::avc444_aux_top(tag->height)) {
        __builtin_trap();
    }
    const uint64_t rows = uint64_t{tag->aux_top} + tag->height;
    if (uint64_t{tag->width} * rows > (1U << 18)) {
        return 0;
    }
    // Planes sized exactly as the tag says; the stacked height is also tried one row short.
    for (uint64_t r : {rows, rows - 1}) {
        std::vector<uint8_t> y(tag->width * r, 16);
        std::vector<uint8_t> c(tag->width * ((r + 1) / 2), 128);
        const kt_video::Yuv420Source src{y.data(),     static_cast<int>(tag->width), c.data(),
                                         c.data() + 1, static_cast<int>(tag->width), 2,
                                         tag->width,   static_cast<uint32_t>(r)};
        const auto full = kt_video::recombine_avc444(src, *tag);
        if (full.has_value() != (r == rows)) {
            __builtin_trap();
        }
    }
    return 0;
}
