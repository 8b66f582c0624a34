#include "rtp/demux.hpp"

#include <algorithm>

namespace kt_webrtc::rtp {

std::optional<size_t> route(const RtpHeader& h, std::span<const RouteEntry> lines) {
    if (h.mid) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].mid == *h.mid) {
                return i;
            }
        }
        return std::nullopt; // a MID we do not have: the packet belongs to no line
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (std::ranges::find(lines[i].ssrcs, h.ssrc) != lines[i].ssrcs.end()) {
            return i;
        }
    }
    std::optional<size_t> found;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (std::ranges::find(lines[i].pts, h.pt) != lines[i].pts.end()) {
            if (found) {
                return std::nullopt; // shared payload type: ambiguous without MID or SSRC
            }
            found = i;
        }
    }
    return found;
}

} // namespace kt_webrtc::rtp
