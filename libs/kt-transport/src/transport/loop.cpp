/*
 * Runs the transport thread. Each round drains the stack's output, flushes the lanes and works out
 * a deadline, then waits on the datagram, relay, command and wake receivers and serves the one
 * that fired. Datagrams go to a relay's client or to the demultiplexer, and commands are applied
 * in batches by priority. Timeouts are handled after any branch once the deadline has passed, so a
 * busy receiver cannot hold them up. The loop ends when the stack is finished, the state is marked
 * closed, or the UDP or command receiver closes.
 */
#include "kt_core/log.hpp"
#include "kt_core/select.hpp"
#include "kt_transport/wake.hpp"
#include "transport/state.hpp"

#include <algorithm>

namespace kt_transport {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "kt_transport";

void on_received(TransportState& state, ReceivedDatagram d) {
    if (!state.drop_all) {
        if (auto position = match_local_socket(state.network.relays, d.local, d.from)) {
            handle_relay_datagram(state, *position, d.data);
        } else {
            demux_datagram(state, d.local, d.from, d.data, d.received);
        }
    }
    // The buffer returns to the pool whether the datagram was used or dropped, so neither handler
    // may keep a view into it after returning.
    return_buffer(state.network.buffer_pool, std::move(d.data));
}

void on_relay_stream(TransportState& state, RelayStreamData m) {
    auto& relays = state.network.relays;
    RelayEntry* relay = find_relay(relays, m.relay);
    // The relay may have been released while its bytes were still waiting in the channel; they are
    // then dropped.
    if (relay == nullptr) {
        return;
    }
    // An empty message marks the end of the connection. It is handled before the drop_all check,
    // so the client learns of the close even while traffic is being dropped.
    if (m.bytes.empty()) {
        KT_LOG_WARN(kTarget, "TURN over {}: connection to {} closed",
                    display(relay->client.protocol()), relay->client.server().to_string());
        relay->client.mark_closed();
        return;
    }
    if (state.drop_all) {
        return;
    }
    // The handler takes a position, so the pointer from find_relay must point into this same
    // vector.
    handle_relay_datagram(state, static_cast<size_t>(relay - relays.data()), m.bytes);
}

// In priority order, the arrival order kept within each; a stable sort without the buffer that
// std::stable_sort allocates, since there are only three priorities.
void apply_batch(TransportState& state, std::vector<TransportCommand>& batch) {
    handle_rtc_timeout(state);
    size_t applied = 0;
    // Each pass walks the whole batch, so commands already applied are looked at again. A
    // moved-from variant keeps its alternative, and a command must go on giving the same priority
    // or it would be applied twice. A batch of other, audio, real-time is applied as real-time,
    // audio, other.
    for (int priority = 0; priority < 2; ++priority) {
        for (auto& c : batch) {
            if (command_priority(c) == priority) {
                apply_command(state, std::move(c));
                ++applied;
            }
        }
    }
    // With 2 urgent commands in a batch of 5, their packets leave before the other 3 are applied.
    // A batch that is all urgent skips this, since prepare_wait drains the output right
    // afterwards.
    if (applied > 0 && applied < batch.size()) {
        (void)handle_rtc_output(state);
    }
    for (auto& c : batch) {
        if (command_priority(c) >= 2) {
            apply_command(state, std::move(c));
        }
    }
}

void update_gauges(TransportState& state) {
    for (const auto& t : kLanes) {
        auto& gauge = (*state.lanes.buffered_bytes)[t.lane];
        // Nothing was buffered at the last reading and nothing waits, so the stack need not be
        // asked.
        if (gauge.load(std::memory_order_relaxed) == 0 &&
            state.lanes.queues[t.lane].messages.empty()) {
            continue;
        }
        uint64_t amount = 0;
        // The stack is asked about the channel only once the association stands. Otherwise the
        // amount stays 0, which also clears what a closed channel left in the gauge.
        if (auto ch = state.lanes.channels[t.lane];
            ch && state.rtc.association_established() && state.rtc.channel(*ch).open()) {
            amount = state.rtc.channel(*ch).buffered_amount();
        }
        gauge.store(amount, std::memory_order_relaxed);
    }
}

// The command branch: the first command and whatever else is already waiting, up to a batch.
void on_commands(TransportState& state, TransportCommand first,
                 const kt_core::Receiver<TransportCommand>& commands) {
    // Kept in the state: a batch per command round must not cost an allocation.
    auto& batch = state.command_batch;
    batch.clear();
    batch.reserve(kCommandBatch);
    batch.push_back(std::move(first));
    // The limit keeps a steady stream of commands from holding back the other receivers and the
    // deadline.
    while (batch.size() < kCommandBatch) {
        auto next = commands.try_recv();
        if (!next) {
            break;
        }
        batch.push_back(std::move(*next));
    }
    apply_batch(state, batch);
    // Destroys the moved-from commands now but keeps the capacity for the next round.
    batch.clear();
}

// Before each wait: the stack's output, the lanes flushed and their gauges set. Returns the
// instant to wake at, or nothing when the transport must end.
std::optional<Instant> prepare_wait(TransportState& state, std::optional<WakeHandle>& wake) {
    auto t = handle_rtc_output(state);
    if (!t || state.closed) {
        return std::nullopt;
    }
    for (const auto& lane : kLanes) {
        if (!state.lanes.queues[lane.lane].messages.empty()) {
            flush_channel(state, lane.lane);
        }
    }
    update_gauges(state);

    auto now = kt_core::Clock::now();
    Instant deadline = *t;
    const auto& net = state.network;
    // These caps make the loop look again at work that the stack's own timeout does not cover. If
    // the stack asks for 500 ms, a pending stream attempt cuts the wait to 20 ms and a connected
    // path to 100 ms; the latter is what lets watch_path run often enough to notice a silent path.
    if (!net.stream_attempts.empty()) {
        deadline = std::min(deadline, now + 20ms);
    } else if (relay_allocating(net.relays) || state.path.connected || net.pending_udp_relay) {
        deadline = std::min(deadline, now + 100ms);
    }
    for (const auto& relay : net.relays) {
        // A relay client that still holds output pulls the deadline forward to its next flush.
        if (relay.client.queued_output() > 0) {
            deadline = std::min(deadline, relay.next_flush_at());
        }
    }
    // Armed last, since each step above may have moved the deadline forward.
    if (wake) {
        wake->arm(now, deadline);
    }
    return deadline;
}

// Once the deadline has passed, whichever branch woke the loop.
void on_deadline(TransportState& state) {
    handle_rtc_timeout(state);
    if (state.path.connected) {
        watch_path(state, kt_core::Clock::now());
    }
}

std::optional<WakeHandle> start_wake() {
    auto wake = WakeHandle::start(kt_core::Clock::now());
    // A failed start throws out of transport_loop, so a returned optional always holds a handle.
    if (!wake) {
        throw std::runtime_error(fmt::format("wake event: {}", wake.error().display()));
    }
    return std::move(*wake);
}

// The TURN servers' datagrams (ChannelData among them) are not STUN-shaped; their sources are
// admitted as relays appear (admitting a known source again changes nothing).
void admit_relay_servers(TransportState& state) {
    for (const auto& relay : state.network.relays) {
        state.network.receive_filter->admit(relay.client.server());
    }
}

void log_receive_drops(const ReceiveFilter& filter) {
    if (filter.dropped_full() > 0 || filter.dropped_strangers() > 0) {
        KT_LOG_INFO(kTarget,
                    "receive: {} datagrams dropped with the queue full, {} from unknown sources",
                    filter.dropped_full(), filter.dropped_strangers());
    }
}

} // namespace

