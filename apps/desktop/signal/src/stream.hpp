#pragma once
// The byte stream under the signalling WebSocket: a connected non-blocking TCP socket, with a
// TLS client session over memory buffers for wss. One thread reads while another writes; the
// TLS session and the order of what is sent are kept under one lock. Every wait can be ended
// early by stop(), and during the opening by a deadline.

#include "kt_core/channel.hpp"
#include "kt_core/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kt_desktop::signal {

struct IoError {
    enum class Kind : std::uint8_t { timed_out, stopped, closed, failed };
    Kind kind = Kind::failed;
    std::string text;
};

struct TlsTarget {
    std::string host; // without brackets
    bool ip_literal = false;
    // Tests only: one more trust anchor (PEM) beside the built-in authorities.
    std::string test_ca_pem;
};

class Stream {
public:
    explicit Stream(kt_core::UniqueFd socket);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    // The TLS client handshake. The error is the whole description ("TLS error: ...").
    std::expected<void, IoError> start_tls(const TlsTarget& target,
                                           std::optional<kt_core::Instant> deadline);

    // Some bytes into `buffer` (at least one), or why none came.
    std::expected<std::size_t, IoError> read_some(std::span<char> buffer,
                                                  std::optional<kt_core::Instant> deadline);
    // Everything handed to the kernel, or why not.
    std::expected<void, IoError> write_all(std::string_view bytes,
                                           std::optional<kt_core::Instant> deadline);

    // Wakes every wait, now and later, with `stopped`.
    void stop();
    // Ends both directions of the socket: the peer sees the end, a blocked read returns.
    void shutdown();

private:
    std::expected<void, IoError> wait(short events, std::optional<kt_core::Instant> deadline);
    std::expected<void, IoError> send_all(std::string_view bytes,
                                          std::optional<kt_core::Instant> deadline);
    std::expected<std::size_t, IoError> recv_some(std::span<char> buffer,
                                                  std::optional<kt_core::Instant> deadline);
    // Sends what the TLS session has written into its outgoing buffer; under io_m_.
    std::expected<void, IoError> flush_tls(std::optional<kt_core::Instant> deadline);

    kt_core::UniqueFd socket_;
    kt_core::UniqueFd wake_; // an eventfd, readable once stop() ran
    std::mutex io_m_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

} // namespace kt_desktop::signal
