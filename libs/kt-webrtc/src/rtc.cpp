#include "kt_webrtc/rtc.hpp"

#include "dtls/dtls.hpp"
#include "kt_webrtc/rtc_test_access.hpp"
#include "random.hpp"
#include "rtp/negotiation.hpp"
#include "sctp/association.hpp"
#include "text.hpp"

// g++ 12 at -O3 reports moves of std::variant<event::...> alternatives as maybe-uninitialized
// (a known false positive of its variant storage); every alternative here is fully initialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <deque>
#include <fmt/format.h>
#include <kt_core/log.hpp>

namespace kt_webrtc {

namespace {

constexpr std::string_view kUriMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr std::string_view kUriAbsSendTime =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
constexpr std::string_view kUriTwcc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr std::string_view kRtpProto = "UDP/TLS/RTP/SAVPF";
constexpr std::string_view kSctpProto = "UDP/DTLS/SCTP";
constexpr std::string_view kSctpFormat = "webrtc-datachannel";
constexpr uint16_t kSctpPort = 5000;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::vector<sdp::Extension> supported_extensions() {
    return {
        {1, std::string(kUriMid)}, {2, std::string(kUriAbsSendTime)}, {3, std::string(kUriTwcc)}};
}

std::vector<sdp::Codec> codecs_for(MediaKind kind, const CodecConfig& c) {
    std::vector<sdp::Codec> out;
    if (kind == MediaKind::Video) {
        std::vector<std::string> fb{"transport-cc", "ccm fir", "nack", "nack pli"};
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
    out.push_back({c.opus_pt, "opus", 48000, 2, "minptime=10;useinbandfec=1", {"transport-cc"}});
    if (c.red_pt) {
        out.push_back({*c.red_pt, "red", 48000, 2, fmt::format("{}/{}", c.opus_pt, c.opus_pt), {}});
    }
    return out;
}

// Does an offered codec match one of ours? H.264 must agree on packetization mode and profile
// (the level may differ, level-asymmetry-allowed).
bool matches(const sdp::Codec& theirs, const sdp::Codec& ours) {
    if (lower(theirs.name) != lower(ours.name) || theirs.clock_rate != ours.clock_rate) {
        return false;
    }
    if (lower(ours.name) == "h264") {
        auto pm = [](const sdp::Codec& c) { return c.param("packetization-mode").value_or("0"); };
        // RFC 6184's default when the parameter is absent.
        auto profile = [](const sdp::Codec& c) {
            return rtp::h264_profile(c.param("profile-level-id").value_or("42000a"));
        };
        auto p = profile(theirs);
        return pm(theirs) == pm(ours) && p && p == profile(ours);
    }
    return true;
}

// Our codecs among those offered, with the offerer's payload types and parameters, in the
// offerer's order; retransmission formats follow the codecs they repair.
std::vector<sdp::Codec> answer_codecs(const sdp::MediaSection& m, const CodecConfig& config) {
    auto ours = codecs_for(m.kind, config);
    std::vector<sdp::Codec> out;
    std::vector<uint8_t> kept;
    for (const auto& theirs : m.codecs) {
        if (lower(theirs.name) == "rtx") {
            continue;
        }
        for (const auto& c : ours) {
            if (lower(c.name) != "rtx" && matches(theirs, c)) {
                sdp::Codec picked = theirs;
                picked.feedback = c.feedback;
                out.push_back(std::move(picked));
                kept.push_back(theirs.pt);
                break;
            }
        }
    }
    for (const auto& theirs : m.codecs) {
        auto apt = theirs.param("apt");
        auto repaired = apt ? parse_number<uint8_t>(*apt) : std::nullopt;
        if (lower(theirs.name) == "rtx" && repaired &&
            std::find(kept.begin(), kept.end(), *repaired) != kept.end()) {
            out.push_back(theirs);
        }
    }
    return out;
}

// The current form ("UDP/DTLS/SCTP webrtc-datachannel") or the older one ("DTLS/SCTP 5000" with
// a=sctpmap) that some stacks still offer.
bool is_data_channel_section(const sdp::MediaSection& m) {
    bool legacy = std::any_of(m.other.begin(), m.other.end(), [](const std::string& a) {
        return a.starts_with("sctpmap:") && a.find("webrtc-datachannel") != std::string::npos;
    });
    return m.kind == MediaKind::Application && m.proto.find("DTLS/SCTP") != std::string::npos &&
           (legacy ||
            std::find(m.formats.begin(), m.formats.end(), kSctpFormat) != m.formats.end());
}

// The answerer takes the DTLS client role unless the offerer already claimed it.
sdp::Setup answer_setup(const sdp::SessionDescription& offer) {
    for (const auto& m : offer.media) {
        if (m.port != 0 && m.setup == sdp::Setup::Active) {
            return sdp::Setup::Passive;
        }
    }
    return sdp::Setup::Active;
}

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

bool sends(Direction d) {
    return d == Direction::SendRecv || d == Direction::SendOnly;
}

} // namespace

std::expected<SdpOffer, sdp::SdpError> SdpOffer::parse(std::string_view text) {
    auto d = sdp::SessionDescription::parse(text);
    if (!d) {
        return std::unexpected(d.error());
    }
    return SdpOffer{std::move(*d)};
}

std::expected<SdpAnswer, sdp::SdpError> SdpAnswer::parse(std::string_view text) {
    auto d = sdp::SessionDescription::parse(text);
    if (!d) {
        return std::unexpected(d.error());
    }
    return SdpAnswer{std::move(*d)};
}

namespace {

// The media session protects through the connection's SRTP context; before DTLS has keyed it,
// nothing leaves and nothing is accepted.
class SrtpHook final : public rtp::Protection {
public:
    explicit SrtpHook(std::optional<SrtpContext>& srtp) : srtp_(srtp) {}
    bool protect_rtp(std::vector<uint8_t>& p) override {
        return srtp_ && srtp_->protect_rtp(p).has_value();
    }
    bool protect_rtcp(std::vector<uint8_t>& p) override {
        return srtp_ && srtp_->protect_rtcp(p).has_value();
    }
    bool unprotect_rtp(std::vector<uint8_t>& p) override {
        return srtp_ && srtp_->unprotect_rtp(p).has_value();
    }
    bool unprotect_rtcp(std::vector<uint8_t>& p) override {
        return srtp_ && srtp_->unprotect_rtcp(p).has_value();
    }

private:
    std::optional<SrtpContext>& srtp_;
};

rtp::SessionConfig media_config(const RtcConfig& c) {
    rtp::SessionConfig m;
    // Without a statistics interval the reports still come, but rarely.
    m.stats_interval = c.stats_interval.value_or(std::chrono::hours(24));
    return m;
}

} // namespace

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

