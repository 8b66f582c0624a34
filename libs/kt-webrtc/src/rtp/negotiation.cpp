/*
 * Turns a parsed media section into the settings of one media line, and reads extension ids and
 * H.264 profiles out of negotiated text. line_config goes over the codecs twice, first for payload
 * types and then for the retransmission types that point at them, and gives up when no payload
 * type was found. Nothing here keeps state between calls, and input that is absent or out of range
 * gives an empty result.
 */
#include "rtp/negotiation.hpp"

#include <charconv>
#include <strings.h>

namespace kt_webrtc::rtp {

namespace {

// The sizes are compared first because a string_view need not end in a null, so strncasecmp must
// not run past either one.
bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads a decimal value that has to fit the seven bits of a payload type: "96" gives 96, while
// "128", a missing value or one that starts with no digit gives nothing.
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
            // A missing packetization-mode counts as 0, the mode that puts one NAL unit in each
            // packet.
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
    // This is a second pass so that an rtx entry listed ahead of its codec still finds it. An rtx
    // codec with pt 97 and apt=96 sets rtx_pt to 97 on payload 96; one whose apt matches no
    // payload is ignored.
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
    line.transport_cc = transport_cc_extension_id(local).has_value();
    if (line.payloads.empty()) {
        return std::nullopt;
    }
    // In a FID pair the first SSRC carries the media and the second its retransmissions. If
    // several pairs are listed, the last one stays.
    for (const auto& g : local.ssrc_groups) {
        if (g.semantics == "FID" && g.ssrcs.size() == 2) {
            line.ssrc = g.ssrcs[0];
            line.rtx_ssrc = g.ssrcs[1];
        }
    }
    // Without a FID pair the first announced SSRC is used and rtx_ssrc stays as it was.
    if (!line.ssrc && !local.ssrcs.empty()) {
        line.ssrc = local.ssrcs.front().ssrc;
    }
    return line;
}

std::optional<uint8_t> mid_extension_id(const sdp::MediaSection& section) {
    const sdp::Extension* e = section.extension("urn:ietf:params:rtp-hdrext:sdes:mid");
    // Ids up to 255 pass because the two-byte extension form can carry them on receipt; write_rtp
    // leaves the MID out when its id is above 14.
    if (!e || e->id == 0 || e->id > 255) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(e->id);
}

std::optional<uint8_t> transport_cc_extension_id(const sdp::MediaSection& section) {
    const sdp::Extension* e = section.extension(
        "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
    if (!e || e->id == 0 || e->id > 14) {
        return std::nullopt; // only one-byte elements are written
    }
    return static_cast<uint8_t>(e->id);
}

std::optional<H264Profile> h264_profile(std::string_view id) {
    if (id.size() != 6) {
        return std::nullopt;
    }
    unsigned value = 0;
    // Only the first four hex digits are read, since the last two hold the level, which does not
    // affect the profile.
    if (std::from_chars(id.data(), id.data() + 4, value, 16).ec != std::errc{}) {
        return std::nullopt;
    }
    auto idc = static_cast<uint8_t>(value >> 8);
    auto iop = static_cast<uint8_t>(value);
    // (profile_idc, mask of the profile-iop bits that matter, their value, profile), first
    // match wins: the constrained forms come before the plain ones they narrow.
    struct Pattern {
        uint8_t idc, mask, bits;
        H264Profile profile;
    };
    static constexpr Pattern kPatterns[] = {
        {0x42, 0x4f, 0x40, H264Profile::ConstrainedBaseline},
        {0x4d, 0x8f, 0x80, H264Profile::ConstrainedBaseline},
        {0x58, 0xcf, 0xc0, H264Profile::ConstrainedBaseline},
        {0x42, 0x4f, 0x00, H264Profile::Baseline},
        {0x58, 0xcf, 0x80, H264Profile::Baseline},
        {0x4d, 0xaf, 0x00, H264Profile::Main},
        {0x58, 0xcf, 0x00, H264Profile::Extended},
        {0x64, 0xff, 0x00, H264Profile::High},
        {0x64, 0xff, 0x0c, H264Profile::ConstrainedHigh},
        {0x6e, 0xff, 0x00, H264Profile::High10},
        {0x7a, 0xff, 0x00, H264Profile::High422},
        {0xf4, 0xff, 0x00, H264Profile::High444},
        {0x6e, 0xff, 0x10, H264Profile::High10Intra},
        {0x7a, 0xff, 0x10, H264Profile::High422Intra},
        {0xf4, 0xff, 0x10, H264Profile::High444Intra},
        {0x2c, 0xff, 0x10, H264Profile::Cavlc444Intra},
    };
    // For 42e01f, idc is 0x42 and iop is 0xe0; 0xe0 & 0x4f is 0x40, so the first row matches and
    // gives ConstrainedBaseline. For 42001f the masked value is 0, which falls through to the
    // Baseline row.
    for (const auto& p : kPatterns) {
        if (p.idc == idc && (iop & p.mask) == p.bits) {
            return p.profile;
        }
    }
    return std::nullopt;
}

} // namespace kt_webrtc::rtp
