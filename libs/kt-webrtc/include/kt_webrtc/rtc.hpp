#pragma once
// The WebRTC peer connection without I/O. The caller owns sockets and the clock:
//   handle_input(datagram) and handle_timeout(now) feed it,
//   poll_output() returns Transmit, Timeout, Event or Error until it returns a Timeout.
// Inside: negotiation (SDP offer/answer), ICE, DTLS with SRTP key export, and SCTP data
// channels; RTP plugs in behind the same faces.

#include "kt_webrtc/candidate.hpp"
#include "kt_webrtc/codec_config.hpp"
#include "kt_webrtc/ice.hpp"
#include "kt_webrtc/rtp/session.hpp"
#include "kt_webrtc/sdp.hpp"
#include "kt_webrtc/srtp.hpp"
#include "kt_webrtc/time.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kt_webrtc {

using Mid = std::string;
using sdp::Direction;
using sdp::MediaKind;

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
    // Written into the SDP. Each Rtc makes its own certificate and puts its fingerprint here;
    // a value given by the caller is replaced.
    std::optional<sdp::Fingerprint> dtls_fingerprint;
    // Fixes ICE credentials, ids and tie-breaker for replayable simulations; none = OS random.
    std::optional<uint64_t> random_seed;
};

enum class Reliability : uint8_t { Reliable, MaxRetransmits, MaxLifetime };
struct ChannelConfig {
    std::string label;
    bool ordered = true;
    Reliability reliability = Reliability::Reliable;
    uint16_t max_retransmits = 0;
    uint32_t max_lifetime_ms = 0; // MaxLifetime only: peers may open such channels
    std::string protocol;
    // Negotiated in band (DCEP) when empty.
    std::optional<uint16_t> negotiated_id;
};
using ChannelId = uint32_t;
// A write the channel took, or one refused for lack of send-buffer room (nothing is queued).
enum class WriteStatus : uint8_t { Written, NoRoom };

struct RtcError {
    enum class Kind : uint8_t { Sdp, Negotiation, Ice, Input, Dtls, Sctp, Channel, Closed };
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
// DTLS is up: SRTP keys exist, and the SCTP association starts.
struct DtlsConnected {};
// A data channel opened, by us (after the peer's DCEP ACK) or by the peer.
struct ChannelOpen {
    ChannelId id = 0;
    std::string label;
};
struct ChannelData {
    ChannelId id = 0;
    std::vector<uint8_t> data;
};
struct ChannelClose {
    ChannelId id = 0;
};
// The channel's buffered amount fell from above its low threshold to at or below it.
struct BufferedAmountLow {
    ChannelId id = 0;
};
// RTP media: whole access units and payloads, keyframe requests, statistics.
using rtp::event::BandwidthEstimate;
using rtp::event::IncomingStats;
using rtp::event::KeyframeRequest;
using rtp::event::MediaData;
using rtp::event::OutgoingStats;
// The media session's peer statistics, completed with what only the connection knows.
struct PeerStats : rtp::event::PeerStats {
    // Every datagram sent to the peer so far (STUN, DTLS, SCTP, RTP, RTCP): the stack's whole
    // send volume, from which the transport takes the media lines' share.
    uint64_t datagram_bytes_sent = 0;
    std::optional<CandidatePair> selected_pair;
};
} // namespace event
using Event =
    std::variant<event::IceState, event::MediaAdded, event::DtlsConnected, event::ChannelOpen,
                 event::ChannelData, event::ChannelClose, event::BufferedAmountLow,
                 event::MediaData, event::KeyframeRequest, event::IncomingStats,
                 event::OutgoingStats, event::PeerStats, event::BandwidthEstimate>;

struct Timeout {
    Instant at;
};
using Output = std::variant<Transmit, Timeout, Event, RtcError>;

class RtcTestAccess;

class Rtc {
public:
    Rtc(RtcConfig config, Instant now);
    ~Rtc();
    Rtc(Rtc&&) noexcept;
    Rtc& operator=(Rtc&&) noexcept;

    // Views onto one part of the connection, cheap to make and meant to be used at once
    // (`rtc.channel(id).write(bytes)`): they hold a pointer into this Rtc and must not outlive it.
    // The const forms offer only what reads.
    class Sdp;
    class Channel;
    class Media;
    class Path;
    // Negotiation: pending changes, offers and answers, the candidates we signal.
    Sdp sdp();
    const Sdp sdp() const;
    // One data channel, by the id add_channel or ChannelOpen gave it.
    Channel channel(ChannelId id);
    const Channel channel(ChannelId id) const;
    // One negotiated media line, by its mid.
    Media media(Mid mid);
    const Media media(Mid mid) const;
    // The ICE path as the transport steers it: which pair carries the media, whom to listen to,
    // when to check again.
    Path path();
    const Path path() const;

