// Access units come from a peer: both scans must take any bytes without reading outside them.

#include "kt_video/bitstream.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> unit(data, size);
    for (const auto codec :
         {kt_video::VideoCodec::H264, kt_video::VideoCodec::Hevc, kt_video::VideoCodec::Av1}) {
        (void)kt_video::contains_keyframe(codec, unit);
        const auto info = kt_video::parse_stream_info(codec, unit);
        if (info.known() && (info.width == 0 || info.width > kt_video::kMaxCodedSide)) {
            __builtin_trap();
        }
        (void)kt_video::display_text(info);
    }
    return 0;
}
