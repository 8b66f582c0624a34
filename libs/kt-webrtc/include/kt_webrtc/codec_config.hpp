#pragma once
// The video and audio formats a connection offers and accepts, with their payload types. The
// defaults are the formats and payload types browsers offer, so that an answer to a browser
// keeps the browser's numbering.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kt_webrtc {

struct H264Config {
    uint8_t pt = 0;
    uint8_t rtx_pt = 0;
    uint8_t packetization_mode = 1;
    std::string profile_level_id; // six hex digits
};

struct CodecConfig {
    struct H265 {
        uint8_t pt = 102;
        uint8_t rtx_pt = 103;
    };
    std::optional<H265> h265 = H265{};
    std::vector<H264Config> h264 = {
        {127, 121, 1, "42001f"}, {125, 107, 0, "42001f"}, {108, 109, 1, "42e01f"},
        {124, 120, 0, "42e01f"}, {123, 119, 1, "4d001f"}, {35, 36, 0, "4d001f"},
        {114, 115, 1, "64001f"},
    };
    uint8_t opus_pt = 111;
    std::optional<uint8_t> red_pt = 63;
};

} // namespace kt_webrtc
