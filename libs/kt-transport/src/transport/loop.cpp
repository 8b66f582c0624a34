#include "kt_core/log.hpp"
#include "kt_core/select.hpp"
#include "kt_transport/wake.hpp"
#include "transport/state.hpp"

#include <algorithm>

namespace kt_transport {

namespace {

using namespace std::chrono_literals;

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
    if (!any || !state.first_connected_at ||
        now - *state.first_connected_at < kStreamRelayRelease) {
        return;
    }
    uint8_t kind = relay_protocol_of(net.relays, selected.local);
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
        if (auto relayed = r.client.relayed_address()) {
            net.invalidated.push_back(*relayed);
        }
        r.client.release();
        removed = true;
    }
    net.relays = std::move(kept);
    if (removed) {
        KT_LOG_DEBUG(kTarget, "TURN: unused TCP/TLS relays released");
    }
}

void recheck_pairs(TransportState& state, Instant now) {
    state.rtc.ice().reform_pairs();
    state.last_recheck = now;
    state.seen_responses.reset();
}

void on_received(TransportState& state, ReceivedDatagram d) {
    if (!state.drop_all) {
        if (auto position = match_local_socket(state.network.relays, d.local, d.from)) {
            handle_relay_datagram(state, *position, d.data);
        } else {
            demux_datagram(state, d.local, d.from, d.data);
        }
    }
    return_buffer(state.network.buffer_pool, std::move(d.data));
}

void on_relay_stream(TransportState& state, RelayStreamData m) {
    auto& relays = state.network.relays;
    RelayEntry* relay = find_relay(relays, m.relay);
    if (relay == nullptr) {
        return;
    }
    if (m.bytes.empty()) {
        KT_LOG_WARN(kTarget, "TURN over {}: connection to {} closed",
                    display(relay->client.protocol()), relay->client.server().to_string());
        relay->client.mark_closed();
        return;
    }
    if (state.drop_all) {
        return;
    }
    handle_relay_datagram(state, static_cast<size_t>(relay - relays.data()), m.bytes);
}

void apply_batch(TransportState& state, std::vector<TransportCommand> batch) {
    handle_rtc_timeout(state);
    std::stable_sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) {
        return command_priority(a) < command_priority(b);
    });
    size_t i = 0;
    while (i < batch.size() && command_priority(batch[i]) < 2) {
        apply_command(state, std::move(batch[i++]));
    }
    if (i > 0 && i < batch.size()) {
        (void)handle_rtc_output(state);
    }
    for (; i < batch.size(); ++i) {
        apply_command(state, std::move(batch[i]));
    }
}

void update_gauges(TransportState& state) {
    for (const auto& t : kLanes) {
        auto& gauge = (*state.lanes.buffered_bytes)[t.lane];
        if (gauge.load(std::memory_order_relaxed) == 0 &&
            state.lanes.queues[t.lane].messages.empty()) {
            continue;
        }
        uint64_t amount = 0;
        if (auto ch = state.lanes.channels[t.lane];
            ch && state.rtc.association_established() && state.rtc.channel_open(*ch)) {
            amount = state.rtc.buffered_amount(*ch);
        }
        gauge.store(amount, std::memory_order_relaxed);
    }
}

} // namespace

