#pragma once
// The network side of one transport: its UDP sockets with their receive threads, the TURN relays,
// the candidates gathered for the ICE agent, and the send path of every outgoing datagram.
// Built by gather_candidates on the creating thread, then owned by the transport thread alone.

#include "kt_core/channel.hpp"
#include "kt_transport/config.hpp"
#include "kt_transport/relay_setup.hpp"
#include "kt_transport/stream.hpp"
#include "kt_transport/stun.hpp"
#include "kt_transport/sys.hpp"
#include "kt_webrtc/candidate.hpp"
#include "kt_webrtc/ice.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kt_webrtc {
class Rtc;
}

namespace kt_transport {

using kt_webrtc::Candidate;
using kt_webrtc::IpAddr;

// One received datagram, moved (never copied) from its receive thread to the consumer.
struct ReceivedDatagram {
    // The receiving socket's address, or for peer data that came through a relay the relayed
    // address.
    SocketAddr local;
    SocketAddr from;
    std::vector<uint8_t> data;
    // When it reached the socket (see Received::at).
    Instant received = kt_core::Clock::now();
};

inline constexpr size_t kReceiveBufferSize = 2048;
inline constexpr size_t kBufferPoolSize = 512;
// Datagrams waiting for the transport thread, each with its 2 KiB buffer: 8 MiB at most, a
// fraction of a second of the fastest stream. A flood beyond it is dropped and counted rather
// than held in memory and ahead of the control messages behind it.
inline constexpr size_t kReceiveQueueDatagrams = 4096;
// STUN messages from unknown sources waiting for the transport thread.
inline constexpr size_t kStrangerQueueDatagrams = 64;
// Non-STUN datagrams received while gathering, kept for the transport loop.
inline constexpr size_t kMaxEarlyDatagrams = 256;

// What the receive threads queue. While gathering every datagram is queued; once the transport
// runs (close_to_strangers), datagrams from admitted sources (the TURN servers and the addresses
// the ICE agent has accepted a check or an answer from) go to the main queue, STUN messages from
// anyone else (which may be a new candidate's ICE checks) to a small queue of their own at a
// bounded rate, and everything else is dropped. The transport thread would drop most of them
// anyway; sorting them on the receive thread keeps a stranger's flood from delaying the peer's
// packets. Shared by the receive threads and the transport thread.
enum class Admission : uint8_t { Peer, Stranger, Refused };

class ReceiveFilter {
public:
    // The admitted sources kept; the oldest goes first. Real sessions use a handful.
    static constexpr size_t kMaxSources = 64;
    // STUN messages from unknown sources: a new candidate sends a few checks a second.
    static constexpr uint32_t kStrangerBurst = 64;
    static constexpr uint32_t kStrangersPerSecond = 200;

    // `at` is the datagram's arrival, for the strangers' rate.
    Admission classify(const SocketAddr& from, std::span<const uint8_t> data, Instant at);
    void close_to_strangers();
    void admit(const SocketAddr& source);

