// The layer pump: datagrams in, by their first byte, to ICE, DTLS or the media session; records
// from DTLS to SCTP and back; timers; and what comes out, in the order poll_output hands it.

#include "rtc_impl.hpp"

// g++ 12 at -O3 reports moves of std::variant<event::...> alternatives as maybe-uninitialized
// (a known false positive of its variant storage); every alternative here is fully initialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <fmt/format.h>
#include <kt_core/log.hpp>

namespace kt_webrtc {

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
    m.bandwidth_estimation = c.bandwidth_estimation;
    if (c.initial_bitrate > 0) {
        m.initial_bitrate = c.initial_bitrate;
    }
    return m;
}

} // namespace

Rtc::Impl::Impl(RtcConfig c, Instant t)
    : config(std::move(c)), random(config.random_seed),
      ice(IceCredentials{random.token(8), random.token(24)}, random.next_u64(), false, config.ice),
      now(t), session_id(random.next_u64() >> 2), cname(random.token(16)),
      certificate(dtls::Certificate::generate()),
      media(media_config(config), std::make_unique<SrtpHook>(srtp), t) {
    config.dtls_fingerprint = certificate->fingerprint();
}

void Rtc::Impl::fail(RtcError::Kind kind, std::string detail) {
    if (closed) {
        return;
    }
    KT_LOG_DEBUG("kt_webrtc", "connection ends: {}", detail);
    errors.push_back(RtcError{kind, std::move(detail)});
    shut_down();
}

void Rtc::Impl::ensure_dtls() {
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

bool Rtc::Impl::ice_up() const {
    auto s = ice.state();
    return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
}

void Rtc::Impl::pump() {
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
            // RFC 8841: a peer that states no limit takes 65,536 bytes; 0 means any size.
            uint32_t theirs = remote_max_message.value_or(kDefaultRemoteMaxMessage);
            if (theirs > 0) {
                ac.max_message = std::min<size_t>(ac.max_message, theirs);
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
        if (auto* open = std::get_if<event::ChannelOpen>(&*e)) {
            // A channel the peer opened takes the id the association gave it: a new one, or
            // that of a closed channel of the peer's.
            const auto& config = *sctp->channel_config(open->id);
            if (open->id >= channels.size()) {
                channels.push_back(config);
            } else {
                channels[open->id] = config;
            }
        }
        events.push_back(std::move(*e));
    }
}

void Rtc::Impl::shut_down() {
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

std::optional<CandidatePair> Rtc::Impl::dtls_route() const {
    if (auto p = ice.selected_pair()) {
        return p;
    }
    return dtls_path;
}

std::optional<Output> Rtc::Impl::poll_media() {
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

Rtc::Rtc(RtcConfig config, Instant now) : impl_(std::make_unique<Impl>(std::move(config), now)) {}
Rtc::~Rtc() = default;
Rtc::Rtc(Rtc&&) noexcept = default;
Rtc& Rtc::operator=(Rtc&&) noexcept = default;

std::expected<void, RtcError> Rtc::handle_input(const Datagram& datagram) {
    auto& d = *impl_;
    if (d.closed) {
        return std::unexpected(RtcError{RtcError::Kind::Closed, "closed"});
    }
    // A datagram stamped when it reached the socket may be older than the last time-out; the
    // agents' clocks never go back, and only the media's arrival record takes the stamp as is.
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
        d.media.handle_packet(bytes, d.now, datagram.received);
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
    d.ice.handle_message(d.now, datagram.source, datagram.destination, *m);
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

void Rtc::set_desired_bitrate(double bps) {
    impl_->media.set_desired_bitrate(bps);
}

void Rtc::close() {
    impl_->shut_down();
}

} // namespace kt_webrtc
