#pragma once
// RTP media of one peer connection without I/O: sample writes go in, RTP/RTCP datagrams and
// media events come out. Packets arrive already demultiplexed from STUN/DTLS by the caller;
// SRTP sits behind the `Protection` hook so the session is testable in the clear.

#include "kt_webrtc/sdp.hpp"
#include "kt_webrtc/time.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kt_webrtc::rtp {

using Mid = std::string;
using sdp::Direction;
using sdp::MediaKind;

enum class Codec : uint8_t { H264, H265, Opus };

struct PayloadConfig {
    uint8_t pt = 0;
    Codec codec = Codec::Opus;
    std::optional<uint8_t> rtx_pt;
    // H.264 only: 0 sends single NAL unit packets, 1 adds STAP-A and FU-A.
    uint8_t packetization_mode = 1;
};

struct LineConfig {
    Mid mid;
    MediaKind kind = MediaKind::Audio;
    Direction direction = Direction::SendRecv; // as seen by this side
    std::vector<PayloadConfig> payloads;
    std::optional<uint8_t> red_pt; // RFC 2198 wrapping of audio payloads, when negotiated
    bool red = true;               // send RED while negotiated
    size_t reorder_packets = 3;
    size_t send_history = 200;
    // How long a receiver waits for a missing packet (and retransmissions) before it gives up.
    Duration loss_wait = std::chrono::milliseconds(150);
    // Fixed for replayable tests; drawn from the session's generator when absent.
    std::optional<uint32_t> ssrc;
    std::optional<uint32_t> rtx_ssrc;
    // Transport-wide sequence numbers on this line's packets (negotiated per line).
    bool transport_cc = false;
};

struct SessionConfig {
    // Largest RTP payload before SRTP; 1200 keeps every datagram below common path MTUs.
    size_t max_payload = 1200;
    // None until negotiation settles one (set_mid_extension).
    std::optional<uint8_t> mid_extension_id;
    std::optional<uint8_t> transport_cc_extension_id;
    std::string cname = "kt";
    Duration rtcp_interval = std::chrono::seconds(1);
    Duration stats_interval = std::chrono::seconds(1);
    uint64_t random_seed = 0x6b74727470; // SSRCs and first sequence numbers
    // The system time at the instant the session is created. Sender Reports carry wall-clock
    // NTP times because a receiver lines up audio and video by them; none reads the system clock
    // once, at creation.
    std::optional<std::chrono::system_clock::time_point> wallclock_at_start;
    // The send-side estimator and the pacer; off sends every packet as it is written.
    bool bandwidth_estimation = false;
    double initial_bitrate = 12'000'000;
    // Transport-wide feedback to a peer that numbers its packets, and sooner after a gap.
    Duration feedback_interval = std::chrono::milliseconds(50);
    Duration feedback_after_gap = std::chrono::milliseconds(20);
};

// SRTP hook. Returns false to drop the packet (authentication failure, replay, no keys yet).
class Protection {
public:
    virtual ~Protection() = default;
    virtual bool protect_rtp(std::vector<uint8_t>& packet) = 0;
    virtual bool protect_rtcp(std::vector<uint8_t>& packet) = 0;
    virtual bool unprotect_rtp(std::vector<uint8_t>& packet) = 0;
    virtual bool unprotect_rtcp(std::vector<uint8_t>& packet) = 0;
};

class PlainProtection final : public Protection {
public:
    bool protect_rtp(std::vector<uint8_t>&) override { return true; }
    bool protect_rtcp(std::vector<uint8_t>&) override { return true; }
    bool unprotect_rtp(std::vector<uint8_t>&) override { return true; }
    bool unprotect_rtcp(std::vector<uint8_t>&) override { return true; }
};

