#pragma once
// Session descriptions (RFC 8866) with the WebRTC attributes of JSEP (RFC 9429): ICE (RFC 8839),
// BUNDLE (RFC 8843), DTLS fingerprint and setup role, RTP maps, header extensions, SCTP.
// Parsing keeps what it does not interpret, so descriptions from other stacks survive.

#include "kt_webrtc/candidate.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_webrtc::sdp {

struct SdpError {
    enum class Kind : uint8_t { Unparsable, Inconsistent };
    Kind kind = Kind::Unparsable;
    std::string detail;
};

enum class Direction : uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };
std::string_view to_string(Direction direction);
Direction reverse(Direction direction);

enum class MediaKind : uint8_t { Audio, Video, Application, Other };
std::string_view to_string(MediaKind kind);

enum class Setup : uint8_t { ActPass, Active, Passive };
std::string_view to_string(Setup setup);

struct Fingerprint {
    std::string hash_function; // "sha-256"
    std::vector<uint8_t> value;
    std::string to_string() const; // "sha-256 AB:CD:..."
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

struct Codec {
    uint8_t pt = 0;
    std::string name; // as written in rtpmap ("opus", "H264", "rtx")
    uint32_t clock_rate = 0;
    uint8_t channels = 0; // 0 = not written
    std::string fmtp;     // parameter text, "" = no fmtp line
    std::vector<std::string> feedback;
    // Value of one fmtp parameter ("apt", "packetization-mode" ...).
    std::optional<std::string> param(std::string_view key) const;
};

struct Extension {
    uint16_t id = 0;
    std::string uri;
};

struct SsrcAttribute {
    uint32_t ssrc = 0;
    std::string name; // "cname", "msid"
    std::string value;
};

struct SsrcGroup {
    std::string semantics; // "FID"
    std::vector<uint32_t> ssrcs;
};

struct MediaSection {
    MediaKind kind = MediaKind::Audio;
    std::string media; // the m-line's media token as written
    uint16_t port = 9; // 0 = rejected
    std::string proto;
    std::vector<std::string> formats;
    std::string mid;
    Direction direction = Direction::SendRecv;
    bool bundle_only = false;

    // ICE and DTLS, resolved against session-level values while parsing.
    std::string ice_ufrag;
    std::string ice_pwd;
    std::vector<Candidate> candidates;
    bool end_of_candidates = false;
    std::optional<Fingerprint> fingerprint;
    std::optional<Setup> setup;

    bool rtcp_mux = false;
    bool rtcp_rsize = false;
    std::vector<Codec> codecs;
    std::vector<Extension> extensions;
    std::optional<std::string> msid_stream;
    std::optional<std::string> msid_track;
    std::vector<SsrcAttribute> ssrcs;
    std::vector<SsrcGroup> ssrc_groups;

    std::optional<uint16_t> sctp_port;
    std::optional<uint32_t> max_message_size;

    // Attributes not interpreted here, "name" or "name:value", written back as they were.
    std::vector<std::string> other;

    const Codec* codec(uint8_t pt) const;
    const Extension* extension(std::string_view uri) const;
};

struct SessionDescription {
    uint64_t session_id = 0;
    uint64_t session_version = 2;
    std::vector<std::vector<std::string>> bundle_groups;
    std::vector<MediaSection> media;
    // Session-level attributes not interpreted here.
    std::vector<std::string> other;

    // Unparsable: the text is not SDP. Inconsistent: it is, but contradicts itself or lacks what
    // a WebRTC description needs.
    static std::expected<SessionDescription, SdpError> parse(std::string_view text);
    std::string to_string() const;

    const MediaSection* find(std::string_view mid) const;
};

} // namespace kt_webrtc::sdp
