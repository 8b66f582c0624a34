#pragma once
// The loop of one signalling connection, written against a small connection face so that the
// loop can be driven by a fake in tests and by the WebSocket connection in the program.

#include "kt_core/channel.hpp"
#include "kt_desktop/signal/messages.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

namespace kt_desktop::signal {

struct ConnEvent {
    enum class Kind : std::uint8_t { text, binary, closed, failed };
    Kind kind = Kind::failed;
    std::string data; // text payload
};

class Connection {
public:
    virtual ~Connection() = default;
    // One received message or the end of the connection. After a text or binary event the
    // connection reads nothing more until read_next(), so at most one message waits unread.
    virtual kt_core::Receiver<ConnEvent> events() = 0;
    virtual void read_next() = 0;
    // Writes one text message and waits until it is flushed.
    virtual std::error_code write_text(const std::string& text) = 0;
    // Writes a close frame without status code, waits for its flush and drops the connection,
    // without waiting for the server's close frame. Failures are not reported.
    virtual void close() = 0;
};

// How long past a ping period the server may stay silent. The server answers every ping, so a
// connection that brings nothing for a period and this margin is half-open: the peer is gone
// and only a write into the void would otherwise notice, never.
inline constexpr kt_core::Duration kPongMargin = std::chrono::seconds(10);

// Runs until the connection, the channels or "leave" end it, or until nothing has been received
// for `ping_period` + `pong_margin`.
void run(Connection& conn, const kt_core::Receiver<ClientMsg>& outgoing,
         const kt_core::Sender<ServerMsg>& incoming, kt_core::Duration ping_period,
         kt_core::Duration pong_margin = kPongMargin);

} // namespace kt_desktop::signal
