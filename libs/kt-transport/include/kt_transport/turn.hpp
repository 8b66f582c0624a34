#pragma once
// TURN client (RFC 8656, long-term credentials): one allocation on one server, without I/O. The
// owner hands it every message from the server (handle_input) and the passing of time
// (handle_timeout), and sends what poll_output() gives over its own link to the server. Its
// calls lock the client's state, so readers on other threads see it whole; it allocates.

#include "kt_core/channel.hpp"
#include "kt_core/os_error.hpp"
#include "kt_transport/relay_config.hpp"
#include "kt_transport/stun.hpp"
#include "kt_transport/sys.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kt_transport {

class RelayStream;
using kt_core::Instant;

// How an owner reaches a client's server. UDP sockets are shared with their receive thread.
class RelayTransport {
public:
    virtual ~RelayTransport() = default;
    // One complete message; failures are not reported (they show as retransmissions).
    virtual void send(std::span<const uint8_t> message) = 0;
    virtual std::optional<SocketAddr> local_address() const = 0;
};

std::unique_ptr<RelayTransport> udp_relay_transport(std::shared_ptr<UdpSocket> socket,
                                                    SocketAddr server);
std::unique_ptr<RelayTransport> stream_relay_transport(RelayStream stream);

struct TurnError {
    enum class Kind : uint8_t { Io, Resolve, NoAnswer, Refused, Malformed };
    Kind kind = Kind::NoAnswer;
    OsError os{0};      // Io
    std::string reason; // Refused
    uint16_t code = 0;  // Refused

    explicit TurnError(Kind k) : kind(k) {}
    static TurnError refused(uint16_t code, std::string reason) {
        TurnError e(Kind::Refused);
        e.code = code;
        e.reason = std::move(reason);
        return e;
    }
    std::string display() const;
};

namespace turn {
struct PeerData {
    SocketAddr peer;
    std::span<const uint8_t> data; // a view into the message handed in
};
struct Allocated {
    SocketAddr relayed;
};
struct Failed {
    std::string text;
};
struct Nothing {};
// One complete message for the server.
struct Transmit {
    std::vector<uint8_t> bytes;
};
// Nothing more to send: the instant the client next wants handle_timeout.
struct Timeout {
    Instant at;
};
} // namespace turn

// What one message from the server meant.
using TurnOutcome = std::variant<turn::PeerData, turn::Allocated, turn::Failed, turn::Nothing>;
using TurnOutput = std::variant<turn::Transmit, turn::Timeout>;

struct TurnRequest {
    enum class Kind : uint8_t { Allocate, Refresh, ChannelBind };
    Kind kind = Kind::Allocate;
    uint32_t lifetime = 0; // Refresh
    uint16_t channel = 0;  // ChannelBind
    SocketAddr peer;       // ChannelBind
};

struct TurnAuth {
    std::string username;
    std::string realm;
    std::string nonce;
    std::array<uint8_t, 16> key{};
};

std::array<uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                      std::string_view password);

std::vector<uint8_t> build_turn_request(const TurnRequest& request,
                                        const TransactionId& transaction_id, const TurnAuth* auth);

class TurnClient {
public:
    // Builds the client with its first Allocate queued. Over a stream (TCP, TLS) ChannelData is
    // padded to four bytes and nothing is retransmitted.
    static TurnClient allocate(SocketAddr server, RelayProtocol protocol, bool stream,
                               const RelayConfig& relay, Instant now);

    TurnClient(TurnClient&&) noexcept;
    TurnClient& operator=(TurnClient&&) noexcept;
    // Sends nothing: an owner that wants the allocation gone calls release() and sends the
    // output first.
    ~TurnClient();

    // Interprets one message from the client's own server (a datagram from the server address,
    // or a frame read from the client's stream).
    TurnOutcome handle_input(Instant now, std::span<const uint8_t> message);
    // Retransmissions and give-ups, the allocation refresh and channel re-binding. NoAnswer
    // when an Allocate has just been given up.
    std::optional<TurnError> handle_timeout(Instant now);
    // The next message for the server, or the instant to be woken at once there is none or,
    // over UDP, once the messages queued must wait for their pace.
    TurnOutput poll_output(Instant now);
    // Messages waiting for poll_output.
    size_t queued_output() const;
    // Data-channel records dropped because too many already waited for their pace (UDP only).
    uint64_t dropped_output() const;

    void send_to_peer(const SocketAddr& peer, std::span<const uint8_t> data, Instant now);
    std::optional<SocketAddr> relayed_address() const;
    std::optional<std::string> failure() const;
    void mark_closed();
    // Queues a zero-lifetime Refresh when there is an allocation to give back.
    void release();

    RelayProtocol protocol() const;
    const SocketAddr& server() const;

    struct State;

private:
    explicit TurnClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Hands the queued messages their pace allows at `now` to `link`; returns the instant the client
// next wants handle_timeout or, with messages left, send_output again.
Instant send_output(TurnClient& client, RelayTransport& link, Instant now);
// The same on the monotonic clock.
Instant send_output(TurnClient& client, RelayTransport& link);

// The network check's TURN test over its own UDP socket. The caller gives the allocation back
// (release, then send_output over the same socket).
std::expected<TurnClient, TurnError> probe_turn(std::shared_ptr<UdpSocket> socket,
                                                const RelayConfig& relay);

// Forgets every cached realm and nonce. Test-only.
void clear_nonce_cache_for_tests();

} // namespace kt_transport
