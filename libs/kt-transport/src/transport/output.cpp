// g++ 12 at -O2 reports the event variant handed back inside a failed send as maybe-uninitialized,
// a known false positive of its variant storage; every alternative is fully initialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "kt_core/log.hpp"
#include "transport/state.hpp"

#include <algorithm>

namespace kt_transport {

namespace {

constexpr std::string_view kTarget = "kt_transport";

namespace ev = kt_webrtc::event;
using kt_webrtc::MediaKind;

void zero_reorder(TransportState& state, const Mid& mid) {
    state.rtc.media(mid).set_reorder_packets(0);
}

// Gives each media line its role, on which the routing in on_media_data depends. Video is known by
// its kind and the rt line by a mid already set. The offerer leaves other lines alone; the
// answering side tells its audio lines apart by direction and order.
void on_media_added(TransportState& state, const ev::MediaAdded& m) {
    if (m.kind == MediaKind::Video) {
        state.video_mid = m.mid;
        // What was applied to an earlier video line says nothing about this one, so it is
        // forgotten before the wait is set again.
        state.applied_loss_wait.reset();
        set_loss_recovery_wait(state);
        return;
    }
    if (state.rt_mid && *state.rt_mid == m.mid) {
        prepare_rt_line(state);
        return;
    }
    if (state.offerer) {
        return;
    }
    // Once the rt line is known, a further audio line is the ordinary one whatever its direction.
    // Before that, only a line that does not both send and receive is taken as such.
    if (state.rt_mid || m.direction != kt_webrtc::Direction::SendRecv) {
        state.audio_mid = m.mid;
        if (!state.keep_audio_reorder) {
            zero_reorder(state, m.mid);
        }
        return;
    }
    // The guest's first send-and-receive audio line is the host's "rt" line.
    state.rt_mid = m.mid;
    prepare_rt_line(state);
}

bool is_h264(const TransportState& state, const Mid& mid, uint8_t pt) {
    // Payload type numbers have meaning only within their own line, so the search stays with this
    // mid. An unlisted number counts as not H.264.
    for (const auto& p : state.rtc.media(mid).payloads()) {
        if (p.pt == pt) {
            return p.codec == kt_webrtc::rtp::Codec::H264;
        }
    }
    return false;
}

// Routes by mid alone; data on a line that has been given no role is dropped.
void on_media_data(TransportState& state, ev::MediaData& m) {
    if (state.video_mid && m.mid == *state.video_mid) {
        state.emit(event::VideoMedia{std::move(m.data), m.time, m.contiguous,
                                     is_h264(state, m.mid, m.pt)});
        return;
    }
    if (state.audio_mid && m.mid == *state.audio_mid) {
        state.emit(event::AudioMedia{std::move(m.data), m.time});
        return;
    }
    if (state.rt_mid && m.mid == *state.rt_mid) {
        // Set on the first packet, so the message is logged once.
        if (!state.peer_rt_rtp) {
            state.peer_rt_rtp = true;
            KT_LOG_INFO(kTarget, "rt lane: the peer sends over RTP");
        }
        // Missing data becomes an empty message, which is still emitted.
        std::vector<uint8_t> bytes = m.data ? *m.data : std::vector<uint8_t>{};
        state.emit(event::LaneData{std::move(bytes), Lane::Rt});
    }
}

void on_channel_open(TransportState& state, const ev::ChannelOpen& c) {
    // Labels become lanes here, where the peer names its channel; any other channel is left
    // alone.
    auto lane = lane_from_label(c.label);
    if (!lane) {
        return;
    }
    // Bound before the flush below, so that the lane has a channel to send on.
    state.lanes.bind(*lane, c.id);
    // The channel is touched only once the association stands and the channel is open, and the
    // threshold is written only when it differs. Falling to it raises BufferedAmountLow, which
    // makes on_event flush the lane again.
    if (state.rtc.association_established() && state.rtc.channel(c.id).open() &&
        state.rtc.channel(c.id).low_threshold() != kLowThreshold) {
        state.rtc.channel(c.id).set_low_threshold(kLowThreshold);
    }
    if (auto& queue = state.lanes.queues[*lane]; queue.dropped) {
        KT_LOG_DEBUG(kTarget, "lane {}: {} messages dropped while it had no channel", label(*lane),
                     queue.dropped);
        // Back to 0, so that the next spell without a channel logs its first drop and counts
        // afresh.
        queue.dropped = 0;
    }
    // The owner hears of the channel before the waiting messages are flushed to it.
    state.emit(event::ChannelOpen{*lane});
    flush_channel(state, *lane);
}

void on_stats(TransportState& state, const ev::PeerStats& s) {
    auto pair = state.rtc.path().selected_pair();
    // The local address of the selected pair tells whether it belongs to a relay. Without a
    // selected pair the path counts as not relayed.
    bool relayed = pair && relay_protocol_of(state.network.relays, pair->local) != kDirectPath;
    // watch_path reads this too, to decide whether to look for a direct path.
    state.path.on_relay = relayed;
    auto rates = state.meters.sample(s.timestamp, s.padding_bytes, s.padding_packets);
    event::Stats out;
    out.bytes_received = s.bytes_received;
    out.bytes_sent = s.bytes_sent;
    out.audio_send_bps = rates.audio;
    out.video_send_bps = rates.video;
    out.other_send_bps = rates.other;
    out.padding_send_bps = rates.padding;
    // A round trip of 0.045 s is reported as 45; an unknown one is reported as 0.
    out.rtt_ms =
        s.rtt ? static_cast<float>(std::chrono::duration<double>(*s.rtt).count() * 1000) : 0.0f;
    out.ingress_loss = s.ingress_loss.value_or(0.0f);
    out.egress_loss = s.egress_loss.value_or(0.0f);
    out.relayed = relayed;
    state.emit(out);
}

void on_event(TransportState& state, kt_webrtc::Event e) {
    // The constexpr chain picks the handler by event type, and an event type without a branch is
    // ignored.
    std::visit(
        [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ev::IceState>) {
                // True only when an established connection is lost, so repeated Disconnected
                // states emit one event. Connecting is reported from handle_rtc_output instead.
                if (state.path.on_ice_state(v.state)) {
                    state.emit(event::Disconnected{});
                }
            } else if constexpr (std::is_same_v<T, ev::MediaAdded>) {
                on_media_added(state, v);
            } else if constexpr (std::is_same_v<T, ev::MediaData>) {
                on_media_data(state, v);
            } else if constexpr (std::is_same_v<T, ev::ChannelOpen>) {
                on_channel_open(state, v);
            } else if constexpr (std::is_same_v<T, ev::ChannelData>) {
                // Data on a channel that carries no lane is dropped.
                if (auto lane = state.lanes.lane_of(v.id)) {
                    state.emit(event::LaneData{std::move(v.data), *lane});
                }
            } else if constexpr (std::is_same_v<T, ev::ChannelClose>) {
                state.lanes.unbind(v.id);
            } else if constexpr (std::is_same_v<T, ev::BufferedAmountLow>) {
                // The channel has room again, so the messages still waiting for it can follow.
                if (auto lane = state.lanes.lane_of(v.id)) {
                    flush_channel(state, *lane);
                }
            } else if constexpr (std::is_same_v<T, ev::PeerStats>) {
                on_stats(state, v);
            } else if constexpr (std::is_same_v<T, ev::IncomingStats>) {
                // The wait is worked out again only when the video line's round trip is known and
                // has changed.
                if (state.video_mid && v.mid == *state.video_mid && v.rtt &&
                    state.video_rtt != v.rtt) {
                    state.video_rtt = v.rtt;
                    set_loss_recovery_wait(state);
                }
            } else if constexpr (std::is_same_v<T, ev::OutgoingStats>) {
                EgressMeter* meter =
                    state.audio_mid && v.mid == *state.audio_mid   ? &state.meters.audio
                    : state.video_mid && v.mid == *state.video_mid ? &state.meters.video
                                                                   : nullptr;
                // Lines without a meter, the rt line among them, still count in sent_bytes and so
                // end up in the "other" rate.
                if (meter) {
                    // Each packet counts 30 bytes more than reported: 50 packets with 5,000 bytes
                    // count as 6,500.
                    meter->update(v.timestamp, v.bytes + 30 * v.packets, v.packets);
                }
            } else if constexpr (std::is_same_v<T, ev::KeyframeRequest>) {
                state.emit(event::KeyframeRequest{});
            } else if constexpr (std::is_same_v<T, ev::BandwidthEstimate>) {
                if (state.bandwidth_estimation) {
                    on_bandwidth_estimate(state, v.bps);
                }
            }
        },
        e);
}

} // namespace

