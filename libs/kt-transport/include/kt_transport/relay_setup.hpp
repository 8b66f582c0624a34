#pragma once
// Turning finished background work (a resolved UDP server, a connected TCP or TLS stream) into
// TURN clients, with the UDP relay preferred. Both operations are polled and never block.

#include "kt_core/channel.hpp"
#include "kt_transport/relay_config.hpp"
#include "kt_transport/stream.hpp"
#include "kt_transport/sys.hpp"
#include "kt_transport/turn.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kt_transport {

// One TURN client and the link to its server. Whoever changes the client sends its output
// through flush(); dropping the entry gives the allocation back.
struct RelayEntry {
    RelayEntry(TurnClient client, std::unique_ptr<RelayTransport> link, uint32_t index);
    RelayEntry(RelayEntry&&) noexcept = default;
    RelayEntry& operator=(RelayEntry&& other) noexcept;
    ~RelayEntry();

    // Hands the messages the client has queued to the link, as many as their pace allows now.
    void flush();
    // When flush() should run again for the messages it left queued.
    Instant next_flush_at() const { return next_flush_at_; }
    std::optional<SocketAddr> local_address() const;

    TurnClient client;
    std::unique_ptr<RelayTransport> link;
    uint32_t index = 0;
    bool candidate_added = false;

private:
    Instant next_flush_at_ = Instant::max();
    void give_back();
};

struct StreamRelayAttempt {
    std::optional<RelayStream> stream; // once connected
    kt_core::Receiver<ConnectorResult> result;
    uint32_t index = 0;
    RelayProtocol protocol = RelayProtocol::Tcp;
};

struct PendingUdpRelay {
    kt_core::Receiver<std::vector<SocketAddr>> resolution;
    RelayConfig config;
};

// The relay part of a transport's network state.
struct RelaySetup {
    // First, so that it goes last: the streams of `relays` and `stream_attempts` are closed by
    // then, and their threads are waited for.
    StreamThreadsOwner stream_threads;
    std::optional<PendingUdpRelay> pending_udp_relay;
    std::optional<RelayConfig> relay_config;
    std::map<SocketAddr, std::shared_ptr<UdpSocket>> sockets;
    std::vector<RelayEntry> relays;
    uint32_t next_relay_index = 0;
    std::vector<StreamRelayAttempt> stream_attempts;
    Instant stream_hold_until{};
};

void allocate_udp_relay(RelaySetup& setup, Instant now);
void connect_stream_relay(RelaySetup& setup, Instant now);

} // namespace kt_transport
