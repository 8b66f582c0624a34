// Winsock's side of the socket calls. Winsock reports its own codes (WSAGetLastError); they are
// mapped onto the errno values the common code tests, so a refused connection or a receive
// time-out reads the same on both platforms.

#include "socket_io.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace kt_transport {

namespace {

int errno_of(int wsa) {
    switch (wsa) {
    case WSAEINTR:
        return EINTR;
    case WSAEBADF:
        return EBADF;
    case WSAEACCES:
        return EACCES;
    case WSAEFAULT:
        return EFAULT;
    case WSAEINVAL:
        return EINVAL;
    case WSAEMFILE:
        return EMFILE;
    case WSAEWOULDBLOCK:
        return EWOULDBLOCK;
    case WSAEINPROGRESS:
        return EINPROGRESS;
    case WSAEALREADY:
        return EALREADY;
    case WSAENOTSOCK:
        return ENOTSOCK;
    case WSAEDESTADDRREQ:
        return EDESTADDRREQ;
    case WSAEMSGSIZE:
        return EMSGSIZE;
    case WSAEPROTOTYPE:
        return EPROTOTYPE;
    case WSAENOPROTOOPT:
        return ENOPROTOOPT;
    case WSAEPROTONOSUPPORT:
        return EPROTONOSUPPORT;
    case WSAEOPNOTSUPP:
        return EOPNOTSUPP;
    case WSAEAFNOSUPPORT:
        return EAFNOSUPPORT;
    case WSAEADDRINUSE:
        return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAENETDOWN:
        return ENETDOWN;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAENETRESET:
        return ENETRESET;
    case WSAECONNABORTED:
        return ECONNABORTED;
    case WSAECONNRESET:
        return ECONNRESET;
    case WSAENOBUFS:
        return ENOBUFS;
    case WSAEISCONN:
        return EISCONN;
    case WSAENOTCONN:
        return ENOTCONN;
    // A send after the socket was shut down: what Linux calls a broken pipe.
    case WSAESHUTDOWN:
        return EPIPE;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAELOOP:
        return ELOOP;
    case WSAENAMETOOLONG:
        return ENAMETOOLONG;
    case WSAEHOSTUNREACH:
        return EHOSTUNREACH;
    // A send cut short by our own shutdown (shutdown_both cancels it): Linux's broken pipe.
    case WSA_OPERATION_ABORTED:
        return EPIPE;
    default:
        return wsa; // no errno twin: the Winsock code itself
    }
}

std::unexpected<OsError> failed() {
    return std::unexpected(last_socket_error());
}

bool set_blocking(SOCKET socket, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ::ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

} // namespace

std::expected<void, OsError> start_sockets() {
    // Once per process and never undone: sockets may be in use until the process ends.
    static const std::expected<void, OsError> started = []() -> std::expected<void, OsError> {
        WSADATA data;
        const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
        if (rc != 0) {
            return std::unexpected(OsError{errno_of(rc)});
        }
        return {};
    }();
    return started;
}

OsError last_socket_error() {
    return OsError{errno_of(::WSAGetLastError())};
}

std::expected<Socket, OsError> open_tcp_socket(kt_webrtc::Family family) {
    if (auto started = start_sockets(); !started) {
        return std::unexpected(started.error());
    }
    const int domain = family == kt_webrtc::Family::V4 ? AF_INET : AF_INET6;
    Socket socket(::WSASocketW(domain, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!socket) {
        return failed();
    }
    if (!set_blocking(socket.get(), false)) {
        return failed();
    }
    return socket;
}

std::expected<void, OsError> connect_within(const Socket& socket, const SocketAddr& to,
                                            std::chrono::milliseconds limit) {
    sockaddr_storage ss;
    const int len = static_cast<int>(to_sockaddr(to, ss));
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        const int code = ::WSAGetLastError();
        if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) {
            return std::unexpected(OsError{errno_of(code)});
        }
        // select rather than WSAPoll: WSAPoll does not report a refused connection on the
        // Windows releases before 10 2004; the except set does on all of them.
        fd_set writable;
        fd_set failing;
        FD_ZERO(&writable);
        FD_ZERO(&failing);
        FD_SET(socket.get(), &writable);
        FD_SET(socket.get(), &failing);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
        timeval tv{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
        const int ready = ::select(0, nullptr, &writable, &failing, &tv);
        if (ready == 0) {
            return std::unexpected(OsError{ETIMEDOUT});
        }
        if (ready == SOCKET_ERROR) {
            return failed();
        }
        int error = 0;
        int elen = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                         &elen) != 0) {
            return failed();
        }
        if (error != 0) {
            return std::unexpected(OsError{errno_of(error)});
        }
        if (!FD_ISSET(socket.get(), &writable)) {
            return std::unexpected(OsError{ECONNREFUSED});
        }
    }
    if (!set_blocking(socket.get(), true)) {
        return failed();
    }
    return {};
}

std::expected<size_t, OsError> send_some(Socket::Native socket, std::span<const uint8_t> data) {
    const int n = ::send(socket, reinterpret_cast<const char*>(data.data()),
                         static_cast<int>(std::min<size_t>(data.size(), INT_MAX)), 0);
    if (n == SOCKET_ERROR) {
        return failed();
    }
    return static_cast<size_t>(n);
}

std::expected<size_t, OsError> receive_some(Socket::Native socket, std::span<uint8_t> buffer) {
    const int n = ::recv(socket, reinterpret_cast<char*>(buffer.data()),
                         static_cast<int>(std::min<size_t>(buffer.size(), INT_MAX)), 0);
    if (n == SOCKET_ERROR) {
        // Cancelled by our own shutdown: the end of the stream, as Linux's receive reads it.
        if (::WSAGetLastError() == WSA_OPERATION_ABORTED) {
            return 0;
        }
        return failed();
    }
    return static_cast<size_t>(n);
}

void shutdown_both(Socket::Native socket) {
    (void)::shutdown(socket, SD_BOTH);
    // Not every Windows release wakes a thread blocked in send or recv on a shutdown; cancelling
    // the socket's pending I/O does (the call fails, as Linux's returns at once).
    (void)::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

void set_stream_timeouts(Socket::Native socket, std::chrono::seconds limit) {
    // Milliseconds in a DWORD, where Linux takes a timeval.
    const DWORD ms = static_cast<DWORD>(limit.count() * 1000);
    (void)::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                       sizeof ms);
    (void)::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
                       sizeof ms);
}

void set_no_delay(Socket::Native socket) {
    const BOOL one = TRUE;
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                       sizeof one);
}

std::expected<SocketAddr, OsError> socket_local_address(Socket::Native socket) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return failed();
    }
    auto local = from_sockaddr(ss);
    if (!local) {
        return std::unexpected(OsError{EAFNOSUPPORT});
    }
    return *local;
}

} // namespace kt_transport
