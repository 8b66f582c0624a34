/*
 * Sorts received datagrams by their leading bytes, lets the stack see those from senders ICE
 * recognises, and drains the lane queues into data channels. Datagrams from sockets enter at
 * `demux_datagram`; those from a TURN server pass `handle_relay_datagram` first, which unwraps
 * them and then takes the same path. Sending runs the other way: `flush_channel` writes queued
 * messages until the queue is empty or a reliable lane must wait. The remaining functions tune the
 * path: the video retransmission wait, and a DSCP mark for each socket and destination that
 * carries media.
 */
#include "kt_core/log.hpp"
#include "kt_webrtc/stun.hpp"
#include "transport/state.hpp"

#include <algorithm>

namespace kt_transport {

namespace {

constexpr std::string_view kTarget = "kt_transport";
constexpr std::string_view kSysTarget = "kt_transport::sys";

} // namespace

// The ranges do not overlap, so the order of the tests is free. A first byte of 0 or 1 needs the
// 20 bytes of a STUN header, and 128 to 191 needs 3 bytes; shorter ones end as "Unknown datagram".
std::expected<DatagramKind, DatagramError> classify_datagram(std::span<const uint8_t> data) {
    if (data.empty()) {
        return std::unexpected(DatagramError{"Empty datagram"});
    }
    uint8_t b = data[0];
    if (b <= 1 && data.size() >= 20) {
        return DatagramKind::Stun;
    }
    if (b >= 20 && b <= 63) {
        return DatagramKind::Dtls;
    }
    if (b >= 128 && b <= 191 && data.size() >= 3) {
        // RTP and RTCP share the first byte, so the second decides: 200 (0xC8) masked with 0x60
        // gives 0x40 and is RTCP, while payload type 111 (0x6F) gives 0x60 and is RTP, with or
        // without the marker bit.
        return (data[1] & 0x60) == 0x40 ? DatagramKind::Rtcp : DatagramKind::Rtp;
    }
    return std::unexpected(DatagramError{"Unknown datagram"});
}

void demux_datagram(TransportState& state, const SocketAddr& local, const SocketAddr& from,
                    std::span<const uint8_t> data, Instant received) {
    auto kind = classify_datagram(data);
    if (!kind) {
        return;
    }
    std::optional<kt_webrtc::stun::Message> stun;
    if (*kind == DatagramKind::Stun) {
        auto m = kt_webrtc::stun::decode(data);
        if (!m) {
            return;
        }
        stun = std::move(*m);
    }
    const auto ice = state.rtc.path();
    // The selected pair's remote is the cheap test and settles the usual datagram. A STUN message
    // from elsewhere is judged by its content, since a check may come from an address not seen
    // before.
    auto selected = ice.selected_pair();
    bool accepted = selected && selected->remote == from;
    if (!accepted && stun) {
        accepted = ice.accepts(*stun);
        if (accepted) {
            // Admitted before the answer to this check goes out, so the DTLS that follows it
            // from this address is queued by the receive threads.
            state.network.receive_filter->admit(from);
        }
    } else if (!accepted) {
        // DTLS and media can arrive over a pair that has passed its check but is not the selected
        // one, so those addresses are accepted too.
        auto remotes = ice.succeeded_remote_addresses();
        accepted = std::find(remotes.begin(), remotes.end(), from) != remotes.end();
    }
    if (!accepted) {
        return;
    }
    auto ok = state.rtc.handle_input(kt_webrtc::Datagram{from, local, data, received});
    if (!ok) {
        KT_LOG_DEBUG(kTarget, "rtc input error: {}", ok.error().display());
    }
}

void handle_relay_datagram(TransportState& state, size_t position, std::span<const uint8_t> data) {
    const auto now = kt_core::Clock::now();
    // Messages that concern the allocation itself yield no peer and end here. For peer data the
    // relayed address stands in as the local one, so that ICE matches it to the relay's candidate
    // pair.
    if (auto peer = handle_relay_message(state.network, state.network.relays.at(position), data,
                                         now, &state.rtc)) {
        demux_datagram(state, peer->relayed, peer->peer, peer->data, now);
    }
}

void flush_channel(TransportState& state, Lane lane) {
    auto channel = state.lanes.channels[lane];
    // Nothing is lost by returning here: the messages stay queued for a later call.
    if (!channel || !state.rtc.is_alive() || !state.rtc.association_established() ||
        !state.rtc.channel(*channel).open()) {
        return;
    }
    ChannelId id = *channel;
    auto& queue = state.lanes.queues[lane];
    bool bounded = traits(lane).reliable;
    while (!queue.messages.empty()) {
        // Tested before each write, so the buffer can pass the limit by one message: at exactly 1
        // MiB another is still written. Unreliable lanes skip this test.
        if (bounded && state.rtc.channel(id).buffered_amount() > kBoundedLaneLimit) {
            return;
        }
        auto message = std::move(queue.messages.front());
        queue.messages.pop_front();
        queue.bytes -= message.size();
        auto written = state.rtc.channel(id).write(message);
        // The message goes back to the front with its bytes counted again, which keeps both the
        // order and the total. On an unreliable lane NoRoom falls through, and the message is
        // gone.
        if (written && *written == kt_webrtc::WriteStatus::NoRoom && bounded) {
            queue.bytes += message.size();
            queue.messages.push_front(std::move(message));
            return;
        }
        if (!written && message.size() > state.lanes.largest_message->load()) {
            // Queued before the peer's answer told its limit: the sender could not be told.
            KT_LOG_WARN(kTarget, "channel {} write: {}", label(lane), written.error().display());
        } else if (!written) {
            KT_LOG_DEBUG(kTarget, "channel {} write: {}", label(lane), written.error().display());
        }
        state.lanes.count_out(lane, message.size(), state.rtc.channel(id).buffered_amount());
    }
}

void send_rt_on_channel(TransportState& state, std::vector<uint8_t> data) {
    state.lanes.enqueue(Lane::Rt, std::move(data));
    flush_channel(state, Lane::Rt);
}

void set_loss_recovery_wait(TransportState& state) {
    if (!state.video_mid) {
        return;
    }
    auto wait = loss_recovery_wait(state.loss_wait_rtt, state.video_rtt);
    // Changes under 2 ms are ignored: with 40 ms applied, 41 is skipped and 42 is set.
    if (state.applied_loss_wait) {
        auto diff = wait > *state.applied_loss_wait ? wait - *state.applied_loss_wait
                                                    : *state.applied_loss_wait - wait;
        if (diff < std::chrono::milliseconds(2)) {
            return;
        }
    }
    if (!state.rtc.media(*state.video_mid).set_loss_wait(wait)) {
        return;
    }
    KT_LOG_DEBUG(kTarget, "video loss recovery: waiting up to {} ms for retransmissions",
                 std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    // Recorded only after the stack took the value, so a failed call is tried again next time.
    state.applied_loss_wait = wait;
}

void enable_qos_tagging(QosTagger& qos, Socket::Native fd, const SocketAddr& destination) {
    if (qos.disabled) {
        return;
    }
    // A socket can serve several destinations, hence the pair as key; each pair is tagged and
    // logged once.
    auto key = std::make_pair(fd, destination);
    if (std::find(qos.tagged.begin(), qos.tagged.end(), key) != qos.tagged.end()) {
        return;
    }
    if (auto ok = set_dscp(fd, destination.family(), kAudioVideoDscp); !ok) {
        // One failure stops tagging for every flow, which also keeps the message from repeating.
        qos.disabled = true;
        KT_LOG_INFO(
            kSysTarget, "QoS tagging not available ({}): continuing without it",
            fmt::format("{}: {}",
                        destination.family() == kt_webrtc::Family::V4 ? "IP_TOS" : "IPV6_TCLASS",
                        ok.error().display()));
        return;
    }
    qos.tagged.push_back(key);
    KT_LOG_INFO(kSysTarget, "QoS: audio/video flow to {} (DSCP {})", destination.to_string(),
                kAudioVideoDscp);
}

void tag_path_qos(NetworkState& network, const SocketAddr& local, const SocketAddr& remote) {
    for (const auto& relay : network.relays) {
        if (relay.client.relayed_address() != local) {
            continue;
        }
        // Through a relay the packets really travel from the relay's own socket to the TURN
        // server, so that flow is tagged instead of the peer's address. A relay reached over a
        // stream gets no tag.
        if (relay.client.protocol() != RelayProtocol::Udp) {
            return;
        }
        auto socket_address = relay.local_address();
        if (!socket_address) {
            return;
        }
        if (auto s = network.sockets.find(*socket_address); s != network.sockets.end()) {
            enable_qos_tagging(network.qos, s->second->fd(), relay.client.server());
        }
        return;
    }
    if (auto s = network.sockets.find(local); s != network.sockets.end()) {
        enable_qos_tagging(network.qos, s->second->fd(), remote);
    }
}

} // namespace kt_transport
