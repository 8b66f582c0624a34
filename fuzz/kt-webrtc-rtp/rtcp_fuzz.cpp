// RTCP compounds from a peer: parsing never reads past the input, and what parses writes back.
#include "rtp/rtcp.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto packets = kt_webrtc::rtp::parse_rtcp({data, size});
    std::vector<uint8_t> out;
    for (const auto& p : packets) {
        kt_webrtc::rtp::write_rtcp(out, p);
        if (auto* n = std::get_if<kt_webrtc::rtp::Nack>(&p);
            n && n->seqs.size() > kt_webrtc::rtp::kMaxNackSeqs) {
            abort();
        }
    }
    (void)kt_webrtc::rtp::parse_rtcp(out);
    return 0;
}
