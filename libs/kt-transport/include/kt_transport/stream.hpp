#pragma once
// TURN over TCP and over TLS on TCP (RFC 8656, ALPN "stun.turn" of RFC 7443): one connection per
// stream relay, a writer thread draining a bounded queue and a reader thread cutting the byte
// stream into whole STUN and ChannelData messages.

#include "kt_core/channel.hpp"
#include "kt_transport/relay_config.hpp"
#include "kt_transport/turn.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kt_transport {

inline constexpr size_t kRelayStreamQueue = 1024;

// One message read from a stream relay; empty bytes mark the end of the stream and are always
// the relay's last message.
struct RelayStreamData {
    uint32_t relay = 0;
    std::vector<uint8_t> bytes;
};

// The owner's end of one open stream: dropping it closes the connection.
class RelayStream {
public:
    RelayStream(kt_core::Sender<std::vector<uint8_t>> queue, SocketAddr local, SocketAddr server)
        : queue_(std::move(queue)), local_(local), server_(server) {}

    // Copies the bytes and offers them to the write queue without waiting; a full queue drops
    // them (with a DEBUG line), a closed one silently.
    void send(std::span<const uint8_t> bytes) const;
    const SocketAddr& local() const { return local_; }
    const SocketAddr& server() const { return server_; }

private:
    kt_core::Sender<std::vector<uint8_t>> queue_;
    SocketAddr local_;
    SocketAddr server_;
};

// Trust anchors for tests: PEM certificates used instead of the built-in ones. Production code
// passes nothing.
struct TestTrust {
    std::string pem;
};

std::expected<SocketAddr, TurnError> resolve_turn_server(std::string_view server);

// Resolves, connects (4 s), secures the connection (TLS) and starts the writer and reader
// threads; blocks until the connection is up or has failed. Errors are texts.
std::expected<RelayStream, std::string>
open_relay_stream(kt_core::Sender<RelayStreamData> data, std::string_view server,
                  RelayProtocol transport, uint32_t relay,
                  const std::optional<TestTrust>& test_trust = std::nullopt);

using ConnectorResult = std::expected<RelayStream, std::string>;

// The "kt-turn-{}" connector thread's body: one open_relay_stream, its outcome sent on `result`.
void relay_connector_main(kt_core::Sender<RelayStreamData> data,
                          kt_core::Sender<ConnectorResult> result, std::string server,
                          RelayProtocol transport, uint32_t relay,
                          std::optional<TestTrust> test_trust = std::nullopt);

// Framing of the byte stream from the server: the size of the message at the front of `bytes`
// (ChannelData with its padding, or a STUN message), NeedMore, or Invalid for anything else.
struct StreamFrame {
    enum class Kind : uint8_t { Message, NeedMore, Invalid };
    Kind kind = Kind::NeedMore;
    size_t size = 0;
};
StreamFrame next_stream_frame(std::span<const uint8_t> bytes);

} // namespace kt_transport
