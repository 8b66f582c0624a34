/*
 * Decides which local addresses and ports to use, how ICE candidates are ranked, and which path a
 * datagram takes. Outgoing data is matched by source address, first to a relay and then to a
 * direct socket. Messages from a TURN server go through the relay's client, which may yield peer
 * data or a finished allocation that becomes a candidate. Calls that can make a relay client
 * produce output are followed by a flush, which hands that output to the relay's link. The penalty
 * table is shared with the ranking callback and guarded by its own mutex.
 */
#include "kt_transport/network.hpp"

#include "kt_core/log.hpp"
#include "kt_webrtc/rtc.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

namespace kt_transport {

namespace {

constexpr std::string_view kTarget = "kt_transport";

bool is_v4(const IpAddr& ip) {
    return ip.family == kt_webrtc::Family::V4;
}

// 2000::/3 minus the 6to4 (2002::/16), Teredo (2001::/32) and documentation (2001:db8::/32)
// ranges: none of them reaches a peer directly.
bool usable_global_v6(const IpAddr& ip) {
    // The mask keeps the top three bits, so first bytes 0x20 to 0x3F pass. A link-local fe80::
    // gives 0xE0 and a unique local fd00:: gives 0xE0 as well, so both fail.
    const auto& b = ip.bytes;
    if ((b[0] & 0xE0) != 0x20) {
        return false;
    }
    if (b[0] == 0x20 && b[1] == 0x02) {
        return false;
    }
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) {
        return false;
    }
    return !(b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8);
}

// The starting ranks lie 16384 apart, so the small deductions for count and family in
// local_preference do not move a candidate into the range of another kind.
uint32_t kind_base(kt_webrtc::CandidateKind kind) {
    switch (kind) {
    case kt_webrtc::CandidateKind::Host:
        return 65535;
    case kt_webrtc::CandidateKind::PeerReflexive:
        return 49151;
    case kt_webrtc::CandidateKind::ServerReflexive:
        return 32767;
    case kt_webrtc::CandidateKind::Relayed:
        return 16383;
    }
    return 16383;
}

} // namespace

// The index is the entry's own number, not its position in the vector. The pointer returned stays
// valid only until the vector grows or is reordered.
RelayEntry* find_relay(std::vector<RelayEntry>& relays, uint32_t index) {
    auto it = std::find_if(relays.begin(), relays.end(),
                           [&](const RelayEntry& r) { return r.index == index; });
    return it == relays.end() ? nullptr : &*it;
}

// True while at least one relay has neither an address nor a failure, that is, while its outcome
// is still open. An empty list gives false.
bool relay_allocating(const std::vector<RelayEntry>& relays) {
    return std::any_of(relays.begin(), relays.end(), [](const RelayEntry& r) {
        return !r.client.relayed_address() && !r.client.failure();
    });
}

// The result is ignored because the buffer is owned here: one that the pool does not take is
// simply freed.
void return_buffer(const BufferPool& pool, std::vector<uint8_t> buffer) {
    (void)pool.try_send(std::move(buffer));
}

// Each probe gets its own transaction id, so that an answer can be matched to the socket it was
// sent from. Loopback is left out because a STUN server cannot be reached from it.
std::vector<StunProbe>
stun_probes(const std::map<SocketAddr, std::shared_ptr<UdpSocket>>& sockets) {
    std::vector<StunProbe> probes;
    for (const auto& [local, socket] : sockets) {
        if (local.ip.is_loopback()) {
            continue;
        }
        probes.push_back(StunProbe{local, socket, new_transaction_id()});
    }
    return probes;
}

uint32_t local_preference(const Candidate& candidate, uint32_t same_kind,
                          RelayPenalties& penalties) {
    const bool relayed = candidate.kind == kt_webrtc::CandidateKind::Relayed;
    int64_t preference = kind_base(candidate.kind);
    // Steps of two leave a gap for the family bit. The first IPv6 host candidate gets 65535, the
    // first IPv4 one 65534, the second IPv6 one 65533 and the second IPv4 one 65532, so the
    // families alternate with IPv6 ahead.
    preference -= 2 * static_cast<int64_t>(same_kind);
    preference -= is_v4(candidate.addr.ip) ? 1 : 0;
    // A relay reached over the other family adds a translation the path could do without.
    if (relayed && candidate.related && candidate.related->family() != candidate.addr.family()) {
        preference -= 1000;
    }
    // Clamped before the penalty and before the cast, since a negative value would turn into a
    // huge unsigned one.
    preference = std::max<int64_t>(preference, 0);
    if (relayed) {
        // add_relay_candidate writes this map under the same lock.
        std::lock_guard lock(penalties.m);
        if (auto it = penalties.penalties.find(candidate.addr); it != penalties.penalties.end()) {
            // The floor of 1 keeps a heavily penalised relay usable, though last. A first IPv4
            // relay reached over IPv4 starts at 16382; a penalty of 20000 would leave it at 1.
            preference = std::max<int64_t>(preference - it->second, 1);
        }
    }
    return static_cast<uint32_t>(preference);
}