namespace event {
struct MediaAdded {
    Mid mid;
    MediaKind kind = MediaKind::Audio;
    Direction direction = Direction::SendRecv;
};
struct MediaData {
    Mid mid;
    uint8_t pt = 0;
    uint64_t time = 0; // the sender's media time, unwrapped to 64 bits
    bool contiguous = true;
    std::shared_ptr<const std::vector<uint8_t>> data;
};
struct KeyframeRequest {
    Mid mid;
};
struct IncomingStats {
    Mid mid;
    std::optional<Duration> rtt;
};
struct OutgoingStats {
    Mid mid;
    Instant timestamp;
    uint64_t bytes = 0; // RTP packets as sent, headers included, retransmissions too
    uint64_t packets = 0;
};
// The media share of the peer statistics; the connection adds its non-media counts and pair.
struct PeerStats {
    Instant timestamp;
    uint64_t bytes_received = 0;
    uint64_t bytes_sent = 0;
    uint64_t padding_bytes = 0;
    uint64_t padding_packets = 0;
    std::optional<float> ingress_loss;
    std::optional<float> egress_loss;
    std::optional<Duration> rtt;
};
// The transport-wide send-bandwidth estimate, in bit/s.
struct BandwidthEstimate {
    double bps = 0;
};
} // namespace event

using Event =
    std::variant<event::MediaAdded, event::MediaData, event::KeyframeRequest, event::IncomingStats,
                 event::OutgoingStats, event::PeerStats, event::BandwidthEstimate>;

struct Packet {
    std::vector<uint8_t> bytes; // protected, ready for the wire
};
using Output = std::variant<Packet, Event>;

struct WriteError {
    enum class Kind : uint8_t { UnknownMid, NotSending, UnknownPayloadType, Malformed, TooLarge };
    Kind kind = Kind::UnknownMid;
    std::string display() const;
};

class MediaSession {
public:
    MediaSession(SessionConfig config, std::unique_ptr<Protection> protection, Instant now);
    ~MediaSession();
    MediaSession(MediaSession&&) noexcept;
    MediaSession& operator=(MediaSession&&) noexcept;

    // Emits MediaAdded. A line with the same mid replaces the old one's configuration.
    void add_line(LineConfig line);

    // One sample: a whole Annex-B access unit on video, one payload on audio. `wallclock` is the
    // capture instant of `media_time`; Sender Reports tie the RTP clock to it.
    std::expected<void, WriteError> write(const Mid& mid, uint8_t pt, Instant wallclock,
                                          uint64_t media_time, std::span<const uint8_t> bytes,
                                          Instant now);

    // An RTP or RTCP datagram (RFC 5761 distinguishes them). Anything malformed is dropped.
    // `arrived`, when known, is when it reached the socket, earlier than `now` when it was read
    // late: the arrival reported for bandwidth estimation.
    void handle_packet(std::span<const uint8_t> bytes, Instant now,
                       std::optional<Instant> arrived = std::nullopt);
    void handle_timeout(Instant now);
    std::optional<Output> poll_output();
    std::optional<Instant> next_timeout() const;

    // Applies to the line's existing receive buffers too.
    bool set_reorder_packets(const Mid& mid, size_t packets);
    bool set_loss_wait(const Mid& mid, Duration wait);
    bool set_red(const Mid& mid, bool on);
    // The negotiated id of the MID header extension (RFC 8843); none sends no extension.
    void set_mid_extension(std::optional<uint8_t> id);
    // The negotiated id of the transport-wide sequence-number extension; none reads and writes
    // none.
    void set_transport_cc_extension(std::optional<uint8_t> id);
    // The most the estimator may report, in bit/s (no effect with estimation off).
    void set_desired_bitrate(double bps);

    std::optional<Direction> direction(const Mid& mid) const;
    std::optional<Codec> codec(const Mid& mid, uint8_t pt) const;
    std::vector<PayloadConfig> payloads(const Mid& mid) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// RFC 7983 first-byte ranges: RTP and RTCP are 128 to 191.
inline bool is_rtp_or_rtcp(std::span<const uint8_t> datagram) {
    return !datagram.empty() && datagram[0] >= 128 && datagram[0] <= 191;
}

} // namespace kt_webrtc::rtp