void transport_loop(TransportState& state, const kt_core::Receiver<TransportCommand>& commands) {
    auto udp_rx = state.network.udp_rx;
    auto stranger_rx = state.network.stranger_rx;
    auto relay_rx = state.network.relay_data_rx;
    // The known servers are admitted before the filter closes, or their datagrams would count as
    // coming from strangers.
    admit_relay_servers(state);
    state.network.receive_filter->close_to_strangers();
    auto wake = start_wake();
    // Datagrams that arrived before the loop started are handled first, in order. The exchange
    // empties the stored list beforehand, so handling one cannot disturb the iteration.
    for (auto& d : std::exchange(state.network.early_datagrams, {})) {
        on_received(state, std::move(d));
    }

    kt_core::Select sel;
    const auto udp_branch = sel.add(udp_rx);
    const auto stranger_branch = sel.add(stranger_rx);
    const auto relay_branch = sel.add(relay_rx);
    const auto command_branch = sel.add(commands);
    const auto wake_branch = sel.add(wake ? wake->receiver() : kt_core::never<Wake>());

    while (auto deadline = prepare_wait(state, wake)) {
        admit_relay_servers(state);
        // A deadline already past becomes a wait of no length. When nothing fires, only the
        // deadline check at the end of the round runs.
        auto fired = sel.select_until(std::max(*deadline, kt_core::Clock::now()));
        if (fired && *fired == udp_branch.index) {
            auto d = sel.take(udp_branch);
            // Without the UDP receiver the transport cannot go on, unlike the stranger, relay and
            // wake receivers, whose closing only removes their branch.
            if (!d) {
                break;
            }
            on_received(state, std::move(*d));
        } else if (fired && *fired == stranger_branch.index) {
            if (auto d = sel.take(stranger_branch)) {
                on_received(state, std::move(*d));
            } else {
                // A closed receiver left in the set would be selected over and over.
                sel.remove(stranger_branch);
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
                break;
            }
            on_commands(state, std::move(*first), commands);
        } else if (fired && *fired == wake_branch.index) {
            if (!sel.take(wake_branch)) {
                sel.remove(wake_branch);
            }
        }
        if (kt_core::Clock::now() >= *deadline) {
            on_deadline(state);
        }
    }

    // Closing can produce last packets, so the output is drained once more before the owner is
    // told that the transport has closed.
    state.rtc.close();
    (void)handle_rtc_output(state);
    log_receive_drops(*state.network.receive_filter);
    state.emit(event::Closed{});
    wake.reset();
}

} // namespace kt_transport
