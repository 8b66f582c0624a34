#pragma once
// The signalling WebSocket of one session: `connect` opens it (resolve, TCP, TLS for wss, the
// RFC 6455 handshake) and hands back the two channel ends; from then on a socket task of its own
// owns the socket, writes what is queued on the sender and delivers what the server sends on the
// receiver. The task's end shows only through the channels.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_desktop/signal/messages.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kt_desktop::signal {

struct SignalPair {
    kt_core::Sender<ClientMsg> sender;
    kt_core::Receiver<ServerMsg> receiver;
};

inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kSocketBufferBytes = 128 * 1024;
inline constexpr std::chrono::seconds kPingPeriod{20};
// A control task waits for the opening without taking commands, so it must not wait forever.
inline constexpr std::chrono::seconds kOpenLimit{15};

struct ConnectorOptions {
    // Tests only: one more trust anchor (PEM) beside the built-in authorities.
    std::string test_ca_pem;
    // Tests only: shorter clocks.
    kt_core::Duration ping_period = kPingPeriod;
    kt_core::Duration open_limit = kOpenLimit;
    // Takes the socket task's thread, which ends by itself once the channels or the connection
    // end it, so that whoever quits the program can wait for it. Without it the thread is
    // detached.
    std::function<void(kt_core::JoinHandle)> keep_thread;
};

class Connector {
public:
    explicit Connector(ConnectorOptions options = {}) : options_(std::move(options)) {}

    // Blocks the calling thread for at most the opening limit. The failure is the user-facing
    // text "Signalisation injoignable : {}"; it never carries the URL's query (the token).
    std::expected<SignalPair, std::string> connect(std::string_view url) const;

private:
    ConnectorOptions options_;
};

inline std::expected<SignalPair, std::string> connect(std::string_view url) {
    return Connector().connect(url);
}

// Number of built-in trust anchors (the Mozilla set as Debian packs it, taken at build time).
std::size_t builtin_root_count();

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key (RFC 6455, 4.2.2).
std::string websocket_accept(std::string_view key);

} // namespace kt_desktop::signal
