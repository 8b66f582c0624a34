#pragma once
// The WebRTC peer connection without I/O. The caller owns sockets and the clock:
//   handle_input(datagram) and handle_timeout(now) feed it,
//   poll_output() returns Transmit, Timeout, Event or Error until it returns a Timeout.
// This layer holds negotiation (SDP offer/answer) and ICE. DTLS-SRTP, SCTP data channels and
// RTP plug in behind the same faces; the SDP already carries what they need.

#include "kt_webrtc/candidate.hpp"
#include "kt_webrtc/ice.hpp"
#include "kt_webrtc/sdp.hpp"
#include "kt_webrtc/time.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kt_webrtc {

using Mid = std::string;
using sdp::Direction;
using sdp::MediaKind;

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

struct RtcConfig {
    CodecConfig codecs;
    IceTiming ice;
    // Held for the RTP, SCTP and bandwidth layers; negotiation uses only the message size.
    std::optional<Duration> stats_interval;
    size_t reorder_audio_packets = 15;
    size_t reorder_video_packets = 30;
    size_t send_buffer_audio_packets = 50;
    size_t send_buffer_video_packets = 1000;
    size_t sctp_max_buffered = 128 * 1024;
    size_t sctp_max_message = 256 * 1024;
    bool bandwidth_estimation = false;
    double initial_bitrate = 0;
    // Written into the SDP; set by the DTLS layer from its certificate.
    std::optional<sdp::Fingerprint> dtls_fingerprint;
    // Fixes ICE credentials, ids and tie-breaker for replayable simulations; none = OS random.
    std::optional<uint64_t> random_seed;
};

enum class Reliability : uint8_t { Reliable, MaxRetransmits };
struct ChannelConfig {
    std::string label;
    bool ordered = true;
    Reliability reliability = Reliability::Reliable;
    uint16_t max_retransmits = 0;
    std::string protocol;
    // Negotiated in band (DCEP) when empty.
    std::optional<uint16_t> negotiated_id;
};
using ChannelId = uint32_t;

struct RtcError {
    enum class Kind : uint8_t { Sdp, Negotiation, Ice, Input, Closed };
    Kind kind = Kind::Negotiation;
    std::string detail;
    std::string display() const { return detail; }
};

// Parsed descriptions; the two types keep an offer from being accepted as an answer.
struct SdpOffer {
    sdp::SessionDescription description;
    static std::expected<SdpOffer, sdp::SdpError> parse(std::string_view text);
    std::string to_sdp_string() const { return description.to_string(); }
};
struct SdpAnswer {
    sdp::SessionDescription description;
    static std::expected<SdpAnswer, sdp::SdpError> parse(std::string_view text);
    std::string to_sdp_string() const { return description.to_string(); }
};

// The state between create_offer and accept_answer. Move-only: an answer is accepted once.
class PendingOffer {
public:
    PendingOffer(PendingOffer&&) noexcept = default;
    PendingOffer& operator=(PendingOffer&&) noexcept = default;
    PendingOffer(const PendingOffer&) = delete;
    PendingOffer& operator=(const PendingOffer&) = delete;

private:
    friend class Rtc;
    explicit PendingOffer(uint64_t id) : id_(id) {}
    uint64_t id_;
};

struct OfferResult {
    SdpOffer offer;
    PendingOffer pending;
};

struct Datagram {
    SocketAddr source;
    SocketAddr destination;
    std::span<const uint8_t> contents;
    Instant received;
};

namespace event {
struct IceState {
    IceConnectionState state = IceConnectionState::New;
};
struct MediaAdded {
    Mid mid;
    MediaKind kind = MediaKind::Audio;
    Direction direction = Direction::SendRecv; // as seen by this side
};
} // namespace event
using Event = std::variant<event::IceState, event::MediaAdded>;

struct Timeout {
    Instant at;
};
using Output = std::variant<Transmit, Timeout, Event, RtcError>;

class Rtc {
public:
    Rtc(RtcConfig config, Instant now);
    ~Rtc();
    Rtc(Rtc&&) noexcept;
    Rtc& operator=(Rtc&&) noexcept;

    // Pending changes, negotiated by the next offer.
    Mid add_media(MediaKind kind, Direction direction, std::string stream_id, std::string track_id);
    // Only on a line not yet negotiated; false otherwise or for an unknown mid.
    bool remove_extension(const Mid& mid, std::string_view uri);
    ChannelId add_channel(ChannelConfig config);

    // Error Negotiation "nothing to negotiate" when there are no pending changes.
    std::expected<OfferResult, RtcError> create_offer();
    std::expected<SdpAnswer, RtcError> accept_offer(const SdpOffer& offer);
    std::expected<void, RtcError> accept_answer(PendingOffer pending, const SdpAnswer& answer);

    // Candidates added before a description is produced are signalled in it; later ones only
    // join the agent (no trickle).
    std::optional<Candidate> add_local_candidate(Candidate candidate);
    IceAgent& ice();
    const IceAgent& ice() const;

    std::expected<void, RtcError> handle_input(const Datagram& datagram);
    void handle_timeout(Instant now);
    Output poll_output();

    void close();
    bool is_alive() const;

    std::optional<Direction> direction(const Mid& mid) const;
    std::optional<MediaKind> kind(const Mid& mid) const;
    const std::vector<ChannelConfig>& channels() const;
    // What the DTLS layer needs from negotiation.
    std::optional<sdp::Fingerprint> remote_fingerprint() const;
    std::optional<sdp::Setup> local_setup() const;
    const RtcConfig& config() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kt_webrtc
