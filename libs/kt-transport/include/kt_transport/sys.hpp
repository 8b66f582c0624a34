#pragma once
// The transport's socket layer: UDP sockets shared between a receive thread and the threads that
// send on them, socket buffer sizes, and DSCP marking for the path in use. The operating system's
// side lives in src/linux/ and src/windows/; errors carry errno values on both (Winsock's codes
// are mapped onto them), so callers test one set of codes.

#include "kt_core/channel.hpp"
#include "kt_core/os_error.hpp"
#include "kt_webrtc/net.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace kt_transport {

using kt_core::OsError;
using kt_webrtc::SocketAddr;

// Sole owner of one socket of the operating system: closed when the owner goes. The handle is a
// descriptor on Linux and a Winsock SOCKET (pointer-sized) on Windows.
class Socket {
public:
#ifdef _WIN32
    using Native = std::uintptr_t;
    static constexpr Native kNone = ~Native{0}; // INVALID_SOCKET
#else
    using Native = int;
    static constexpr Native kNone = -1;
#endif
    Socket() = default;
    explicit Socket(Native handle) : handle_(handle) {}
    Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.handle_, kNone));
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        reset();
    }

    Native get() const {
        return handle_;
    }
    explicit operator bool() const {
        return handle_ != kNone;
    }
    void reset(Native handle = kNone);

private:
    Native handle_ = kNone;
};

struct Received {
    size_t size = 0;
    SocketAddr from;
    // When the datagram reached the socket, by the kernel's stamp; the time it was read where
    // the kernel gave none. A reader that runs late must not make the path look slow.
    kt_core::Instant at;
};

// The kernel stamps arrivals on the system clock, which may be stepped; `age` is how long ago
// the stamp was by that clock. An age that is negative or beyond any socket buffer's wait is the
// clock being stepped in between: the datagram is taken as just received.
kt_core::Instant arrival_instant(std::chrono::nanoseconds age, kt_core::Instant now);

// One bound UDP socket. Shared (std::shared_ptr) by whoever sends and receives on it; sends and
// receives may run on different threads at once.
class UdpSocket {
public:
    static std::expected<std::shared_ptr<UdpSocket>, OsError> bind(const SocketAddr& local);

    Socket::Native fd() const { return fd_.get(); }
    std::expected<SocketAddr, OsError> local_address() const;
    std::expected<size_t, OsError> send_to(std::span<const uint8_t> data,
                                           const SocketAddr& to) const;
    // A datagram longer than `buffer` is lost and reported as EMSGSIZE, never handed on cut.
    std::expected<Received, OsError> recv_from(std::span<uint8_t> buffer) const;
    // nullopt: block without a time-out.
    std::expected<void, OsError> set_recv_timeout(std::optional<kt_core::Duration> timeout) const;
    std::expected<std::optional<kt_core::Duration>, OsError> recv_timeout() const;

private:
    explicit UdpSocket(Socket fd) : fd_(std::move(fd)) {}
    Socket fd_;
};

inline constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;
inline constexpr int kSendBufferBytes = 4 * 1024 * 1024;

// Asks for the buffer sizes, beyond the system's limit when the process may (SO_RCVBUFFORCE,
// SO_SNDBUFFORCE on Linux), and logs the sizes obtained. Refusals are not errors: the socket keeps
// what the system gives it.
void set_socket_buffers(Socket::Native fd, int receive_bytes, int send_bytes);

// DSCP 40 (CS5): the class the Windows build's audio/video QoS flows are marked with.
inline constexpr uint8_t kAudioVideoDscp = 40;

// Marks every packet the socket sends with `dscp` (IP_TOS or IPV6_TCLASS by family). Windows
// ignores those options (its marking goes through qWAVE), so there it fails with EOPNOTSUPP and
// the caller goes on without marking.
std::expected<void, OsError> set_dscp(Socket::Native fd, kt_webrtc::Family family, uint8_t dscp);

} // namespace kt_transport
