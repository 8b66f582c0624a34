/*
 * Wraps the Linux socket calls behind functions that return std::expected or ignore failure where
 * the call is only a tuning step. A TCP socket is opened non-blocking, connected under a time
 * limit by connect_within, and switched to blocking mode there, so that send_some and receive_some
 * then wait in the kernel for as long as set_stream_timeouts allows.
 */
#include "socket_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>

namespace kt_transport {

// Linux sockets need no process-wide start-up, so this succeeds without doing anything.
std::expected<void, OsError> start_sockets() {
    return {};
}

OsError last_socket_error() {
    return OsError::last();
}

std::expected<Socket, OsError> open_tcp_socket(kt_webrtc::Family family) {
    const int domain = family == kt_webrtc::Family::V4 ? AF_INET : AF_INET6;
    // Non-blocking from the start, so that connect returns at once and connect_within can bound
    // the wait with poll.
    Socket socket(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        return std::unexpected(OsError::last());
    }
    return socket;
}

std::expected<void, OsError> connect_within(const Socket& socket, const SocketAddr& to,
                                            std::chrono::milliseconds limit) {
    sockaddr_storage ss;
    const unsigned len = to_sockaddr(to, ss);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // EINPROGRESS means the handshake is under way; other errors are final. A connect that
        // succeeds at once skips the wait.
        if (errno != EINPROGRESS) {
            return std::unexpected(OsError::last());
        }
        pollfd p{socket.get(), POLLOUT, 0};
        int r = 0;
        do {
            r = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            return std::unexpected(OsError{ETIMEDOUT});
        }
        // Writability only says that the attempt has ended, not how. SO_ERROR holds the outcome: 0
        // for connected, otherwise the errno of the failed connect.
        int error = 0;
        socklen_t elen = sizeof error;
        if (r < 0) {
            error = errno;
        } else if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &elen) != 0) {
            error = errno;
        }
        if (error != 0) {
            return std::unexpected(OsError{error});
        }
    }
    // Reached only after a successful connect; on the error paths above the socket stays
    // non-blocking.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    (void)::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);
    return {};
}

std::expected<size_t, OsError> send_some(Socket::Native socket, std::span<const uint8_t> data) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process. The count returned may be smaller than data.size(),
        // so the caller has to send the rest.
        const ssize_t n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
        if (errno != EINTR) {
            return std::unexpected(OsError::last());
        }
    }
}

std::expected<size_t, OsError> receive_some(Socket::Native socket, std::span<uint8_t> buffer) {
    for (;;) {
        const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
        // For a non-empty buffer on a stream, 0 is a successful result here and means that the
        // peer has closed its sending side.
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
        if (errno != EINTR) {
            return std::unexpected(OsError::last());
        }
    }
}

void shutdown_both(Socket::Native socket) {
    (void)::shutdown(socket, SHUT_RDWR);
}

void set_stream_timeouts(Socket::Native socket, std::chrono::seconds limit) {
    // A limit of 0 would mean no time-out at all to the kernel.
    timeval tv{static_cast<time_t>(limit.count()), 0};
    (void)::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_no_delay(Socket::Native socket) {
    int one = 1;
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::expected<SocketAddr, OsError> socket_local_address(Socket::Native socket) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return std::unexpected(OsError::last());
    }
    auto local = from_sockaddr(ss);
    if (!local) {
        return std::unexpected(OsError{EAFNOSUPPORT});
    }
    return *local;
}

} // namespace kt_transport