kt_webrtc::LocalPreference make_local_preference(std::shared_ptr<RelayPenalties> penalties) {
    // The callback shares ownership of the table, so it can outlive the caller and still sees
    // penalties that are added later.
    return [penalties = std::move(penalties)](const Candidate& candidate, uint32_t same_kind) {
        return local_preference(candidate, same_kind, *penalties);
    };
}

// The order of the result is IPv4 addresses, then global IPv6 ones, then loopback. With
// loopback_only the interfaces are not looked at.
std::vector<IpAddr> select_local_addresses(const TransportConfig& config,
                                           std::span<const InterfaceAddress> interfaces) {
    std::vector<IpAddr> out;
    if (!config.loopback_only) {
        for (const auto& i : interfaces) {
            if (!is_v4(i.ip) || i.ip.is_loopback() || i.ip.is_link_local()) {
                continue;
            }
            out.push_back(i.ip);
        }
        if (config.ipv6) {
            // One IPv6 socket per adapter: further global addresses (privacy addresses) reach
            // the same peers through the same link.
            std::set<std::string> adapters;
            for (const auto& i : interfaces) {
                // The insert must come last: it marks the adapter as used, and an unusable address
                // tested first would otherwise block a usable one on the same adapter.
                if (is_v4(i.ip) || !usable_global_v6(i.ip) || !adapters.insert(i.adapter).second) {
                    continue;
                }
                out.push_back(i.ip);
            }
        }
    }
    // With no usable interface address, IPv4 loopback is added even if it was not asked for, so
    // the result is never empty.
    if (config.loopback || config.loopback_only || out.empty()) {
        out.push_back(IpAddr::v4(127, 0, 0, 1));
    }
    if (config.loopback_ipv6) {
        out.push_back(*IpAddr::parse("::1"));
    }
    return out;
}

std::expected<std::shared_ptr<UdpSocket>, kt_core::OsError>
bind_udp_in_range(const IpAddr& address, std::optional<std::pair<uint16_t, uint16_t>> range) {
    if (!range) {
        // Port 0 lets the system pick a free port.
        return UdpSocket::bind(SocketAddr{address, 0, 0, 0});
    }
    // The two ends may be given in either order, and both are part of the range.
    const uint16_t first = std::min(range->first, range->second);
    const uint16_t last = std::max(range->first, range->second);
    // This starting error is always replaced, because first <= last makes the loop run at least
    // once. If no port can be bound, the caller gets the error of the last one tried.
    std::expected<std::shared_ptr<UdpSocket>, kt_core::OsError> result =
        std::unexpected(kt_core::OsError{0});
    // The counter is wider than a port on purpose: with last at 65535, a uint16_t would wrap to 0
    // and the loop would not end.
    for (uint32_t port = first; port <= last; ++port) {
        result = UdpSocket::bind(SocketAddr{address, static_cast<uint16_t>(port), 0, 0});
        if (result) {
            return result;
        }
    }
    return result;
}

void send_datagram(NetworkState& network, const SocketAddr& source, const SocketAddr& destination,
                   std::span<const uint8_t> data, Instant now) {
    for (auto& relay : network.relays) {
        // A relay that is still allocating has no relayed address and so cannot match.
        if (relay.client.relayed_address() != source) {
            continue;
        }
        // While drop_incoming is set, traffic over UDP relays and direct sockets is discarded, but
        // relays over the other protocols keep sending.
        if (network.drop_incoming && relay.client.protocol() == RelayProtocol::Udp) {
            return;
        }
        relay.client.send_to_peer(destination, data, now);
        relay.flush();
        return;
    }
    if (network.drop_incoming) {
        return;
    }
    // Relays are handled above, so this list stops direct sends only. It must be checked before
    // the fallback below, which would otherwise send the data from another socket.
    if (std::find(network.invalidated.begin(), network.invalidated.end(), source) !=
        network.invalidated.end()) {
        return;
    }
    const UdpSocket* socket = nullptr;
    if (auto it = network.sockets.find(source); it != network.sockets.end()) {
        socket = it->second.get();
    } else {
        // No socket is bound to exactly this source, so the first one of the same family in map
        // order is used. With none of that family the datagram is dropped.
        auto same_family =
            std::find_if(network.sockets.begin(), network.sockets.end(), [&](const auto& entry) {
                return entry.first.family() == source.family();
            });
        if (same_family != network.sockets.end()) {
            socket = same_family->second.get();
        }
    }
    if (socket != nullptr) {
        (void)socket->send_to(data, destination);
    }
}