    Impl(RtcConfig c, Instant t)
        : config(std::move(c)), random(config.random_seed),
          ice(IceCredentials{random.token(8), random.token(24)}, random.next_u64(), false,
              config.ice),
          now(t), session_id(random.next_u64() >> 2), cname(random.token(16)),
          certificate(dtls::Certificate::generate()),
          media(media_config(config), std::make_unique<SrtpHook>(srtp), t) {
        config.dtls_fingerprint = certificate->fingerprint();
    }

    void fail(RtcError::Kind kind, std::string detail) {
        if (closed) {
            return;
        }
        KT_LOG_DEBUG("kt_webrtc", "connection ends: {}", detail);
        errors.push_back(RtcError{kind, std::move(detail)});
        shut_down();
    }

    // Negotiation fixed the role and the peer's fingerprint: DTLS can take records from now on.
    void ensure_dtls() {
        if (dtls || closed || !negotiated || !local_setup) {
            return;
        }
        if (!remote_fingerprint) {
            fail(RtcError::Kind::Dtls, "the remote description has no DTLS fingerprint");
            return;
        }
        auto role = *local_setup == sdp::Setup::Active ? dtls::Role::Client : dtls::Role::Server;
        dtls = std::make_unique<dtls::Dtls>(certificate, role, *remote_fingerprint);
    }

    bool ice_up() const {
        auto s = ice.state();
        return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
    }

    // Moves bytes between the layers after any input or timer: DTLS records to SCTP, SCTP
    // packets (including those another connection's timers left in our outbox) into DTLS.
    void pump() {
        if (!dtls || closed) {
            return;
        }
        if (dtls->role() == dtls::Role::Client && !dtls->started() && ice_up()) {
            dtls->start(now);
        }
        if (dtls->failed()) {
            fail(RtcError::Kind::Dtls, *dtls->failure());
            return;
        }
        if (dtls->connected() && !dtls_reported) {
            dtls_reported = true;
            events.push_back(event::DtlsConnected{});
            if (const auto& keys = dtls->srtp_keys()) {
                auto ctx = SrtpContext::create(*keys);
                if (ctx) {
                    srtp = std::move(*ctx);
                } else {
                    KT_LOG_WARN("kt_webrtc", "SRTP: {}", ctx.error().detail);
                }
            }
            if (app_mid && app_negotiated) {
                sctp::AssociationConfig ac;
                ac.dtls_client = dtls->role() == dtls::Role::Client;
                ac.max_receive = config.sctp_max_message;
                ac.max_message = config.sctp_max_message;
                if (remote_max_message && *remote_max_message > 0) {
                    ac.max_message = std::min<size_t>(ac.max_message, *remote_max_message);
                }
                ac.max_buffered = config.sctp_max_buffered;
                ac.local_port = kSctpPort;
                // The older form ("DTLS/SCTP 5000") names the port in the format instead.
                ac.remote_port = remote_sctp_port.value_or(kSctpPort);
                sctp = std::make_unique<sctp::Association>(ac, channels, now);
            }
        }
        while (auto data = dtls->take_app_data()) {
            if (sctp) {
                sctp->handle_packet(*data, now);
            }
        }
        if (dtls->peer_closed()) {
            fail(RtcError::Kind::Closed, "the peer closed the DTLS connection");
            return;
        }
        if (!sctp) {
            return;
        }
        while (auto p = sctp->poll_packet()) {
            dtls->send(*p);
        }
        while (auto e = sctp->poll_event()) {
            if (auto* open = std::get_if<event::ChannelOpen>(&*e);
                open && open->id >= channels.size()) {
                // A channel the peer opened takes the next id, here as in the association.
                channels.push_back(*sctp->channel_config(open->id));
            }
            events.push_back(std::move(*e));
        }
    }

