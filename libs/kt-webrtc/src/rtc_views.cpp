// The grouped faces of an Rtc: channel(id), media(mid), path(), the test access, and the flat
// forms kept until their last callers move.

#include "kt_webrtc/rtc_test_access.hpp"
#include "rtc_impl.hpp"

namespace kt_webrtc {

// Reads ended, not closed. The two flags are separate, so a connection whose channel writes are
// already refused as Closed can still count as alive here.
bool Rtc::is_alive() const {
    return !impl_->ended;
}
// A connection without a DTLS object is simply not connected. failed() is tested too, so a session
// that connected and then failed no longer counts.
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
// Building a view looks nothing up: an unknown id or mid still yields one, and the miss shows only
// when a method is called on it. The view works on this connection's Impl, so it must not outlive
// the Rtc.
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

// closed is tested before the association, so a closed connection reports Closed even when its
// association is missing or not established.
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
    // Pumping moves the packets the write produced from SCTP into DTLS. The result is kept first
    // and returned whatever the pump does, and the pump runs even when the write failed.
    d.pump();
    return r;
}
// Without an association this does nothing, and the entry in channels stays, so config() still
// answers for the id.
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
// Zero can mean an empty buffer or no association at all; check open() to tell them apart.
size_t Rtc::Channel::buffered_amount() const {
    return d_->sctp ? d_->sctp->buffered_amount(id_) : 0;
}
size_t Rtc::Channel::low_threshold() const {
    return d_->sctp ? d_->sctp->buffered_amount_low_threshold(id_) : 0;
}
// Without an association the value is dropped rather than remembered, so it has to be set once one
// exists.
void Rtc::Channel::set_low_threshold(size_t bytes) {
    if (d_->sctp) {
        d_->sctp->set_buffered_amount_low_threshold(id_, bytes);
    }
}
// The id is an index into channels: with three entries, 0 to 2 answer and 3 gives nullopt. No
// association is needed.
std::optional<ChannelConfig> Rtc::Channel::config() const {
    if (id_ >= d_->channels.size()) {
        return std::nullopt;
    }
    return d_->channels[id_];
}

std::expected<void, rtp::WriteError> Rtc::Media::write(uint8_t pt, Instant wallclock,
                                                       uint64_t media_time,
                                                       std::span<const uint8_t> bytes) {
    // The last argument is the connection's own stored time, passed beside the caller's wallclock;
    // no clock is read here.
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
// Reports what the line currently holds without looking at its negotiated flag; nullopt means no
// line has this mid.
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
// Points into the optional inside Impl, so the pointer goes stale once that context is reset or
// the Rtc is destroyed. Null means there is no context.
SrtpContext* RtcTestAccess::srtp(Rtc& rtc) {
    return rtc.impl_->srtp ? &*rtc.impl_->srtp : nullptr;
}
// The Rtc keeps ownership; callers must not delete the result and must expect null.
sctp::Association* RtcTestAccess::sctp(Rtc& rtc) {
    return rtc.impl_->sctp.get();
}

} // namespace kt_webrtc