    void count_stranger() { strangers_.fetch_add(1, std::memory_order_relaxed); }
    void count_full() { full_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t dropped_strangers() const { return strangers_.load(std::memory_order_relaxed); }
    uint64_t dropped_full() const { return full_.load(std::memory_order_relaxed); }

private:
    std::mutex m_;
    bool closed_ = false;             // guarded by m_
    std::vector<SocketAddr> sources_; // guarded by m_, oldest first
    double tokens_ = kStrangerBurst;  // guarded by m_
    Instant refilled_{};              // guarded by m_
    std::atomic<uint64_t> strangers_{0};
    std::atomic<uint64_t> full_{0};
};

// A whole STUN message: the two zero bits, the magic cookie, and a length (a multiple of 4) that
// accounts for every byte after the header.
bool is_whole_stun_message(std::span<const uint8_t> data);

// Received buffers go back to the receive threads through this pool, so steady receiving does
// not allocate. Offer without waiting; a full or closed pool drops the buffer.
using BufferPool = kt_core::Sender<std::vector<uint8_t>>;
void return_buffer(const BufferPool& pool, std::vector<uint8_t> buffer);

// One server-reflexive discovery probe; every retransmission repeats its transaction id.
struct StunProbe {
    SocketAddr local;
    std::shared_ptr<UdpSocket> socket;
    TransactionId transaction_id{};
};

// One probe per socket that is not on a loopback address, in the map's order.
std::vector<StunProbe> stun_probes(const std::map<SocketAddr, std::shared_ptr<UdpSocket>>& sockets);

// Relayed address → penalty subtracted from the relayed candidate's local preference, so that a
// UDP relay outranks a TCP one and a TCP one a TLS one. Shared with the ICE agent's
// local-preference function.
struct RelayPenalties {
    std::mutex m;
    std::map<SocketAddr, uint32_t> penalties; // guarded by m
};

inline constexpr uint32_t kRelayPenaltyStep = 4000;

// The ICE local preference of a local candidate, `same_kind` being the number of local
// candidates the agent already holds of the same kind and IP family.
uint32_t local_preference(const Candidate& candidate, uint32_t same_kind,
                          RelayPenalties& penalties);
// The function to install in the ICE agent; it keeps the table alive.
kt_webrtc::LocalPreference make_local_preference(std::shared_ptr<RelayPenalties> penalties);

// Which sockets have been tagged for the path in use; the tagging itself belongs to datagram
// routing. Disabled for good after the first failure.
struct QosTagger {
    std::vector<std::pair<Socket::Native, SocketAddr>> tagged; // (socket, destination)
    bool disabled = false;
};

// The relay fields (pending UDP relay, relay config, sockets, relays, next relay index, stream
// attempts, stream hold) come from RelaySetup, so the relay set-up steps work on it directly.
struct NetworkState : RelaySetup {
    BufferPool buffer_pool;
    // Held here so the stream data channel never disconnects while the state lives.
    kt_core::Sender<RelayStreamData> relay_data_tx;
    kt_core::Receiver<ReceivedDatagram> udp_rx;
    // STUN messages from unknown sources, once the transport runs (see ReceiveFilter).
    kt_core::Receiver<ReceivedDatagram> stranger_rx;
    kt_core::Receiver<RelayStreamData> relay_data_rx;
    std::vector<Candidate> candidates;
    // Local addresses whose candidates the transport withdrew: nothing is sent from them.
    std::vector<SocketAddr> invalidated;
    // Kept from gathering, routed first when the transport loop starts.
    std::vector<ReceivedDatagram> early_datagrams;
    QosTagger qos;
    std::shared_ptr<RelayPenalties> relay_penalties = std::make_shared<RelayPenalties>();
    bool drop_incoming = false;
    std::shared_ptr<ReceiveFilter> receive_filter = std::make_shared<ReceiveFilter>();
};

// One interface address as the operating system lists it.
struct InterfaceAddress {
    std::string adapter;
    IpAddr ip;
};
// Every unicast address of every interface (getifaddrs on Linux).
std::expected<std::vector<InterfaceAddress>, kt_core::OsError> interface_addresses();

// The addresses to bind, in order: usable IPv4 interface addresses, then at most one global IPv6
// address per adapter, then 127.0.0.1 and ::1 as the configuration asks (127.0.0.1 also when
// nothing else is usable). `interfaces` is ignored with loopback_only.
std::vector<IpAddr> select_local_addresses(const TransportConfig& config,
                                           std::span<const InterfaceAddress> interfaces);

// Binds (address, port 0), or the first free port of the range in ascending order; with every
// port taken, the last attempt's error.
std::expected<std::shared_ptr<UdpSocket>, kt_core::OsError>
bind_udp_in_range(const IpAddr& address, std::optional<std::pair<uint16_t, uint16_t>> range);

// Binds the sockets, starts their receive threads, discovers server-reflexive addresses and
// starts the relays, within 400 ms (3 s while a forced relay is still pending). `test_trust`
// replaces the built-in TLS trust anchors for the TLS relay; production passes nothing.
std::expected<NetworkState, TransportError>
gather_candidates(const TransportConfig& config,
                  const std::optional<TestTrust>& test_trust = std::nullopt);

// Sends one datagram from `source` (a socket's or a relay's address); failures are dropped.
void send_datagram(NetworkState& network, const SocketAddr& source, const SocketAddr& destination,
                   std::span<const uint8_t> data, Instant now = kt_core::Clock::now());

inline constexpr uint8_t kDirectPath = 255;
// The RelayProtocol value of the first relay whose relayed address is `address`, or 255.
uint8_t relay_protocol_of(const std::vector<RelayEntry>& relays, const SocketAddr& address);

// The relay numbered `index`, or nothing once it is gone.
RelayEntry* find_relay(std::vector<RelayEntry>& relays, uint32_t index);
// Whether a relay still waits for its allocation (neither allocated nor failed).
bool relay_allocating(const std::vector<RelayEntry>& relays);

// handle_timeout on every relay in order, its output sent; each error is logged and dropped.
void refresh_relays(std::vector<RelayEntry>& relays, Instant now);

// Creates the relayed candidate of relay `index` once. Without `rtc` (during gathering) it joins
// `candidates`; with it, the running ICE agent at once.
void add_relay_candidate(NetworkState& network, uint32_t index, const SocketAddr& relayed,
                         kt_webrtc::Rtc* rtc);

// Peer data that came through a relay, a view into the message it arrived in.
struct RelayedPeerData {
    SocketAddr relayed;
    SocketAddr peer;
    std::span<const uint8_t> data;
};

// One message from `relay`'s TURN server, by its UDP socket or its stream. A new allocation
// becomes the relayed candidate as add_relay_candidate makes it, a failed one is logged; peer data
// is handed back.
std::optional<RelayedPeerData> handle_relay_message(NetworkState& network, RelayEntry& relay,
                                                    std::span<const uint8_t> message, Instant now,
                                                    kt_webrtc::Rtc* rtc);

// The position of the UDP relay whose TURN server sent a datagram from `from` to its socket at
// `local`, or nothing.
std::optional<size_t> match_local_socket(const std::vector<RelayEntry>& relays,
                                         const SocketAddr& local, const SocketAddr& from);

} // namespace kt_transport