    void shut_down() {
        closed = true;
        if (sctp) {
            sctp->abort();
            while (auto e = sctp->poll_event()) {
                events.push_back(std::move(*e));
            }
            while (auto p = sctp->poll_packet()) {
                if (dtls) {
                    dtls->send(*p);
                }
            }
        }
        if (dtls) {
            dtls->close();
        }
    }

    std::optional<CandidatePair> dtls_route() const {
        if (auto p = ice.selected_pair()) {
            return p;
        }
        return dtls_path;
    }

    uint32_t new_ssrc() {
        uint32_t v = 0;
        while (v == 0) {
            v = static_cast<uint32_t>(random.next_u64());
        }
        return v;
    }

    Line* find(const Mid& mid) {
        for (auto& l : lines) {
            if (l.mid == mid) {
                return &l;
            }
        }
        return nullptr;
    }

    std::vector<Candidate> signalled_candidates() const {
        std::vector<Candidate> out;
        for (const auto& c : ice.local_candidates()) {
            if (c.kind != CandidateKind::PeerReflexive) {
                out.push_back(c);
            }
        }
        return out;
    }

    void fill_transport(sdp::MediaSection& m, sdp::Setup setup) const {
        m.ice_ufrag = ice.local_credentials().ufrag;
        m.ice_pwd = ice.local_credentials().pwd;
        m.candidates = signalled_candidates();
        m.end_of_candidates = true;
        m.fingerprint = config.dtls_fingerprint;
        m.setup = setup;
    }

    sdp::MediaSection section_for(const Line& l, sdp::Setup setup) const {
        sdp::MediaSection m;
        m.kind = l.kind;
        m.media = std::string(sdp::to_string(l.kind));
        m.proto = std::string(kRtpProto);
        m.mid = l.mid;
        m.direction = l.direction;
        for (const auto& c : l.codecs) {
            m.formats.push_back(std::to_string(c.pt));
        }
        m.codecs = l.codecs;
        m.extensions = l.extensions;
        m.rtcp_mux = true;
        m.rtcp_rsize = true;
        fill_transport(m, setup);
        if (sends(l.direction)) {
            m.msid_stream = l.stream_id;
            m.msid_track = l.track_id;
            std::string msid = fmt::format("{} {}", l.stream_id, l.track_id);
            if (l.rtx_ssrc) {
                m.ssrc_groups.push_back({"FID", {l.ssrc, l.rtx_ssrc}});
            }
            for (uint32_t ssrc : {l.ssrc, l.rtx_ssrc}) {
                if (ssrc) {
                    m.ssrcs.push_back({ssrc, "cname", cname});
                    m.ssrcs.push_back({ssrc, "msid", msid});
                }
            }
        }
        return m;
    }

    // `legacy` answers the older form (draft-ietf-mmusic-sctp-sdp-05: "DTLS/SCTP 5000" with
    // a=sctpmap) that some stacks still offer.
    sdp::MediaSection application_section(const Mid& mid, sdp::Setup setup,
                                          bool legacy = false) const {
        sdp::MediaSection m;
        m.kind = MediaKind::Application;
        m.media = "application";
        m.mid = mid;
        if (legacy) {
            m.proto = "DTLS/SCTP";
            m.formats = {std::to_string(kSctpPort)};
            m.other.push_back(fmt::format("sctpmap:{} webrtc-datachannel 65535", kSctpPort));
        } else {
            m.proto = std::string(kSctpProto);
            m.formats = {std::string(kSctpFormat)};
            m.sctp_port = kSctpPort;
        }
        m.max_message_size = static_cast<uint32_t>(config.sctp_max_message);
        fill_transport(m, setup);
        return m;
    }

    // Rejected sections still name our credentials: some stacks check them on every section.
    sdp::MediaSection rejected_section(const sdp::MediaSection& offered) const {
        sdp::MediaSection m;
        m.kind = offered.kind;
        m.media = offered.media;
        m.port = 0;
        m.proto = offered.proto;
        m.formats = offered.formats;
        m.mid = offered.mid;
        m.direction = Direction::Inactive;
        m.ice_ufrag = ice.local_credentials().ufrag;
        m.ice_pwd = ice.local_credentials().pwd;
        return m;
    }

