// Datagrams from a peer into a receiving media session: RTP parsing, routing, RTX, RED,
// reordering, depacketizing and RTCP handling. Input: datagrams with a two-byte length each;
// the clock moves 5 ms per datagram.
#include "kt_webrtc/rtp/session.hpp"

#include <cstddef>
#include <cstdint>

using namespace kt_webrtc;
using namespace kt_webrtc::rtp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Instant now = Instant{} + std::chrono::seconds(1000);
    SessionConfig config;
    MediaSession s(config, std::make_unique<PlainProtection>(), now);
    s.add_line({"rt",
                MediaKind::Audio,
                Direction::SendRecv,
                {{111, Codec::Opus, {}, 1}},
                {},
                false,
                0,
                16,
                std::chrono::milliseconds(150),
                1,
                2});
    s.add_line({"video",
                MediaKind::Video,
                Direction::SendRecv,
                {{102, Codec::H265, 103, 1}, {127, Codec::H264, 121, 1}},
                {},
                false,
                120,
                64,
                std::chrono::milliseconds(150),
                3,
                4});
    s.add_line({"audio",
                MediaKind::Audio,
                Direction::RecvOnly,
                {{111, Codec::Opus, {}, 1}},
                63,
                true,
                3,
                16,
                std::chrono::milliseconds(150),
                5,
                6});
    // Something to retransmit when a NACK arrives.
    uint8_t au[] = {0, 0, 0, 1, 0x26, 1, 7, 7, 7};
    (void)s.write("video", 102, now, 0, au, now);
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t len = std::min<size_t>(size_t(data[pos]) << 8 | data[pos + 1], size - pos - 2);
        s.handle_packet({data + pos + 2, len}, now);
        pos += 2 + len;
        now += std::chrono::milliseconds(5);
        if (auto t = s.next_timeout(); t && *t <= now) {
            s.handle_timeout(now);
        }
        while (s.poll_output()) {
        }
    }
    return 0;
}
