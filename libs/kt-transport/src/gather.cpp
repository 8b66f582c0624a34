#include "kt_core/log.hpp"
#include "kt_core/select.hpp"
#include "kt_core/thread.hpp"
#include "kt_rt/mmcss.hpp"
#include "kt_transport/network.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <set>
#include <system_error>
#include <thread>

namespace kt_transport {

namespace {

using namespace std::chrono_literals;
using kt_core::Duration;
namespace stun = kt_webrtc::stun;

constexpr std::string_view kTarget = "kt_transport";
constexpr Duration kBudget = 400ms;
constexpr Duration kForcedRelayBudget = 3s;
constexpr Duration kStunResend = 100ms;
// Relay set-up steps and relay timers run at least this often while gathering waits.
constexpr Duration kWaitSlice = 20ms;
constexpr Duration kStreamHold = 300ms;
constexpr Duration kReceiveTimeout = 250ms;
constexpr Duration kErrorPause = 5ms;

using Resolution = std::vector<SocketAddr>;

// Name resolution blocks for as long as the resolver takes; it runs beside gathering so that the
// budget holds. A thread that cannot start counts as a resolution without addresses.
kt_core::Receiver<Resolution> start_resolver(std::vector<std::string> servers) {
    auto [tx, rx] = kt_core::Channel<Resolution>::bounded(1);
    try {
        std::thread([tx = std::move(tx), servers = std::move(servers)]() mutable {
            (void)tx.try_send(resolve_servers(servers));
        }).detach();
    } catch (const std::system_error&) {
        // The sender went with the lambda: the receiver reports a disconnection.
    }
    return std::move(rx);
}

void receive_thread_main(kt_core::Sender<ReceivedDatagram> out,
                         kt_core::Sender<ReceivedDatagram> strangers,
                         kt_core::Receiver<std::vector<uint8_t>> pool, SocketAddr local,
                         std::shared_ptr<UdpSocket> socket, bool drop_incoming,
                         std::shared_ptr<ReceiveFilter> filter) {
    // Every datagram of the real-time lane waits here before the transport thread sees it: an
    // ordinary thread on a busy machine waits its turn for hundreds of milliseconds, so it
    // shares the transport thread's class. It only copies datagrams into a channel.
    const auto registration = kt_rt::join_mmcss("Pro Audio", false);
    (void)socket->set_recv_timeout(kReceiveTimeout);
    std::vector<uint8_t> buffer;
    for (;;) {
        if (buffer.capacity() < kReceiveBufferSize) {
            auto pooled = pool.try_recv();
            buffer = pooled ? std::move(*pooled) : std::vector<uint8_t>();
        }
        // Only the size matters: the receive overwrites what it reports.
        buffer.resize(kReceiveBufferSize);
        auto got = socket->recv_from(buffer);
        if (!got) {
            const int code = got.error().code;
            if (code == ECONNREFUSED || code == ECONNRESET) {
                continue; // an ICMP error from an earlier send, not a fault of this socket
            }
            // Whoever else held the socket (the socket map, a relay client) has let go: the
            // transport is over.
            if (socket.use_count() == 1) {
                return;
            }
            // Windows reports the receive time-out as ETIMEDOUT, Linux as EAGAIN.
            if (code != EAGAIN && code != EWOULDBLOCK && code != ETIMEDOUT) {
                std::this_thread::sleep_for(kErrorPause);
            }
            continue;
        }
        if (drop_incoming) {
            continue;
        }
        const Admission admission =
            filter->classify(got->from, std::span(buffer.data(), got->size), got->at);
        if (admission == Admission::Refused) {
            filter->count_stranger();
            continue;
        }
        buffer.resize(got->size);
        auto& queue = admission == Admission::Peer ? out : strangers;
        auto sent = queue.try_send(ReceivedDatagram{local, got->from, std::move(buffer), got->at});
        if (sent) {
            buffer = {};
            continue;
        }
        if (sent.error().kind == kt_core::SendErrorKind::Disconnected) {
            return;
        }
        filter->count_full();
        buffer = std::move(sent.error().value.data); // reused for the next datagram
    }
}

bool is_binding_success(std::span<const uint8_t> d) {
    return stun::looks_like_stun(d) && d[0] == 0x01 && d[1] == 0x01;
}

std::vector<uint8_t> binding_request(const TransactionId& id) {
    stun::Message m;
    m.method = stun::method::kBinding;
    m.cls = stun::Class::Request;
    m.transaction_id = id;
    return stun::encode(m).value_or(std::vector<uint8_t>{});
}

void handle_gathering_relay_message(NetworkState& net, uint32_t index,
                                    std::span<const uint8_t> bytes, Instant now) {
    RelayEntry* relay = find_relay(net.relays, index);
    if (relay == nullptr) {
        return;
    }
    if (bytes.empty()) {
        relay->client.mark_closed();
        return;
    }
    if (auto peer = handle_relay_message(net, *relay, bytes, now, nullptr)) {
        net.early_datagrams.push_back(ReceivedDatagram{
            peer->relayed, peer->peer, std::vector<uint8_t>(peer->data.begin(), peer->data.end())});
    }
}

bool relay_wait(const NetworkState& net) {
    for (const auto& r : net.relays) {
        if (r.client.protocol() == RelayProtocol::Udp && r.client.relayed_address()) {
            return false;
        }
    }
    return net.pending_udp_relay || !net.stream_attempts.empty() || relay_allocating(net.relays);
}

std::string relay_summary(const NetworkState& net) {
    std::vector<std::string> parts;
    for (const auto& r : net.relays) {
        const char* state = r.candidate_added ? "ready" : r.client.failure() ? "failed" : "pending";
        parts.push_back(fmt::format("{} {}", display(r.client.protocol()), state));
    }
    if (net.pending_udp_relay) {
        parts.emplace_back("UDP resolving");
    }
    for (const auto& a : net.stream_attempts) {
        parts.push_back(
            fmt::format("{} {}", display(a.protocol), a.stream ? "standing by" : "connecting"));
    }
    return parts.empty() ? std::string("none") : fmt::format("{}", fmt::join(parts, ", "));
}

struct Prober {
    std::vector<StunProbe> probes;
    std::set<SocketAddr> answered;
    std::set<SocketAddr> used_mapped;
    std::optional<std::vector<SocketAddr>> servers; // nullopt until resolved

