#include "rtp/negotiation.hpp"

#include <charconv>
#include <strings.h>

namespace kt_webrtc::rtp {

namespace {

bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<uint8_t> number(const std::optional<std::string>& text) {
    unsigned v = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), v).ec != std::errc{} ||
        v > 127) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(v);
}

} // namespace

std::optional<LineConfig> line_config(const sdp::MediaSection& local, Direction direction,
                                      const BufferSettings& settings) {
    if (local.kind != MediaKind::Audio && local.kind != MediaKind::Video) {
        return std::nullopt;
    }
    bool video = local.kind == MediaKind::Video;
    LineConfig line;
    line.mid = local.mid;
    line.kind = local.kind;
    line.direction = direction;
    line.reorder_packets = video ? settings.reorder_video : settings.reorder_audio;
    line.send_history = video ? settings.history_video : settings.history_audio;
    for (const auto& c : local.codecs) {
        if (same(c.name, "H264") && video) {
            auto mode = number(c.param("packetization-mode")).value_or(0);
            line.payloads.push_back({c.pt, Codec::H264, {}, mode});
        } else if (same(c.name, "H265") && video) {
            line.payloads.push_back({c.pt, Codec::H265, {}, 1});
        } else if (same(c.name, "opus") && !video) {
            line.payloads.push_back({c.pt, Codec::Opus, {}, 1});
        } else if (same(c.name, "red") && !video) {
            line.red_pt = c.pt;
        }
    }
    for (const auto& c : local.codecs) {
        if (!same(c.name, "rtx")) {
            continue;
        }
        auto apt = number(c.param("apt"));
        for (auto& p : line.payloads) {
            if (apt && p.pt == *apt) {
                p.rtx_pt = c.pt;
            }
        }
    }
    if (line.payloads.empty()) {
        return std::nullopt;
    }
    for (const auto& g : local.ssrc_groups) {
        if (g.semantics == "FID" && g.ssrcs.size() == 2) {
            line.ssrc = g.ssrcs[0];
            line.rtx_ssrc = g.ssrcs[1];
        }
    }
    if (!line.ssrc && !local.ssrcs.empty()) {
        line.ssrc = local.ssrcs.front().ssrc;
    }
    return line;
}

std::optional<uint8_t> mid_extension_id(const sdp::MediaSection& section) {
    const sdp::Extension* e = section.extension("urn:ietf:params:rtp-hdrext:sdes:mid");
    if (!e || e->id == 0 || e->id > 255) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(e->id);
}

} // namespace kt_webrtc::rtp