// Unlike send_datagram, this does not look at the sockets: an address that belongs to no relay
// counts as direct.
uint8_t relay_protocol_of(const std::vector<RelayEntry>& relays, const SocketAddr& address) {
    for (const auto& relay : relays) {
        if (relay.client.relayed_address() == address) {
            return static_cast<uint8_t>(relay.client.protocol());
        }
    }
    return kDirectPath;
}

void refresh_relays(std::vector<RelayEntry>& relays, Instant now) {
    for (auto& relay : relays) {
        // Flushed before the error is looked at, so output from the time-out is sent in either
        // case.
        auto error = relay.client.handle_timeout(now);
        relay.flush();
        if (error) {
            KT_LOG_WARN(kTarget, "TURN allocation over {} failed: {}",
                        display(relay.client.protocol()), error->display());
        }
    }
}

void add_relay_candidate(NetworkState& network, uint32_t index, const SocketAddr& relayed,
                         kt_webrtc::Rtc* rtc) {
    RelayEntry* relay = find_relay(network.relays, index);
    // Makes repeated calls for the same relay harmless. The flag is set only once a candidate
    // exists, so a call that returns early below can be repeated later.
    if (relay == nullptr || relay->candidate_added) {
        return;
    }
    auto local = relay->local_address();
    if (!local) {
        return;
    }
    auto candidate = Candidate::relayed(relayed, *local, "udp");
    if (!candidate) {
        return;
    }
    relay->candidate_added = true;
    const auto protocol = relay->client.protocol();
    {
        // Stored before the candidate is handed on, so that the penalty is already in place when
        // local_preference looks up the relayed address. The lock ends with this block and is not
        // held during the call into rtc.
        std::lock_guard lock(network.relay_penalties->m);
        network.relay_penalties->penalties[relayed] =
            static_cast<uint32_t>(protocol) * kRelayPenaltyStep;
    }
    // Without an rtc the candidate is collected in the network state; with one it goes straight to
    // the running session.
    if (rtc == nullptr) {
        network.candidates.push_back(std::move(*candidate));
        return;
    }
    KT_LOG_INFO(kTarget, "TURN relay over {} ready after gathering: added to ICE",
                display(protocol));
    (void)rtc->sdp().add_local_candidate(std::move(*candidate));
}

std::optional<RelayedPeerData> handle_relay_message(NetworkState& network, RelayEntry& relay,
                                                    std::span<const uint8_t> message, Instant now,
                                                    kt_webrtc::Rtc* rtc) {
    auto outcome = relay.client.handle_input(now, message);
    relay.flush();
    if (auto* peer = std::get_if<turn::PeerData>(&outcome)) {
        // Data from a peer is passed on only while the relay has an address, as that address
        // stands for the local end of the path. Otherwise the data is dropped.
        if (auto relayed = relay.client.relayed_address()) {
            return RelayedPeerData{*relayed, peer->peer, peer->data};
        }
    } else if (auto* allocated = std::get_if<turn::Allocated>(&outcome)) {
        add_relay_candidate(network, relay.index, allocated->relayed, rtc);
    } else if (auto* failed = std::get_if<turn::Failed>(&outcome)) {
        KT_LOG_WARN(kTarget, "TURN allocation over {} failed: {}", display(relay.client.protocol()),
                    failed->text);
    }
    return std::nullopt;
}

// Returns a position in the vector, not the relay's own index, so it must be used before the
// vector changes. Both ends have to match: the sender must be the relay's server, and the datagram
// must have arrived on the socket that the relay uses.
std::optional<size_t> match_local_socket(const std::vector<RelayEntry>& relays,
                                         const SocketAddr& local, const SocketAddr& from) {
    for (size_t i = 0; i < relays.size(); ++i) {
        const auto& client = relays[i].client;
        if (client.protocol() != RelayProtocol::Udp || client.server() != from) {
            continue;
        }
        if (relays[i].local_address() == local) {
            return i;
        }
    }
    return std::nullopt;
}

} // namespace kt_transport
