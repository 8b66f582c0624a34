#pragma once
// One TLS client session over memory buffers: the relay stream moves the records between the
// session and its socket itself, so the reader and writer threads share it under one lock.

#include "kt_transport/stream.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kt_transport {

// The TLS server name of a "host:port" text: up to the last ':', brackets removed.
std::string tls_server_name(std::string_view server);

class TlsSession {
public:
    // Built-in trust anchors unless the test hands its own; TLS 1.2 and 1.3; ALPN "stun.turn".
    static std::expected<std::unique_ptr<TlsSession>, std::string>
    create(const std::string& server_name, const std::optional<TestTrust>& test_trust);
    ~TlsSession();

    // Runs the handshake on a blocking socket (its time-outs bound each wait).
    std::expected<void, std::string> handshake(Socket::Native socket);

    std::expected<void, std::string> write(std::span<const uint8_t> data);
    void take_outgoing(std::vector<uint8_t>& out);
    bool has_outgoing() const;
    void queue_close_notify();

    struct ReadResult {
        bool closed = false;              // the server's close_notify came
        std::optional<std::string> error; // the session failed
    };
    // Feeds received records in and appends the decrypted bytes to `out`.
    ReadResult read(std::span<const uint8_t> records, std::vector<uint8_t>& out);

private:
    TlsSession() = default;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool close_queued_ = false;
};

} // namespace kt_transport
