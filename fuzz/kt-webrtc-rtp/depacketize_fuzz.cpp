// Payloads of one access unit from a peer. First byte: codec; then payloads, each with a
// one-byte length.
#include "rtp/packetizer.hpp"
#include "rtp/red.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    std::span<const uint8_t> in(data + 1, size - 1);
    std::vector<std::span<const uint8_t>> parts;
    while (!in.empty()) {
        size_t len = std::min<size_t>(in[0], in.size() - 1);
        parts.push_back(in.subspan(1, len));
        in = in.subspan(1 + len);
    }
    switch (data[0] % 3) {
    case 0:
        (void)kt_webrtc::rtp::depacketize_h264(parts);
        break;
    case 1:
        (void)kt_webrtc::rtp::depacketize_h265(parts);
        break;
    default:
        (void)kt_webrtc::rtp::decode_red({data + 1, size - 1});
        (void)kt_webrtc::rtp::split_annex_b({data + 1, size - 1});
        break;
    }
    return 0;
}
