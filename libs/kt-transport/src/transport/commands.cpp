#include "kt_core/log.hpp"
#include "transport/state.hpp"

namespace kt_transport {

namespace {

constexpr std::string_view kTarget = "kt_transport";

using kt_webrtc::rtp::Codec;

std::optional<uint8_t> first_payload(const kt_webrtc::Rtc& rtc, const Mid& mid, Codec codec) {
    for (const auto& p : rtc.media(mid).payloads()) {
        if (p.codec == codec) {
            return p.pt;
        }
    }
    return std::nullopt;
}

bool may_send(std::optional<kt_webrtc::Direction> d) {
    return d == kt_webrtc::Direction::SendOnly || d == kt_webrtc::Direction::SendRecv;
}

void accept_answer(TransportState& state, const command::AcceptAnswer& c) {
    auto pending = std::move(state.pending_offer);
    state.pending_offer.reset();
    auto answer = kt_webrtc::SdpAnswer::parse(c.sdp);
    if (!answer || !pending) {
        KT_LOG_WARN(kTarget, "invalid answer");
        return;
    }
    const size_t largest = largest_message_for(answer->description);
    if (auto ok = state.rtc.sdp().accept_answer(std::move(*pending), *answer); !ok) {
        KT_LOG_WARN(kTarget, "accept_answer: {}", ok.error().display());
    } else {
        state.lanes.largest_message->store(largest, std::memory_order_relaxed);
    }
    if (state.rt_mid) {
        prepare_rt_line(state);
    }
}

void write_video(TransportState& state, const command::Video& c) {
    if (!state.video_mid) {
        return;
    }
    uint64_t time = c.time;
    if (state.last_video_time && time <= *state.last_video_time) {
        time = *state.last_video_time + 1;
    }
    state.last_video_time = time;
    if (!state.rtc.is_alive() || !c.bytes) {
        return;
    }
    auto codec = c.codec == VideoCodec::H264 ? Codec::H264 : Codec::H265;
    auto pt = first_payload(state.rtc, *state.video_mid, codec);
    if (!pt) {
        return;
    }
    if (auto ok = state.rtc.media(*state.video_mid).write(*pt, c.captured, time, *c.bytes); !ok) {
        KT_LOG_DEBUG(kTarget, "video write: {}", ok.error().display());
    }
}

void write_audio(TransportState& state, const command::Audio& c) {
    if (!state.audio_mid || !state.rtc.is_alive() || !c.bytes) {
        return;
    }
    auto pt = first_payload(state.rtc, *state.audio_mid, Codec::Opus);
    if (!pt) {
        return;
    }
    if (auto ok = state.rtc.media(*state.audio_mid).write(*pt, c.captured, c.time, *c.bytes); !ok) {
        KT_LOG_DEBUG(kTarget, "audio write: {}", ok.error().display());
    }
}

void send_on_lane(TransportState& state, command::Send c) {
    if (c.lane == Lane::Rt) {
        write_rt_media(state, std::move(c.bytes));
        return;
    }
    state.lanes.enqueue(c.lane, std::move(c.bytes));
    flush_channel(state, c.lane);
}

void set_bitrate(TransportState& state, uint64_t bps) {
    uint64_t limit = clamp_bitrate(bps);
    uint64_t old = state.bitrate_limit;
    state.bitrate_limit = limit;
    if (state.bandwidth_estimation) {
        state.rtc.set_desired_bitrate(static_cast<double>(limit));
    }
    if (limit != old && state.last_estimate) {
        state.emit(event::BitrateTarget{std::min(limit, *state.last_estimate)});
    }
}

} // namespace

void prepare_rt_line(TransportState& state) {
    if (!state.rt_mid || !state.rtc.media(*state.rt_mid).direction()) {
        state.rt_sendable = false;
        return;
    }
    // The line is of audio kind and would otherwise inherit the Opus RED setting; real-time
    // packets carry their own redundancy and must not wait for missing predecessors.
    state.rtc.media(*state.rt_mid).set_red(false);
    state.rtc.media(*state.rt_mid).set_reorder_packets(0);
    state.rt_sendable = may_send(state.rtc.media(*state.rt_mid).direction());
}

void apply_command(TransportState& state, TransportCommand command) {
    std::visit(
        [&](auto&& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, command::AcceptAnswer>) {
                accept_answer(state, c);
            } else if constexpr (std::is_same_v<T, command::Video>) {
                write_video(state, c);
            } else if constexpr (std::is_same_v<T, command::Audio>) {
                write_audio(state, c);
            } else if constexpr (std::is_same_v<T, command::Send>) {
                send_on_lane(state, std::move(c));
            } else if constexpr (std::is_same_v<T, command::SetLossWait>) {
                state.loss_wait_rtt = c.rtt;
                set_loss_recovery_wait(state);
            } else if constexpr (std::is_same_v<T, command::SetBitrate>) {
                set_bitrate(state, c.bps);
            } else if constexpr (std::is_same_v<T, command::SetDropAll>) {
                state.drop_all = c.on;
            } else if constexpr (std::is_same_v<T, command::Close>) {
                state.closed = true;
            }
        },
        std::move(command));
}

void write_rt_media(TransportState& state, std::vector<uint8_t> bytes) {
    bool rtp_possible = bytes.size() <= kRtRtpMax && state.rt_sendable &&
                        !(state.offerer && !state.peer_rt_rtp) && state.rt_mid &&
                        state.rtc.is_alive();
    if (rtp_possible) {
        if (auto pt = first_payload(state.rtc, *state.rt_mid, Codec::Opus)) {
            auto now = kt_core::Clock::now();
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - state.rt_epoch);
            uint64_t t = static_cast<uint64_t>(std::max<int64_t>(us.count(), 0)) * 48 / 1000;
            uint64_t time =
                state.last_rt_time && *state.last_rt_time >= t ? *state.last_rt_time + 1 : t;
            auto ok = state.rtc.media(*state.rt_mid).write(*pt, now, time, bytes);
            if (ok) {
                state.last_rt_time = time;
                if (state.peer_rt_rtp) {
                    (*state.lanes.queued_bytes)[Lane::Rt].fetch_sub(bytes.size(),
                                                                    std::memory_order_relaxed);
                    return;
                }
            } else {
                KT_LOG_DEBUG(kTarget, "rt write: {}", ok.error().display());
            }
        }
    }
    send_rt_on_channel(state, std::move(bytes));
}

void handle_rtc_timeout(TransportState& state) {
    auto now = kt_core::Clock::now();
    if (state.network.pending_udp_relay) {
        allocate_udp_relay(state.network, now);
    }
    if (!state.network.stream_attempts.empty()) {
        connect_stream_relay(state.network, now);
    }
    refresh_relays(state.network.relays, now);
    state.rtc.handle_timeout(kt_core::Clock::now());
}

} // namespace kt_transport