    // Everything is bundled on one transport: that of the first section we use. Other
    // sections of an offer may carry their own credentials and candidates, which we never use.
    void take_remote_transport(const sdp::SessionDescription& d,
                               const std::vector<std::string>& used) {
        for (const auto& m : d.media) {
            if (m.port == 0 || std::find(used.begin(), used.end(), m.mid) == used.end()) {
                continue;
            }
            ice.set_remote_credentials({m.ice_ufrag, m.ice_pwd});
            remote_fingerprint = m.fingerprint;
            for (const auto& c : m.candidates) {
                ice.add_remote_candidate(c);
            }
            return;
        }
    }

    void added(const Line& l) {
        events.push_back(event::MediaAdded{l.mid, l.kind, l.direction});
        auto section = section_for(l, sdp::Setup::Active);
        rtp::BufferSettings buffers{config.reorder_audio_packets, config.reorder_video_packets,
                                    config.send_buffer_audio_packets,
                                    config.send_buffer_video_packets};
        auto line = rtp::line_config(section, l.direction, buffers);
        if (!line) {
            return;
        }
        line->ssrc = l.ssrc ? std::optional(l.ssrc) : std::nullopt;
        line->rtx_ssrc = l.rtx_ssrc ? std::optional(l.rtx_ssrc) : std::nullopt;
        if (auto id = rtp::mid_extension_id(section)) {
            media.set_mid_extension(id);
        }
        media.add_line(std::move(*line));
    }

    // What poll_output hands out, before the connection counts the bytes it sends.
    Output next_output();

    // The media session's datagrams go out on the selected pair; its MediaAdded repeats ours.
    std::optional<Output> poll_media() {
        while (auto out = media.poll_output()) {
            if (auto* p = std::get_if<rtp::Packet>(&*out)) {
                if (auto path = ice.selected_pair()) {
                    return Transmit{path->local, path->remote, std::move(p->bytes)};
                }
                continue;
            }
            std::optional<Output> result;
            std::visit(
                [&](auto& e) {
                    using T = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<T, rtp::event::PeerStats>) {
                        event::PeerStats peer{std::move(e), datagram_bytes_sent, {}};
                        peer.selected_pair = ice.selected_pair();
                        result = Output{Event{std::move(peer)}};
                    } else if constexpr (!std::is_same_v<T, rtp::event::MediaAdded>) {
                        result = Output{Event{std::move(e)}};
                    }
                },
                std::get<rtp::Event>(*out));
            if (result) {
                return result;
            }
        }
        return std::nullopt;
    }
};

Rtc::Rtc(RtcConfig config, Instant now) : impl_(std::make_unique<Impl>(std::move(config), now)) {}
Rtc::~Rtc() = default;
Rtc::Rtc(Rtc&&) noexcept = default;
Rtc& Rtc::operator=(Rtc&&) noexcept = default;

Mid Rtc::Sdp::add_media(MediaKind kind, Direction direction, std::string stream_id,
                        std::string track_id) {
    auto& d = *d_;
    Line l;
    l.mid = std::to_string(d.next_mid++);
    l.kind = kind;
    l.direction = direction;
    l.stream_id = std::move(stream_id);
    l.track_id = std::move(track_id);
    l.codecs = codecs_for(kind, d.config.codecs);
    l.extensions = supported_extensions();
    if (sends(direction)) {
        l.ssrc = d.new_ssrc();
        if (kind == MediaKind::Video) {
            l.rtx_ssrc = d.new_ssrc();
        }
    }
    d.lines.push_back(std::move(l));
    return d.lines.back().mid;
}

bool Rtc::Sdp::remove_extension(const Mid& mid, std::string_view uri) {
    auto* l = d_->find(mid);
    if (!l || l->offered) {
        return false;
    }
    auto before = l->extensions.size();
    std::erase_if(l->extensions, [&](const sdp::Extension& e) { return e.uri == uri; });
    if (uri == kUriTwcc) {
        // Without the sequence numbers there is nothing to send transport-wide feedback about.
        for (auto& c : l->codecs) {
            std::erase(c.feedback, "transport-cc");
        }
    }
    return l->extensions.size() != before;
}

ChannelId Rtc::Sdp::add_channel(ChannelConfig config) {
    auto& d = *d_;
    d.channels.push_back(config);
    if (d.sctp) {
        d.sctp->add_channel(std::move(config));
        d.pump();
    }
    return static_cast<ChannelId>(d.channels.size() - 1);
}

std::expected<OfferResult, RtcError> Rtc::Sdp::create_offer() {
    auto& d = *d_;
    if (d.closed) {
        return std::unexpected(RtcError{RtcError::Kind::Closed, "closed"});
    }
    bool changes =
        std::any_of(d.lines.begin(), d.lines.end(), [](const Line& l) { return !l.offered; }) ||
        (!d.channels.empty() && !d.app_offered);
    if (!changes) {
        return std::unexpected(RtcError{RtcError::Kind::Negotiation, "nothing to negotiate"});
    }
    if (!d.answered_offer) {
        d.ice.set_controlling(true);
    }
    if (!d.channels.empty() && !d.app_mid) {
        d.app_mid = std::to_string(d.next_mid++);
    }
    sdp::SessionDescription desc;
    desc.session_id = d.session_id;
    std::vector<std::string> bundle;
    for (auto& l : d.lines) {
        desc.media.push_back(d.section_for(l, sdp::Setup::ActPass));
        bundle.push_back(l.mid);
        l.offered = true;
    }
    if (d.app_mid) {
        desc.media.push_back(d.application_section(*d.app_mid, sdp::Setup::ActPass));
        bundle.push_back(*d.app_mid);
        d.app_offered = true;
    }
    desc.bundle_groups.push_back(std::move(bundle));
    desc.other.push_back("msid-semantic: WMS *");
    uint64_t id = d.next_offer_id++;
    d.pending_offer = id;
    return OfferResult{SdpOffer{std::move(desc)}, PendingOffer(id)};
}