    std::expected<void, RtcError> handle_input(const Datagram& datagram);
    void handle_timeout(Instant now);
    Output poll_output();

    // The most the bandwidth estimator may report, in bit/s; nothing without estimation.
    void set_desired_bitrate(double bps);

    void close();
    bool is_alive() const;
    bool dtls_connected() const;
    bool association_established() const;
    const RtcConfig& config() const;

private:
    friend class RtcTestAccess;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Rtc::Sdp {
public:
    // Pending changes, negotiated by the next offer.
    Mid add_media(MediaKind kind, Direction direction, std::string stream_id, std::string track_id);
    // Only on a line not yet negotiated; false otherwise or for an unknown mid.
    bool remove_extension(const Mid& mid, std::string_view uri);
    // Channels are opened in band (DCEP) once the association is up; an id names the channel
    // from here on. Channels the peer opens get ids of their own, reported by ChannelOpen.
    ChannelId add_channel(ChannelConfig config);

    // Error Negotiation "nothing to negotiate" when there are no pending changes.
    std::expected<OfferResult, RtcError> create_offer();
    std::expected<SdpAnswer, RtcError> accept_offer(const SdpOffer& offer);
    std::expected<void, RtcError> accept_answer(PendingOffer pending, const SdpAnswer& answer);

    // Candidates added before a description is produced are signalled in it; later ones only
    // join the agent (no trickle). Returns the candidate as ranked, or nothing for a duplicate.
    std::optional<Candidate> add_local_candidate(Candidate candidate);

    // What the DTLS layer takes from negotiation.
    std::optional<sdp::Fingerprint> remote_fingerprint() const;
    std::optional<sdp::Setup> local_setup() const;

private:
    friend class Rtc;
    explicit Sdp(Impl& d) : d_(&d) {}
    Impl* d_;
};

class Rtc::Channel {
public:
    // A message is written whole or not at all: NoRoom when the buffers across all channels
    // would exceed `sctp_max_buffered`; an error for a message larger than the negotiated
    // maximum, or a channel that is not open.
    std::expected<WriteStatus, RtcError> write(std::span<const uint8_t> data);
    // Resets the channel's stream once what it buffered has left; ChannelClose follows.
    void close();
    bool open() const;
    // Bytes the channel holds that SCTP has not taken yet.
    size_t buffered_amount() const;
    size_t low_threshold() const;
    void set_low_threshold(size_t bytes);
    // Ours as added, or the peer's as DCEP described it; none for an id never given out.
    std::optional<ChannelConfig> config() const;

private:
    friend class Rtc;
    Channel(Impl& d, ChannelId id) : d_(&d), id_(id) {}
    Impl* d_;
    ChannelId id_;
};

class Rtc::Media {
public:
    // One media sample: a whole Annex-B access unit on video, one payload on audio; media time
    // at the line's clock (90 kHz video, 48 kHz audio).
    std::expected<void, rtp::WriteError> write(uint8_t pt, Instant wallclock, uint64_t media_time,
                                               std::span<const uint8_t> bytes);
    // Receive reordering wait in packets, for the line's existing buffers too. The setters
    // return false for a line the media session does not know.
    bool set_reorder_packets(size_t packets);
    // How long the receiver waits for retransmissions before it counts a loss.
    bool set_loss_wait(Duration wait);
    bool set_red(bool on);
    std::vector<rtp::PayloadConfig> payloads() const;
    // As negotiated, seen from this side; none for an unknown mid.
    std::optional<Direction> direction() const;
    std::optional<MediaKind> kind() const;

private:
    friend class Rtc;
    Media(Impl& d, Mid mid) : d_(&d), mid_(std::move(mid)) {}
    Impl* d_;
    Mid mid_;
};

class Rtc::Path {
public:
    IceConnectionState state() const;
    std::optional<CandidatePair> selected_pair() const;
    // Success responses recorded on the selected (nominated) pair.
    std::optional<uint64_t> nominated_binding_responses() const;
    // Remote addresses some check has succeeded with: peers whose datagrams are expected.
    std::vector<SocketAddr> succeeded_remote_addresses() const;
    // A response to one of our checks, or a request naming our user fragment.
    bool accepts(const stun::Message& message) const;
    const std::vector<Candidate>& local_candidates() const;

    // Ranks the local candidates added from here on.
    void set_local_preference(LocalPreference preference);
    // Retransmission limits of the checks, tightened once the path is watched closely.
    void set_max_rto(Duration max_rto);
    void set_max_retransmits(uint32_t count);
    // Checks every pair afresh (no ICE restart); the selected pair stays until another is
    // nominated.
    void reform_pairs();

private:
    friend class Rtc;
    explicit Path(Impl& d) : d_(&d) {}
    Impl* d_;
};

} // namespace kt_webrtc