void watch_path(TransportState& state, Instant now) {
    auto& ice = state.rtc.ice();
    if (!state.ice_tuned) {
        state.ice_tuned = true;
        state.path_heard_at = now;
        state.last_recheck = now;
        ice.set_max_rto(500ms);
        ice.set_max_retransmits(4);
    }
    auto selected = ice.selected_pair();
    auto responses = ice.nominated_binding_responses();
    if (!selected && state.current_path) {
        state.current_path.reset();
        state.seen_responses = responses;
        state.path_heard_at = now;
        state.rechecking = false;
        return;
    }
    if (selected && selected != state.current_path) {
        uint8_t kind = relay_protocol_of(state.network.relays, selected->local);
        KT_LOG_INFO(kTarget, "ICE: now sending on {} path {} -> {} ({} ms after it went silent)",
                    path_name(kind), selected->local.to_string(), selected->remote.to_string(),
                    whole_ms(now - state.path_heard_at));
        state.on_relay = kind != kDirectPath;
        tag_path_qos(state.network, selected->local, selected->remote);
        state.current_path = selected;
        state.seen_responses = responses;
        state.path_heard_at = now;
        state.rechecking = false;
        return;
    }
    if (responses && (!state.seen_responses || *responses != *state.seen_responses)) {
        state.seen_responses = responses;
        state.path_heard_at = now;
        state.rechecking = false;
    }
    if (selected) {
        release_stream_relays(state, now, *selected);
    }
    auto silent_for = now - state.path_heard_at;
    if (silent_for >= kSilence && !state.rechecking) {
        KT_LOG_WARN(kTarget,
                    "ICE: no answer on the current path for {} ms: checking every pair again",
                    whole_ms(silent_for));
        recheck_pairs(state, now);
        state.rechecking = true;
        return;
    }
    if (state.offerer && state.on_relay && silent_for < kSilence &&
        now - state.last_recheck >= kRelayProbe) {
        KT_LOG_DEBUG(kTarget, "ICE: on the relay, looking for a direct path again");
        recheck_pairs(state, now);
        state.rechecking = false;
    }
}

void transport_loop(TransportState& state, const kt_core::Receiver<TransportCommand>& commands) {
    auto udp_rx = state.network.udp_rx;
    auto relay_rx = state.network.relay_data_rx;
    auto start = kt_core::Clock::now();
    std::optional<WakeHandle> wake;
    if (auto w = WakeHandle::start(start); !w) {
        throw std::runtime_error(fmt::format("wake event: {}", w.error().display()));
    } else {
        wake = std::move(*w);
    }

    for (auto& d : std::exchange(state.network.early_datagrams, {})) {
        on_received(state, std::move(d));
    }

    kt_core::Select sel;
    const auto udp_branch = sel.add(udp_rx);
    const auto relay_branch = sel.add(relay_rx);
    const auto command_branch = sel.add(commands);
    const auto wake_branch = sel.add(wake ? wake->receiver() : kt_core::never<Wake>());

    for (;;) {
        auto t = handle_rtc_output(state);
        if (!t || state.closed) {
            break;
        }
        for (const auto& t : kLanes) {
            if (!state.lanes.queues[t.lane].messages.empty()) {
                flush_channel(state, t.lane);
            }
        }
        update_gauges(state);

        auto now = kt_core::Clock::now();
        Instant deadline = *t;
        const auto& net = state.network;
        if (!net.stream_attempts.empty()) {
            deadline = std::min(deadline, now + 20ms);
        } else if (relay_allocating(net.relays) || state.connected || net.pending_udp_relay) {
            deadline = std::min(deadline, now + 100ms);
        }
        if (wake) {
            wake->arm(now, deadline);
        }

        auto fired = sel.select_until(std::max(deadline, now));
        bool ended = false;
        if (fired && *fired == udp_branch.index) {
            auto d = sel.take(udp_branch);
            if (!d) {
                ended = true;
            } else {
                on_received(state, std::move(*d));
            }
        } else if (fired && *fired == relay_branch.index) {
            if (auto m = sel.take(relay_branch)) {
                on_relay_stream(state, std::move(*m));
            } else {
                sel.remove(relay_branch);
            }
        } else if (fired && *fired == command_branch.index) {
            auto first = sel.take(command_branch);
            if (!first) {
                ended = true;
            } else {
                std::vector<TransportCommand> batch;
                batch.push_back(std::move(*first));
                while (batch.size() < kCommandBatch) {
                    auto next = commands.try_recv();
                    if (!next) {
                        break;
                    }
                    batch.push_back(std::move(*next));
                }
                apply_batch(state, std::move(batch));
            }
        } else if (fired && *fired == wake_branch.index) {
            if (!sel.take(wake_branch)) {
                sel.remove(wake_branch);
            }
        }
        if (ended) {
            break;
        }
        now = kt_core::Clock::now();
        if (now < deadline) {
            continue;
        }
        handle_rtc_timeout(state);
        if (state.connected) {
            watch_path(state, kt_core::Clock::now());
        }
    }

    state.rtc.close();
    (void)handle_rtc_output(state);
    state.emit(event::Closed{});
    wake.reset();
}

} // namespace kt_transport
