#pragma once
// The connection's state, shared by the layer pump (rtc.cpp), the negotiation
// (offer_answer.cpp) and the views (rtc_views.cpp). One thread owns an Rtc.

#include "dtls/dtls.hpp"
#include "kt_webrtc/rtc.hpp"
#include "random.hpp"
#include "sctp/association.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kt_webrtc {

inline constexpr uint16_t kSctpPort = 5000;
inline constexpr uint32_t kDefaultRemoteMaxMessage = 65536;

// One media line as offered or accepted, and what negotiation has settled for it.
struct Line {
    Mid mid;
    MediaKind kind = MediaKind::Audio;
    Direction direction = Direction::SendRecv;
    std::string stream_id;
    std::string track_id;
    std::vector<sdp::Codec> codecs;
    std::vector<sdp::Extension> extensions;
    uint32_t ssrc = 0;
    uint32_t rtx_ssrc = 0;
    bool offered = false;
    bool negotiated = false;
};

struct Rtc::Impl {
    RtcConfig config;
    Random random;
    IceAgent ice;
    Instant now;
    uint64_t session_id;
    std::string cname;

    std::vector<Line> lines;
    std::vector<ChannelConfig> channels;
    std::optional<Mid> app_mid;
    bool app_offered = false;
    bool app_negotiated = false;
    uint32_t next_mid = 0;
    std::optional<uint64_t> pending_offer;
    uint64_t next_offer_id = 1;
    bool negotiated = false;
    bool answered_offer = false;

    std::optional<sdp::Fingerprint> remote_fingerprint;
    std::optional<sdp::Setup> local_setup;
    std::optional<uint32_t> remote_max_message;
    std::optional<uint16_t> remote_sctp_port;
    std::deque<Event> events;
    std::deque<RtcError> errors;
    bool closed = false;
    bool ended = false;

    std::shared_ptr<const dtls::Certificate> certificate;
    std::unique_ptr<dtls::Dtls> dtls;
    // Where DTLS goes before ICE has selected a pair: back to whoever sent the last record.
    std::optional<CandidatePair> dtls_path;
    bool dtls_reported = false;
    std::optional<SrtpContext> srtp;
    std::unique_ptr<sctp::Association> sctp;
    rtp::MediaSession media;
    uint64_t datagram_bytes_sent = 0;

    Impl(RtcConfig c, Instant t);
    void fail(RtcError::Kind kind, std::string detail);
    // Negotiation fixed the role and the peer's fingerprint: DTLS can take records from now on.
    void ensure_dtls();
    bool ice_up() const;
    // Moves bytes between the layers after any input or timer: DTLS records to SCTP, SCTP
    // packets (including those another connection's timers left in our outbox) into DTLS.
    void pump();
    void shut_down();
    std::optional<CandidatePair> dtls_route() const;
    uint32_t new_ssrc();
    Line* find(const Mid& mid);
    std::vector<Candidate> signalled_candidates() const;
    void fill_transport(sdp::MediaSection& m, sdp::Setup setup) const;
    sdp::MediaSection section_for(const Line& l, sdp::Setup setup) const;
    // `legacy` answers the older form (draft-ietf-mmusic-sctp-sdp-05: "DTLS/SCTP 5000" with
    // a=sctpmap) that some stacks still offer.
    sdp::MediaSection application_section(const Mid& mid, sdp::Setup setup,
                                          bool legacy = false) const;
    // Rejected sections still name our credentials: some stacks check them on every section.
    sdp::MediaSection rejected_section(const sdp::MediaSection& offered) const;
    // Everything is bundled on one transport: that of the first section we use. Other
    // sections of an offer may carry their own credentials and candidates, which we never use.
    void take_remote_transport(const sdp::SessionDescription& d,
                               const std::vector<std::string>& used);
    void added(const Line& l);
    // What poll_output hands out, before the connection counts the bytes it sends.
    Output next_output();
    // The media session's datagrams go out on the selected pair; its MediaAdded repeats ours.
    std::optional<Output> poll_media();
};

} // namespace kt_webrtc
