/*
 * Watches the network path that ICE has selected and reacts when it connects, changes or goes
 * silent. on_ice_state marks a new connection as pending, report_connection announces it, and
 * watch_path then runs from the loop's deadlines while connected. They share PathWatch, where
 * heard_at is the start of the current silence and seen_responses the last count of answers.
 * Stream relays are given up once a direct or UDP path has proved itself.
 */
#include "transport/path_watch.hpp"

#include "kt_core/log.hpp"
#include "transport/state.hpp"

#include <algorithm>

namespace kt_transport {

namespace {

using namespace std::chrono_literals;
using kt_webrtc::IceConnectionState;

constexpr std::string_view kTarget = "kt_transport";
constexpr Duration kSilence = 1200ms;
constexpr Duration kRelayProbe = 30s;
constexpr Duration kStreamRelayRelease = 20s;

int64_t whole_ms(Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string path_name(uint8_t kind) {
    if (kind == kDirectPath) {
        return "a direct";
    }
    return fmt::format("the relayed ({})", display(static_cast<RelayProtocol>(kind)));
}

bool is_stream_relay(const RelayEntry& r) {
    return r.client.protocol() != RelayProtocol::Udp;
}

void release_stream_relays(TransportState& state, Instant now,
                           const kt_webrtc::CandidatePair& selected) {
    auto& net = state.network;
    bool any = !net.stream_attempts.empty() ||
               std::any_of(net.relays.begin(), net.relays.end(), is_stream_relay);
    // Counted from the first connection, so a later reconnect does not restart the 20 s.
    if (!any || !state.path.first_connected_at ||
        now - *state.path.first_connected_at < kStreamRelayRelease) {
        return;
    }
    uint8_t kind = relay_protocol_of(net.relays, selected.local);
    // When the selected path itself runs over a TCP or TLS relay, nothing is released, since that
    // would cut the connection.
    if (kind != kDirectPath && kind != static_cast<uint8_t>(RelayProtocol::Udp)) {
        return;
    }
    net.stream_attempts.clear();
    bool removed = false;
    std::vector<RelayEntry> kept;
    for (auto& r : net.relays) {
        if (!is_stream_relay(r)) {
            kept.push_back(std::move(r));
            continue;
        }
        // The relayed address is noted before the client is released.
        if (auto relayed = r.client.relayed_address()) {
            net.invalidated.push_back(*relayed);
        }
        r.client.release();
        removed = true;
    }
    // Positions and pointers into the old relay list are stale from here on.
    net.relays = std::move(kept);
    if (removed) {
        KT_LOG_DEBUG(kTarget, "TURN: unused TCP/TLS relays released");
    }
}

void recheck_pairs(TransportState& state, Instant now) {
    state.rtc.path().reform_pairs();
    state.path.last_recheck = now;
    // With no count remembered, the next one read counts as an answer.
    state.path.seen_responses.reset();
}

} // namespace

bool PathWatch::on_ice_state(IceConnectionState state) {
    if (state == IceConnectionState::Connected || state == IceConnectionState::Completed) {
        // Completed usually follows Connected; this keeps the pair from being reported as two
        // connections.
        if (!connected) {
            connected = true;
            connect_pending = true;
        }
        return false;
    }
    if (state != IceConnectionState::Disconnected) {
        return false;
    }
    // A connection lost before it was reported is not announced any more.
    connect_pending = false;
    if (!connected) {
        return false;
    }
    connected = false;
    return true;
}

void PathWatch::follow(const kt_webrtc::CandidatePair& path, bool relayed, Instant now) {
    on_relay = relayed;
    current_path = path;
    // A new path starts with a full silence period of its own.
    heard_at = now;
}

void PathWatch::heard(std::optional<uint64_t> responses, Instant now) {
    seen_responses = responses;
    heard_at = now;
    rechecking = false;
}

void report_connection(TransportState& state, Instant now) {
    auto& path = state.path;
    path.connect_pending = false;
    if (!path.first_connected_at) {
        path.first_connected_at = now;
    }
    // Without a selected pair, the event carries the relay flag as it last stood, and watch_path
    // picks up the path once there is one.
    if (auto pair = state.rtc.path().selected_pair()) {
        uint8_t kind = relay_protocol_of(state.network.relays, pair->local);
        if (kind != kDirectPath) {
            KT_LOG_INFO(kTarget, "ICE: connected through the TURN relay over {}",
                        display(static_cast<RelayProtocol>(kind)));
        }
        tag_path_qos(state.network, pair->local, pair->remote);
        path.follow(*pair, kind != kDirectPath, now);
    }
    state.emit(event::Connected{path.on_relay});
}

void watch_path(TransportState& state, Instant now) {
    auto& path = state.path;
    auto ice = state.rtc.path();
    // Done on the first call only. Shorter retransmission waits and fewer attempts let a dead path
    // show sooner.
    if (!path.ice_tuned) {
        path.ice_tuned = true;
        path.heard_at = now;
        path.last_recheck = now;
        ice.set_max_rto(500ms);
        ice.set_max_retransmits(4);
    }
    auto selected = ice.selected_pair();
    auto responses = ice.nominated_binding_responses();
    // Forgetting the path makes whichever pair is selected next count as new, even the same one.
    if (!selected && path.current_path) {
        path.current_path.reset();
        path.heard(responses, now);
        return;
    }
    if (selected && selected != path.current_path) {
        uint8_t kind = relay_protocol_of(state.network.relays, selected->local);
        // Logged before follow and heard reset heard_at, from which the length of the silence is
        // taken.
        KT_LOG_INFO(kTarget, "ICE: now sending on {} path {} -> {} ({} ms after it went silent)",
                    path_name(kind), selected->local.to_string(), selected->remote.to_string(),
                    whole_ms(now - path.heard_at));
        tag_path_qos(state.network, selected->local, selected->remote);
        path.follow(*selected, kind != kDirectPath, now);
        path.heard(responses, now);
        return;
    }
    // Any difference counts, not only a rise, so a count that starts again from a lower value is
    // still an answer.
    if (responses && (!path.seen_responses || *responses != *path.seen_responses)) {
        path.heard(responses, now);
    }
    if (selected) {
        release_stream_relays(state, now, *selected);
    }
    auto silent_for = now - path.heard_at;
    // The flag limits this to one recheck per silence, until an answer or a new path clears it.
    // With the last answer at 10.0 s, the recheck comes with the first call from 11.2 s on.
    if (silent_for >= kSilence && !path.rechecking) {
        KT_LOG_WARN(kTarget,
                    "ICE: no answer on the current path for {} ms: checking every pair again",
                    whole_ms(silent_for));
        recheck_pairs(state, now);
        path.rechecking = true;
        return;
    }
    // Only the offering side probes, and only while the relayed path still answers. Any recheck
    // restarts the 30 s.
    if (state.offerer && path.on_relay && silent_for < kSilence &&
        now - path.last_recheck >= kRelayProbe) {
        KT_LOG_DEBUG(kTarget, "ICE: on the relay, looking for a direct path again");
        recheck_pairs(state, now);
        // This probe was not caused by silence, so a silence that follows may still start its own
        // recheck.
        path.rechecking = false;
    }
}

} // namespace kt_transport
