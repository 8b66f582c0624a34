/*
 * Builds the codec and header extension lists for a media section and picks the codecs for an
 * answer. The configured list comes from codecs_for, and answer_codecs compares the offer against
 * it through matches, keeping the offer's order and payload numbers. Retransmission entries are
 * settled last, because each depends on whether the codec it repairs was kept.
 */
#include "sdp/codecs.hpp"

#include "rtp/negotiation.hpp"
#include "text.hpp"

// g++ 12 at -O2 and above reports copies of std::optional<uint8_t> and std::variant alternatives
// as maybe-uninitialized (a known false positive of their storage); every value here is set.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace kt_webrtc::sdp {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

} // namespace

// Only what the sender writes.
std::vector<sdp::Extension> supported_extensions(bool bandwidth_estimation) {
    if (bandwidth_estimation) {
        return {{1, std::string(kUriMid)}, {3, std::string(kUriTwcc)}};
    }
    return {{1, std::string(kUriMid)}};
}

std::vector<sdp::Codec> codecs_for(MediaKind kind, const CodecConfig& c,
                                   bool bandwidth_estimation) {
    std::vector<sdp::Codec> out;
    std::vector<std::string> audio_fb;
    if (bandwidth_estimation) {
        audio_fb.push_back("transport-cc");
    }
    if (kind == MediaKind::Video) {
        std::vector<std::string> fb{"ccm fir", "nack", "nack pli"};
        if (bandwidth_estimation) {
            fb.push_back("transport-cc");
        }
        // H265 goes ahead of the H264 entries, and each video codec is followed by an rtx entry
        // whose apt names its payload type.
        if (c.h265) {
            out.push_back({c.h265->pt, "H265", 90000, 0, "", fb});
            out.push_back({c.h265->rtx_pt, "rtx", 90000, 0, fmt::format("apt={}", c.h265->pt), {}});
        }
        for (const auto& h : c.h264) {
            out.push_back({h.pt, "H264", 90000, 0,
                           fmt::format("level-asymmetry-allowed=1;packetization-mode={};"
                                       "profile-level-id={}",
                                       h.packetization_mode, h.profile_level_id),
                           fb});
            out.push_back({h.rtx_pt, "rtx", 90000, 0, fmt::format("apt={}", h.pt), {}});
        }
        return out;
    }
    out.push_back({c.opus_pt, "opus", 48000, 2, "minptime=10;useinbandfec=1", audio_fb});
    // The format parameter lists the opus payload type twice, so opus at 111 gives "111/111".
    if (c.red_pt) {
        out.push_back({*c.red_pt, "red", 48000, 2, fmt::format("{}/{}", c.opus_pt, c.opus_pt), {}});
    }
    return out;
}

bool matches(const sdp::Codec& theirs, const sdp::Codec& ours) {
    if (lower(theirs.name) != lower(ours.name) || theirs.clock_rate != ours.clock_rate) {
        return false;
    }
    // Two H264 entries can share a name and clock rate yet be incompatible, so packetization mode
    // and profile must agree too. A missing mode counts as "0".
    if (lower(ours.name) == "h264") {
        auto pm = [](const sdp::Codec& c) { return c.param("packetization-mode").value_or("0"); };
        // RFC 6184's default when the parameter is absent.
        auto profile = [](const sdp::Codec& c) {
            return rtp::h264_profile(c.param("profile-level-id").value_or("42000a"));
        };
        auto p = profile(theirs);
        // The check on p keeps two unrecognised profiles from comparing equal as empty values.
        return pm(theirs) == pm(ours) && p && p == profile(ours);
    }
    return true;
}

std::vector<sdp::Codec> answer_codecs(const sdp::MediaSection& m, const CodecConfig& config,
                                      bool bandwidth_estimation) {
    // Feedback about transport-wide numbers only where the offer numbers the line's packets.
    auto ours = codecs_for(m.kind, config, bandwidth_estimation && m.extension(kUriTwcc));
    std::vector<sdp::Codec> out;
    std::vector<uint8_t> kept;
    for (const auto& theirs : m.codecs) {
        // An rtx entry may be listed before the codec it repairs, so it waits until kept is
        // complete.
        if (lower(theirs.name) == "rtx") {
            continue;
        }
        for (const auto& c : ours) {
            if (lower(c.name) != "rtx" && matches(theirs, c)) {
                // Copying the offered entry keeps the peer's payload number and parameters; only
                // the feedback list is replaced with ours.
                sdp::Codec picked = theirs;
                picked.feedback = c.feedback;
                out.push_back(std::move(picked));
                kept.push_back(theirs.pt);
                // Stopping at the first match keeps an offered codec from being listed twice when
                // several configured entries fit it.
                break;
            }
        }
    }
    for (const auto& theirs : m.codecs) {
        auto apt = theirs.param("apt");
        // A missing or unparsable apt gives an empty value, which drops the rtx entry. If 96 was
        // kept and 98 was not, rtx with apt=96 stays and rtx with apt=98 goes.
        auto repaired = apt ? parse_number<uint8_t>(*apt) : std::nullopt;
        if (lower(theirs.name) == "rtx" && repaired &&
            std::find(kept.begin(), kept.end(), *repaired) != kept.end()) {
            out.push_back(theirs);
        }
    }
    return out;
}

} // namespace kt_webrtc::sdp