    bool has_server_for(const StunProbe& p) const {
        return std::any_of(servers->begin(), servers->end(),
                           [&](const SocketAddr& s) { return s.family() == p.local.family(); });
    }
    bool done() const {
        return servers && std::all_of(probes.begin(), probes.end(), [&](const StunProbe& p) {
                   return answered.contains(p.local) || !has_server_for(p);
               });
    }
    void send_requests() {
        for (const auto& p : probes) {
            if (answered.contains(p.local)) {
                continue;
            }
            const auto request = binding_request(p.transaction_id);
            for (const auto& server : *servers) {
                if (server.family() == p.local.family()) {
                    (void)p.socket->send_to(request, server);
                }
            }
        }
    }
};

enum class DatagramUse : uint8_t { Consumed, Dropped, Kept };

DatagramUse handle_gathering_datagram(NetworkState& net, Prober& prober, ReceivedDatagram& d,
                                      Instant now) {
    if (auto position = match_local_socket(net.relays, d.local, d.from)) {
        handle_gathering_relay_message(net, net.relays[*position].index, d.data, now);
        return DatagramUse::Consumed;
    }
    if (!is_binding_success(d.data)) {
        return DatagramUse::Kept;
    }
    TransactionId id;
    std::copy_n(d.data.begin() + 8, id.size(), id.begin());
    auto probe = std::find_if(prober.probes.begin(), prober.probes.end(), [&](const StunProbe& p) {
        return p.local == d.local && p.transaction_id == id;
    });
    if (probe == prober.probes.end()) {
        return DatagramUse::Dropped;
    }
    auto mapped = parse_stun_response(d.data, id);
    if (!mapped) {
        return DatagramUse::Dropped;
    }
    prober.answered.insert(probe->local);
    if (*mapped != probe->local && prober.used_mapped.insert(*mapped).second) {
        if (auto c = Candidate::server_reflexive(*mapped, probe->local, "udp")) {
            net.candidates.push_back(std::move(*c));
        }
    }
    return DatagramUse::Consumed;
}

// Waits for STUN answers and relay set-up until nothing is outstanding or the budget is spent.
void wait_loop(NetworkState& net, Prober& prober, std::optional<kt_core::Receiver<Resolution>> stun,
               const TransportConfig& config, Instant t0) {
    kt_core::Select sel;
    const auto datagrams = sel.add(net.udp_rx);
    const auto stream_data = sel.add(net.relay_data_rx);
    // Without a resolver the branch is a receiver that never yields.
    bool resolving = stun.has_value();
    const auto resolution = sel.add(stun ? std::move(*stun) : kt_core::Receiver<Resolution>{});
    if (!resolving) {
        prober.servers.emplace();
    }
    Instant next_send = t0;
    for (;;) {
        Instant now = kt_core::Clock::now();
        allocate_udp_relay(net, now);
        connect_stream_relay(net, now);
        const bool waiting_for_relay = relay_wait(net);
        if (prober.done() && !waiting_for_relay) {
            return;
        }
        const Instant deadline =
            t0 + (config.force_relay && waiting_for_relay ? kForcedRelayBudget : kBudget);
        if (now >= deadline) {
            return;
        }
        if (prober.servers && now >= next_send) {
            prober.send_requests();
            next_send = now + kStunResend;
        }
        refresh_relays(net.relays, now);

        Instant until = std::min(now + kWaitSlice, deadline);
        if (prober.servers) {
            until = std::min(until, next_send);
        }
        const auto fired = sel.select_until(until);
        if (!fired) {
            continue;
        }
        if (resolving && *fired == resolution) {
            auto got = sel.take(resolution);
            prober.servers = got ? std::move(*got) : std::vector<SocketAddr>{};
            next_send = now;
            sel.remove(resolution);
            resolving = false;
        } else if (*fired == stream_data) {
            auto got = sel.take(stream_data);
            if (got) {
                handle_gathering_relay_message(net, got->relay, got->bytes, kt_core::Clock::now());
            }
        } else if (*fired == datagrams) {
            auto got = sel.take(datagrams);
            if (!got) {
                return; // no receive thread left
            }
            switch (handle_gathering_datagram(net, prober, *got, kt_core::Clock::now())) {
            case DatagramUse::Consumed:
                return_buffer(net.buffer_pool, std::move(got->data));
                break;
            case DatagramUse::Dropped:
                break;
            case DatagramUse::Kept:
                if (net.early_datagrams.size() < kMaxEarlyDatagrams) {
                    net.early_datagrams.push_back(std::move(*got));
                } else {
                    net.receive_filter->count_full();
                }
                break;
            }
        }
    }
}

void start_stream_connectors(NetworkState& net, const RelayConfig& relay,
                             const std::optional<TestTrust>& test_trust) {
    const std::pair<RelayProtocol, const std::optional<std::string>*> servers[] = {
        {RelayProtocol::Tcp, &relay.tcp_server}, {RelayProtocol::Tls, &relay.tls_server}};
    for (const auto& [protocol, server] : servers) {
        if (!*server) {
            continue;
        }
        const uint32_t index = net.next_relay_index++;
        auto [result_tx, result_rx] = kt_core::Channel<ConnectorResult>::bounded(1);
        const auto& threads = net.stream_threads.get();
        auto thread = threads->spawn(
            fmt::format("kt-turn-{}", display(protocol)),
            [data = net.relay_data_tx, result_tx = std::move(result_tx), server = **server,
             protocol, index, threads, test_trust]() mutable {
                relay_connector_main(std::move(data), std::move(result_tx), std::move(server),
                                     protocol, index, std::move(threads), std::move(test_trust));
            });
        if (!thread) {
            continue;
        }
        net.stream_attempts.push_back(
            StreamRelayAttempt{std::nullopt, std::move(result_rx), index, protocol});
    }
}

} // namespace

std::expected<NetworkState, TransportError>
gather_candidates(const TransportConfig& config, const std::optional<TestTrust>& test_trust) {
    const Instant t0 = kt_core::Clock::now();

    std::optional<kt_core::Receiver<Resolution>> stun_resolution;
    if (!config.stun_servers.empty() && !config.loopback_only) {
        stun_resolution = start_resolver(config.stun_servers);
    }
    std::optional<PendingUdpRelay> pending_udp_relay;
    if (config.relay && !config.relay->udp_server.empty()) {
        pending_udp_relay =
            PendingUdpRelay{start_resolver({config.relay->udp_server}), *config.relay};
    }

    std::vector<InterfaceAddress> interfaces;
    if (!config.loopback_only) {
        auto listed = interface_addresses();
        if (!listed) {
            return std::unexpected(TransportError{transport_error::Io{listed.error()}});
        }
        interfaces = std::move(*listed);
    }

    auto [udp_tx, udp_rx] = kt_core::Channel<ReceivedDatagram>::bounded(kReceiveQueueDatagrams);
    auto [stranger_tx, stranger_rx] =
        kt_core::Channel<ReceivedDatagram>::bounded(kStrangerQueueDatagrams);
    auto receive_filter = std::make_shared<ReceiveFilter>();
    auto [pool_tx, pool_rx] = kt_core::Channel<std::vector<uint8_t>>::bounded(kBufferPoolSize);

    std::vector<kt_webrtc::Candidate> candidates;
    std::map<SocketAddr, std::shared_ptr<UdpSocket>> sockets;
    for (const auto& ip : select_local_addresses(config, interfaces)) {
        auto socket = bind_udp_in_range(ip, config.udp_port_range);
        if (!socket) {
            continue;
        }
        set_socket_buffers((*socket)->fd(), kReceiveBufferBytes, kSendBufferBytes);
        auto local = (*socket)->local_address();
        if (!local) {
            return std::unexpected(TransportError{transport_error::Io{local.error()}});
        }
        if (auto host = Candidate::host(*local, "udp")) {
            candidates.push_back(std::move(*host));
        }
        sockets.emplace(*local, std::move(*socket));
    }
    if (sockets.empty()) {
        return std::unexpected(TransportError{transport_error::NoUsableInterface{}});
    }

    for (const auto& [local, socket] : sockets) {
        auto thread = kt_core::spawn(
            fmt::format("kt-udp-{}", local.to_string()),
            [out = udp_tx, strangers = stranger_tx, pool = pool_rx, local = local, socket = socket,
             drop = config.drop_incoming, filter = receive_filter]() mutable {
                receive_thread_main(std::move(out), std::move(strangers), std::move(pool), local,
                                    std::move(socket), drop, std::move(filter));
            });
        if (thread) {
            thread->detach();
        }
    }
    udp_tx = {};
    stranger_tx = {};

    auto [relay_data_tx, relay_data_rx] = kt_core::Channel<RelayStreamData>::unbounded();
    NetworkState net;
    net.pending_udp_relay = std::move(pending_udp_relay);
    net.relay_config = config.relay;
    net.sockets = std::move(sockets);
    net.stream_hold_until = t0 + kStreamHold;
    net.buffer_pool = std::move(pool_tx);
    net.relay_data_tx = std::move(relay_data_tx);
    net.udp_rx = std::move(udp_rx);
    net.stranger_rx = std::move(stranger_rx);
    net.relay_data_rx = std::move(relay_data_rx);
    net.candidates = std::move(candidates);
    net.drop_incoming = config.drop_incoming;
    net.receive_filter = std::move(receive_filter);

    if (config.relay) {
        start_stream_connectors(net, *config.relay, test_trust);
    }

    {
        Prober prober;
        prober.probes = stun_probes(net.sockets);
        wait_loop(net, prober, std::move(stun_resolution), config, t0);
    }

    if (config.force_relay) {
        const bool have_relay = std::any_of(net.relays.begin(), net.relays.end(),
                                            [](const RelayEntry& r) { return r.candidate_added; });
        if (!have_relay) {
            // The user asked never to show this machine's addresses to a peer: going direct
            // anyway would break that promise without a word, so the attempt ends here.
            KT_LOG_WARN(kTarget, "relay forced but no TURN allocation: connection not attempted");
            return std::unexpected(TransportError{transport_error::NoRelay{}});
        }
        std::erase_if(net.candidates, [](const Candidate& c) {
            return c.kind != kt_webrtc::CandidateKind::Relayed;
        });
    }
    KT_LOG_DEBUG(
        kTarget, "gathered {} candidates in {} ms (relays: {})", net.candidates.size(),
        std::chrono::duration_cast<std::chrono::milliseconds>(kt_core::Clock::now() - t0).count(),
        relay_summary(net));
    return net;
}

} // namespace kt_transport
