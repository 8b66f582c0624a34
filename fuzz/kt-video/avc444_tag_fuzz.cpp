// The 4:4:4 tag comes from a peer in front of every stacked picture: the reader takes any bytes,
// and whatever geometry it accepts must keep the shape rules the presenter relies on.

#include "kt_video/avc444.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto tag = kt_video::read_avc444_tag(std::span<const uint8_t>(data, size));
    if (!tag) {
        return 0;
    }
    if (tag->width % 4 != 0 || tag->height % 2 != 0 ||
        tag->aux_top != kt_video::avc444_aux_top(tag->height)) {
        __builtin_trap();
    }
    return 0;
}
