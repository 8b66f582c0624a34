// Peer SDP reaches the parser and the answerer; neither may crash on any input.
#include "kt_webrtc/rtc.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto offer = kt_webrtc::SdpOffer::parse(text);
    if (!offer) {
        return 0;
    }
    (void)offer->to_sdp_string();
    kt_webrtc::RtcConfig config;
    config.random_seed = 1;
    kt_webrtc::Rtc rtc(config, kt_webrtc::Instant{});
    auto answer = rtc.sdp().accept_offer(*offer);
    if (answer) {
        // What we write must parse again.
        if (!kt_webrtc::SdpAnswer::parse(answer->to_sdp_string())) {
            __builtin_trap();
        }
    }
    return 0;
}