std::expected<SdpAnswer, RtcError> Rtc::Sdp::accept_offer(const SdpOffer& offer) {
    auto& d = *d_;
    if (d.closed) {
        return std::unexpected(RtcError{RtcError::Kind::Closed, "closed"});
    }
    if (d.pending_offer || d.negotiated) {
        return std::unexpected(
            RtcError{RtcError::Kind::Negotiation, "an offer is already negotiated or pending"});
    }
    const auto& od = offer.description;
    d.ice.set_controlling(false);
    d.answered_offer = true;
    auto setup = answer_setup(od);
    sdp::SessionDescription answer;
    answer.session_id = d.session_id;
    std::vector<std::string> bundle;
    std::vector<Line> accepted;
    for (const auto& m : od.media) {
        if (m.port == 0 || m.kind == MediaKind::Other ||
            (m.kind == MediaKind::Application && !is_data_channel_section(m))) {
            answer.media.push_back(d.rejected_section(m));
            continue;
        }
        if (m.kind == MediaKind::Application) {
            d.app_mid = m.mid;
            d.app_offered = d.app_negotiated = true;
            d.remote_max_message = m.max_message_size;
            d.remote_sctp_port = m.sctp_port;
            answer.media.push_back(
                d.application_section(m.mid, setup, m.proto.find("UDP/") == std::string::npos));
            bundle.push_back(m.mid);
            continue;
        }
        Line l;
        l.mid = m.mid;
        l.kind = m.kind;
        l.direction = sdp::reverse(m.direction);
        l.stream_id = m.msid_stream.value_or("kt");
        l.track_id = m.msid_track.value_or(m.mid);
        l.codecs = answer_codecs(m, d.config.codecs);
        if (l.codecs.empty()) {
            answer.media.push_back(d.rejected_section(m));
            continue;
        }
        for (const auto& e : m.extensions) {
            for (const auto& s : supported_extensions()) {
                if (s.uri == e.uri) {
                    l.extensions.push_back(e);
                }
            }
        }
        if (sends(l.direction)) {
            l.ssrc = d.new_ssrc();
            if (l.kind == MediaKind::Video) {
                l.rtx_ssrc = d.new_ssrc();
            }
        }
        l.offered = l.negotiated = true;
        answer.media.push_back(d.section_for(l, setup));
        bundle.push_back(l.mid);
        accepted.push_back(std::move(l));
    }
    if (!od.bundle_groups.empty()) {
        answer.bundle_groups.push_back(bundle);
    }
    answer.other.push_back("msid-semantic: WMS *");
    d.local_setup = setup;
    d.take_remote_transport(od, bundle);
    d.negotiated = true;
    for (auto& l : accepted) {
        d.added(l);
        d.lines.push_back(std::move(l));
    }
    d.ensure_dtls();
    return SdpAnswer{std::move(answer)};
}

