/*
 * Creates TURN relays and looks after their lifetime. allocate_udp_relay waits for the server's
 * name to resolve and starts an allocation on a matching local socket; connect_stream_relay does
 * the same over connected streams, but holds back while UDP may still succeed. Both return without
 * waiting and are meant to be called again until nothing is pending. A RelayEntry owns its client
 * and link, and gives the allocation back when it is destroyed or overwritten.
 */
#include "kt_transport/relay_setup.hpp"

#include "kt_core/log.hpp"

#include <algorithm>

namespace kt_transport {

namespace {

constexpr std::string_view kTarget = "kt_transport";

bool is_loopback(const SocketAddr& a) {
    if (a.family() == kt_webrtc::Family::V4) {
        return a.ip.bytes[0] == 127;
    }
    return a.ip == kt_webrtc::IpAddr::parse("::1");
}

} // namespace

RelayEntry::RelayEntry(TurnClient client_, std::unique_ptr<RelayTransport> link_, uint32_t index_)
    : client(std::move(client_)), link(std::move(link_)), index(index_) {
    // Sends what the client has already queued, so that the allocation starts without waiting for
    // another event.
    flush();
}

RelayEntry& RelayEntry::operator=(RelayEntry&& other) noexcept {
    if (this != &other) {
        // The allocation held so far must be released while its own client and link are still in
        // place. Moving the link leaves the other entry's pointer null, so its destructor releases
        // nothing.
        give_back();
        client = std::move(other.client);
        link = std::move(other.link);
        index = other.index;
        candidate_added = other.candidate_added;
        next_flush_at_ = other.next_flush_at_;
    }
    return *this;
}

RelayEntry::~RelayEntry() {
    give_back();
}

void RelayEntry::give_back() {
    // A moved-from entry has no link, and its client no state.
    if (link) {
        // release only prepares output in the client; the flush has to follow while the link still
        // exists.
        client.release();
        flush();
    }
}

void RelayEntry::flush() {
    if (link) {
        // The result is kept as the time of the next flush.
        next_flush_at_ = send_output(client, *link);
    }
}

std::optional<SocketAddr> RelayEntry::local_address() const {
    return link ? link->local_address() : std::nullopt;
}

void allocate_udp_relay(RelaySetup& setup, Instant now) {
    if (!setup.pending_udp_relay) {
        return;
    }
    auto got = setup.pending_udp_relay->resolution.try_recv();
    // Empty means that the answer is still on its way, so the request stays pending. Other errors
    // are final and are reported below.
    if (!got && got.error() == kt_core::RecvError::Empty) {
        return;
    }
    // Taken out and cleared before the outcome is examined, so a failure is logged once and not
    // tried again.
    PendingUdpRelay pending = std::move(*setup.pending_udp_relay);
    setup.pending_udp_relay.reset();
    if (!got || got->empty()) {
        KT_LOG_WARN(kTarget, "TURN allocation failed: cannot resolve {}",
                    pending.config.udp_server);
        return;
    }
    const auto& addresses = *got;
    auto v4 = std::find_if(addresses.begin(), addresses.end(),
                           [](const SocketAddr& a) { return a.family() == kt_webrtc::Family::V4; });
    // The first IPv4 address is preferred; without one the first address of the answer is used.
    // The list is known not to be empty here.
    SocketAddr server = v4 != addresses.end() ? *v4 : addresses.front();
    // The map is ordered by address bytes, then port: the first fit is the smallest.
    auto socket = std::find_if(setup.sockets.begin(), setup.sockets.end(), [&](const auto& entry) {
        return entry.first.family() == server.family() &&
               is_loopback(entry.first) == is_loopback(server);
    });
    if (socket == setup.sockets.end()) {
        KT_LOG_WARN(kTarget, "TURN allocation failed: no local {} address",
                    server.family() == kt_webrtc::Family::V4 ? "IPv4" : "IPv6");
        return;
    }
    auto client = TurnClient::allocate(server, RelayProtocol::Udp, false, pending.config, now);
    setup.relays.emplace_back(std::move(client), udp_relay_transport(socket->second, server),
                              setup.next_relay_index++);
}

void connect_stream_relay(RelaySetup& setup, Instant now) {
    if (!setup.relay_config) {
        return;
    }
    bool udp_ready = false;
    // An unresolved name counts as a chance for UDP, as does a UDP relay that has not failed.
    bool udp_may_come = setup.pending_udp_relay.has_value();
    for (const auto& r : setup.relays) {
        if (r.client.protocol() != RelayProtocol::Udp) {
            continue;
        }
        udp_ready = udp_ready || r.client.relayed_address().has_value();
        udp_may_come = udp_may_come || !r.client.failure().has_value();
    }
    udp_may_come = udp_may_come || udp_ready;

    for (auto it = setup.stream_attempts.begin(); it != setup.stream_attempts.end();) {
        auto name = display(it->protocol);
        // Checked before the attempt's result, so attempts that are still connecting are dropped
        // too.
        if (udp_ready) {
            KT_LOG_DEBUG(kTarget, "TURN over {}: not needed, the UDP relay is ready", name);
            it = setup.stream_attempts.erase(it);
            continue;
        }
        // A connected stream is stored in the attempt, because its result can be received only
        // once and the hold below may span several calls.
        if (!it->stream) {
            auto got = it->result.try_recv();
            if (!got) {
                if (got.error() == kt_core::RecvError::Empty) {
                    ++it;
                } else {
                    // The channel has closed without a result, so this attempt cannot finish.
                    it = setup.stream_attempts.erase(it);
                }
                continue;
            }
            if (!*got) {
                KT_LOG_WARN(kTarget, "TURN over {} unavailable: {}", name, got->error());
                it = setup.stream_attempts.erase(it);
                continue;
            }
            KT_LOG_DEBUG(kTarget, "TURN over {}: connected to {}", name,
                         (*got)->server().to_string());
            it->stream.emplace(std::move(**got));
        }
        // If the UDP relay fails, the hold ends at once; otherwise it lasts until
        // stream_hold_until, after which both kinds may run side by side.
        if (udp_may_come && now < setup.stream_hold_until) {
            ++it; // standing by while the UDP relay may still win
            continue;
        }
        RelayStream stream = std::move(*it->stream);
        // Read before the stream is moved into the transport below.
        SocketAddr server = stream.server();
        auto client = TurnClient::allocate(server, it->protocol, true, *setup.relay_config, now);
        // The index was given to the attempt beforehand, so it does not depend on which connection
        // finishes first.
        setup.relays.emplace_back(std::move(client), stream_relay_transport(std::move(stream)),
                                  it->index);
        it = setup.stream_attempts.erase(it);
    }
}

} // namespace kt_transport