void TransportState::emit(TransportEvent event) {
    (void)events.send(std::move(event));
}

std::optional<Instant> handle_rtc_output(TransportState& state) {
    // Polls until the stack gives a timeout, which means it has nothing more to hand out for now.
    // An empty result tells the caller that the session is over.
    for (;;) {
        auto out = state.rtc.poll_output();
        if (auto* err = std::get_if<kt_webrtc::RtcError>(&out)) {
            // The peer closing is how every session ends; only a failure deserves a warning.
            if (err->kind == kt_webrtc::RtcError::Kind::Closed) {
                KT_LOG_INFO(kTarget, "poll_output: {}", err->display());
            } else {
                KT_LOG_WARN(kTarget, "poll_output: {}", err->display());
            }
            return std::nullopt;
        }
        if (auto* t = std::get_if<kt_webrtc::Timeout>(&out)) {
            if (!state.rtc.is_alive()) {
                return std::nullopt;
            }
            // The ICE event only sets this flag. The report waits until the output is drained, so
            // events and packets from the same round go first.
            if (state.path.connect_pending) {
                report_connection(state, kt_core::Clock::now());
            }
            return t->at;
        }
        if (auto* tx = std::get_if<kt_webrtc::Transmit>(&out)) {
            // Polling goes on while packets are dropped, so the stack's output still empties, but
            // they do not count as sent.
            if (state.drop_all) {
                continue;
            }
            // Counted before the send, whatever becomes of the datagram.
            state.meters.sent_bytes += tx->contents.size();
            send_datagram(state.network, tx->source, tx->destination, tx->contents);
            continue;
        }
        on_event(state, std::move(std::get<kt_webrtc::Event>(out)));
    }
}

void on_bandwidth_estimate(TransportState& state, double bps) {
    // The whole estimate is kept and only the emitted target is limited: with a limit of
    // 5,000,000, an estimate of 8,000,000 is stored but 5,000,000 is emitted.
    state.last_estimate = estimate_bps(bps);
    state.emit(event::BitrateTarget{std::min(*state.last_estimate, state.bitrate_limit)});
}

} // namespace kt_transport