std::expected<void, RtcError> Rtc::Sdp::accept_answer(PendingOffer pending,
                                                      const SdpAnswer& answer) {
    auto& d = *d_;
    if (d.closed) {
        return std::unexpected(RtcError{RtcError::Kind::Closed, "closed"});
    }
    if (!d.pending_offer || *d.pending_offer != pending.id_) {
        return std::unexpected(
            RtcError{RtcError::Kind::Negotiation, "answer does not belong to the pending offer"});
    }
    const auto& ad = answer.description;
    // Every offered mid must come back, none invented.
    size_t offered = d.lines.size() + (d.app_mid ? 1 : 0);
    if (ad.media.size() != offered) {
        return std::unexpected(
            RtcError{RtcError::Kind::Negotiation,
                     fmt::format("answer has {} m-lines, the offer {}", ad.media.size(), offered)});
    }
    for (const auto& m : ad.media) {
        if (!d.find(m.mid) && (!d.app_mid || *d.app_mid != m.mid)) {
            return std::unexpected(RtcError{RtcError::Kind::Negotiation,
                                            fmt::format("answer names unknown mid {}", m.mid)});
        }
        if (m.port != 0 && m.setup == sdp::Setup::ActPass) {
            return std::unexpected(RtcError{RtcError::Kind::Negotiation,
                                            "answer leaves the DTLS role open (actpass)"});
        }
    }
    d.pending_offer.reset();
    std::optional<sdp::Setup> their_setup;
    for (const auto& m : ad.media) {
        if (m.port != 0 && m.setup) {
            their_setup = m.setup;
            break;
        }
    }
    d.local_setup = their_setup == sdp::Setup::Passive ? sdp::Setup::Active : sdp::Setup::Passive;
    for (const auto& m : ad.media) {
        if (d.app_mid && m.mid == *d.app_mid) {
            d.app_negotiated = m.port != 0;
            d.remote_max_message = m.max_message_size;
            d.remote_sctp_port = m.sctp_port;
            continue;
        }
        auto* l = d.find(m.mid);
        if (m.port == 0) {
            // A rejected line carries nothing either way.
            l->direction = Direction::Inactive;
            continue;
        }
        std::erase_if(l->codecs, [&](const sdp::Codec& c) { return !m.codec(c.pt); });
        std::erase_if(l->extensions, [&](const sdp::Extension& e) { return !m.extension(e.uri); });
        auto mine = sdp::reverse(m.direction);
        if (l->direction != mine) {
            // The answer can only narrow what we offered.
            bool can_send = sends(l->direction) && sends(mine);
            bool can_recv =
                (l->direction == Direction::SendRecv || l->direction == Direction::RecvOnly) &&
                (mine == Direction::SendRecv || mine == Direction::RecvOnly);
            l->direction = can_send && can_recv ? Direction::SendRecv
                           : can_send           ? Direction::SendOnly
                           : can_recv           ? Direction::RecvOnly
                                                : Direction::Inactive;
        }
        l->negotiated = true;
        d.added(*l);
    }
    std::vector<std::string> used;
    for (const auto& m : ad.media) {
        used.push_back(m.mid);
    }
    d.take_remote_transport(ad, used);
    d.negotiated = true;
    d.ensure_dtls();
    return {};
}

std::optional<Candidate> Rtc::Sdp::add_local_candidate(Candidate candidate) {
    return d_->ice.add_local_candidate(std::move(candidate));
}

std::expected<void, RtcError> Rtc::handle_input(const Datagram& datagram) {
    auto& d = *impl_;
    if (d.closed) {
        return std::unexpected(RtcError{RtcError::Kind::Closed, "closed"});
    }
    d.now = std::max(d.now, datagram.received);
    const auto& bytes = datagram.contents;
    if (bytes.empty()) {
        return std::unexpected(RtcError{RtcError::Kind::Input, "empty datagram"});
    }
    // RFC 7983: the first byte tells STUN (0-3), DTLS (20-63) and RTP/RTCP (128-191) apart.
    uint8_t first = bytes[0];
    if (first >= 20 && first <= 63) {
        if (!d.dtls) {
            return std::unexpected(
                RtcError{RtcError::Kind::Input, "DTLS record before negotiation"});
        }
        d.dtls_path = CandidatePair{datagram.destination, datagram.source};
        d.dtls->handle_datagram(bytes, d.now);
        d.pump();
        return {};
    }
    if (first >= 128 && first <= 191) {
        d.media.handle_packet(bytes, d.now);
        return {};
    }
    if (!stun::looks_like_stun(bytes)) {
        return std::unexpected(RtcError{RtcError::Kind::Input, "unknown datagram"});
    }
    auto m = stun::decode(bytes);
    if (!m) {
        return std::unexpected(
            RtcError{RtcError::Kind::Input, std::string(stun::display(m.error()))});
    }
    if (!d.ice.accepts(*m)) {
        return std::unexpected(RtcError{RtcError::Kind::Input, "STUN message not for this agent"});
    }
    d.ice.handle_message(datagram.received, datagram.source, datagram.destination, *m);
    d.pump();
    return {};
}

void Rtc::handle_timeout(Instant now) {
    auto& d = *impl_;
    d.now = std::max(d.now, now);
    if (d.closed) {
        return;
    }
    d.ice.handle_timeout(d.now);
    if (d.dtls) {
        if (auto t = d.dtls->poll_timeout(); t && *t <= d.now) {
            d.dtls->handle_timeout(d.now);
        }
    }
    if (d.sctp) {
        d.sctp->handle_timeout(d.now);
    }
    if (auto t = d.media.next_timeout(); t && *t <= d.now) {
        d.media.handle_timeout(d.now);
    }
    d.pump();
}

Output Rtc::poll_output() {
    Output out = impl_->next_output();
    if (auto* t = std::get_if<Transmit>(&out)) {
        impl_->datagram_bytes_sent += t->contents.size();
    }
    return out;
}

Output Rtc::Impl::next_output() {
    auto& d = *this;
    while (auto s = d.ice.poll_state_change()) {
        d.events.push_back(event::IceState{*s});
    }
    d.pump();
    if (!d.errors.empty()) {
        auto e = std::move(d.errors.front());
        d.errors.pop_front();
        return e;
    }
    if (!d.events.empty()) {
        auto e = std::move(d.events.front());
        d.events.pop_front();
        return e;
    }
    if (auto t = d.ice.poll_transmit()) {
        return std::move(*t);
    }
    if (d.dtls) {
        while (auto dg = d.dtls->poll_datagram()) {
            if (auto path = d.dtls_route()) {
                return Transmit{path->local, path->remote, std::move(*dg)};
            }
            // No path yet: a lost flight, which the handshake timer sends again.
        }
    }
    if (auto m = d.poll_media()) {
        return std::move(*m);
    }
    if (d.closed) {
        d.ended = true;
        return Timeout{d.now};
    }
    auto t = d.ice.poll_timeout();
    // With nothing scheduled, come back now and then rather than never.
    Instant next = t ? std::max(*t, d.now) : d.now + std::chrono::seconds(1);
    if (d.dtls) {
        if (auto dt = d.dtls->poll_timeout()) {
            next = std::min(next, std::max(*dt, d.now));
        }
    }
    if (d.sctp) {
        next = std::min(next, d.sctp->poll_timeout());
    }
    if (auto mt = d.media.next_timeout()) {
        next = std::min(next, std::max(*mt, d.now));
    }
    return Timeout{next};
}

void Rtc::close() {
    impl_->shut_down();
}

bool Rtc::is_alive() const {
    return !impl_->ended;
}
bool Rtc::dtls_connected() const {
    return impl_->dtls && impl_->dtls->connected() && !impl_->dtls->failed();
}
bool Rtc::association_established() const {
    return impl_->sctp && impl_->sctp->established();
}
const RtcConfig& Rtc::config() const {
    return impl_->config;
}

Rtc::Sdp Rtc::sdp() {
    return Sdp(*impl_);
}
const Rtc::Sdp Rtc::sdp() const {
    return Sdp(*impl_);
}
Rtc::Channel Rtc::channel(ChannelId id) {
    return Channel(*impl_, id);
}
const Rtc::Channel Rtc::channel(ChannelId id) const {
    return Channel(*impl_, id);
}
Rtc::Media Rtc::media(Mid mid) {
    return Media(*impl_, std::move(mid));
}
const Rtc::Media Rtc::media(Mid mid) const {
    return Media(*impl_, std::move(mid));
}
Rtc::Path Rtc::path() {
    return Path(*impl_);
}
const Rtc::Path Rtc::path() const {
    return Path(*impl_);
}

std::optional<sdp::Fingerprint> Rtc::Sdp::remote_fingerprint() const {
    return d_->remote_fingerprint;
}
std::optional<sdp::Setup> Rtc::Sdp::local_setup() const {
    return d_->local_setup;
}

std::expected<WriteStatus, RtcError> Rtc::Channel::write(std::span<const uint8_t> data) {
    auto& d = *d_;
    if (d.closed) {
        return std::unexpected(RtcError{RtcError::Kind::Closed, "closed"});
    }
    if (!d.sctp || !d.sctp->established()) {
        return std::unexpected(
            RtcError{RtcError::Kind::Channel, "the SCTP association is not established"});
    }
    auto r = d.sctp->write(id_, data);
    d.pump();
    return r;
}
void Rtc::Channel::close() {
    auto& d = *d_;
    if (d.sctp) {
        d.sctp->close_channel(id_);
        d.pump();
    }
}
bool Rtc::Channel::open() const {
    return d_->sctp && d_->sctp->channel_open(id_);
}
size_t Rtc::Channel::buffered_amount() const {
    return d_->sctp ? d_->sctp->buffered_amount(id_) : 0;
}
size_t Rtc::Channel::low_threshold() const {
    return d_->sctp ? d_->sctp->buffered_amount_low_threshold(id_) : 0;
}
void Rtc::Channel::set_low_threshold(size_t bytes) {
    if (d_->sctp) {
        d_->sctp->set_buffered_amount_low_threshold(id_, bytes);
    }
}
std::optional<ChannelConfig> Rtc::Channel::config() const {
    if (id_ >= d_->channels.size()) {
        return std::nullopt;
    }
    return d_->channels[id_];
}

std::expected<void, rtp::WriteError> Rtc::Media::write(uint8_t pt, Instant wallclock,
                                                       uint64_t media_time,
                                                       std::span<const uint8_t> bytes) {
    return d_->media.write(mid_, pt, wallclock, media_time, bytes, d_->now);
}
bool Rtc::Media::set_reorder_packets(size_t packets) {
    return d_->media.set_reorder_packets(mid_, packets);
}
bool Rtc::Media::set_loss_wait(Duration wait) {
    return d_->media.set_loss_wait(mid_, wait);
}
bool Rtc::Media::set_red(bool on) {
    return d_->media.set_red(mid_, on);
}
std::vector<rtp::PayloadConfig> Rtc::Media::payloads() const {
    return d_->media.payloads(mid_);
}
std::optional<Direction> Rtc::Media::direction() const {
    auto* l = d_->find(mid_);
    if (!l) {
        return std::nullopt;
    }
    return l->direction;
}
std::optional<MediaKind> Rtc::Media::kind() const {
    auto* l = d_->find(mid_);
    if (!l) {
        return std::nullopt;
    }
    return l->kind;
}

IceConnectionState Rtc::Path::state() const {
    return d_->ice.state();
}
std::optional<CandidatePair> Rtc::Path::selected_pair() const {
    return d_->ice.selected_pair();
}
std::optional<uint64_t> Rtc::Path::nominated_binding_responses() const {
    return d_->ice.nominated_binding_responses();
}
std::vector<SocketAddr> Rtc::Path::succeeded_remote_addresses() const {
    return d_->ice.succeeded_remote_addresses();
}
bool Rtc::Path::accepts(const stun::Message& message) const {
    return d_->ice.accepts(message);
}
const std::vector<Candidate>& Rtc::Path::local_candidates() const {
    return d_->ice.local_candidates();
}
void Rtc::Path::set_local_preference(LocalPreference preference) {
    d_->ice.set_local_preference(std::move(preference));
}
void Rtc::Path::set_max_rto(Duration max_rto) {
    d_->ice.set_max_rto(max_rto);
}
void Rtc::Path::set_max_retransmits(uint32_t count) {
    d_->ice.set_max_retransmits(count);
}
void Rtc::Path::reform_pairs() {
    d_->ice.reform_pairs();
}

IceAgent& RtcTestAccess::ice(Rtc& rtc) {
    return rtc.impl_->ice;
}
const IceAgent& RtcTestAccess::ice(const Rtc& rtc) {
    return rtc.impl_->ice;
}
SrtpContext* RtcTestAccess::srtp(Rtc& rtc) {
    return rtc.impl_->srtp ? &*rtc.impl_->srtp : nullptr;
}

// The old flat forms, until kt-transport has moved to the views.
Mid Rtc::add_media(MediaKind kind, Direction direction, std::string stream_id,
                   std::string track_id) {
    return sdp().add_media(kind, direction, std::move(stream_id), std::move(track_id));
}
bool Rtc::remove_extension(const Mid& mid, std::string_view uri) {
    return sdp().remove_extension(mid, uri);
}
ChannelId Rtc::add_channel(ChannelConfig config) {
    return sdp().add_channel(std::move(config));
}
std::expected<OfferResult, RtcError> Rtc::create_offer() {
    return sdp().create_offer();
}
std::expected<SdpAnswer, RtcError> Rtc::accept_offer(const SdpOffer& offer) {
    return sdp().accept_offer(offer);
}
std::expected<void, RtcError> Rtc::accept_answer(PendingOffer pending, const SdpAnswer& answer) {
    return sdp().accept_answer(std::move(pending), answer);
}
std::optional<Candidate> Rtc::add_local_candidate(Candidate candidate) {
    return sdp().add_local_candidate(std::move(candidate));
}
IceAgent& Rtc::ice() {
    return RtcTestAccess::ice(*this);
}
const IceAgent& Rtc::ice() const {
    return RtcTestAccess::ice(*this);
}
std::expected<WriteStatus, RtcError> Rtc::write(ChannelId id, std::span<const uint8_t> data) {
    return channel(id).write(data);
}
void Rtc::close_channel(ChannelId id) {
    channel(id).close();
}
size_t Rtc::buffered_amount(ChannelId id) const {
    return channel(id).buffered_amount();
}
size_t Rtc::buffered_amount_low_threshold(ChannelId id) const {
    return channel(id).low_threshold();
}
void Rtc::set_buffered_amount_low_threshold(ChannelId id, size_t bytes) {
    channel(id).set_low_threshold(bytes);
}
bool Rtc::channel_open(ChannelId id) const {
    return channel(id).open();
}
SrtpContext* Rtc::srtp() {
    return RtcTestAccess::srtp(*this);
}
std::expected<void, rtp::WriteError> Rtc::write_media(const Mid& mid, uint8_t pt, Instant wallclock,
                                                      uint64_t media_time,
                                                      std::span<const uint8_t> bytes) {
    return media(mid).write(pt, wallclock, media_time, bytes);
}
bool Rtc::set_reorder_packets(const Mid& mid, size_t packets) {
    return media(mid).set_reorder_packets(packets);
}
bool Rtc::set_loss_wait(const Mid& mid, Duration wait) {
    return media(mid).set_loss_wait(wait);
}
bool Rtc::set_red(const Mid& mid, bool on) {
    return media(mid).set_red(on);
}
std::vector<rtp::PayloadConfig> Rtc::media_payloads(const Mid& mid) const {
    return media(mid).payloads();
}
std::optional<Direction> Rtc::direction(const Mid& mid) const {
    return media(mid).direction();
}
std::optional<MediaKind> Rtc::kind(const Mid& mid) const {
    return media(mid).kind();
}
const std::vector<ChannelConfig>& Rtc::channels() const {
    return impl_->channels;
}
std::optional<sdp::Fingerprint> Rtc::remote_fingerprint() const {
    return sdp().remote_fingerprint();
}
std::optional<sdp::Setup> Rtc::local_setup() const {
    return sdp().local_setup();
}

} // namespace kt_webrtc
