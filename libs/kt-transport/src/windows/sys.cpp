/*
 * Opens, binds and runs UDP sockets over Winsock, and gives the shared socket wrapper its way of
 * closing handles. A socket comes from bind, which starts Winsock first, and is then used through
 * the send, receive and time-out calls on the same handle. Failures leave as errno values, through
 * last_socket_error or set directly where no Winsock call failed. The socket stays in blocking
 * mode, so the receive time-out decides how long a read may wait.
 */
#include "kt_core/log.hpp"
#include "socket_io.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kt_transport {

namespace {

constexpr std::string_view kTarget = "kt_transport::sys";

std::unexpected<OsError> last_error() {
    return std::unexpected(last_socket_error());
}

} // namespace

// Takes ownership of the new handle after closing the one held; passing kNone only closes and
// leaves the wrapper empty.
void Socket::reset(Native handle) {
    if (handle_ != kNone) {
        ::closesocket(handle_);
    }
    handle_ = handle;
}

std::expected<std::shared_ptr<UdpSocket>, OsError> UdpSocket::bind(const SocketAddr& local) {
    if (auto started = start_sockets(); !started) {
        return std::unexpected(started.error());
    }
    const int domain = local.family() == kt_webrtc::Family::V4 ? AF_INET : AF_INET6;
    Socket fd(::WSASocketW(domain, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    // On this and the later failure paths the error is read while fd is still alive, so closing
    // the socket cannot replace the code being reported.
    if (!fd) {
        return last_error();
    }
    // This has to come before bind: Winsock does not let the option change on a bound socket.
    if (domain == AF_INET6) {
        // Keep IPv6 sockets to IPv6: a v4-mapped peer would not match the candidate we give.
        const DWORD one = 1;
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one),
                           sizeof one);
    }
    sockaddr_storage ss;
    const int len = static_cast<int>(to_sockaddr(local, ss));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        return last_error();
    }
    return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(fd)));
}

// After a bind to port 0 this is how the caller learns the port the system picked.
std::expected<SocketAddr, OsError> UdpSocket::local_address() const {
    return socket_local_address(fd_.get());
}

std::expected<size_t, OsError> UdpSocket::send_to(std::span<const uint8_t> data,
                                                  const SocketAddr& to) const {
    sockaddr_storage ss;
    const int len = static_cast<int>(to_sockaddr(to, ss));
    const int n = ::sendto(fd_.get(), reinterpret_cast<const char*>(data.data()),
                           static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&ss), len);
    if (n == SOCKET_ERROR) {
        return last_error();
    }
    return static_cast<size_t>(n);
}

// Windows gives no arrival stamp on a plain receive: the time of reading stands in.
std::expected<Received, OsError> UdpSocket::recv_from(std::span<uint8_t> buffer) const {
    sockaddr_storage ss{};
    int len = sizeof ss;
    // A datagram longer than the buffer fails with WSAEMSGSIZE (mapped to EMSGSIZE) and is
    // dropped, as Linux's truncation check has it.
    const int n =
        ::recvfrom(fd_.get(), reinterpret_cast<char*>(buffer.data()),
                   static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n == SOCKET_ERROR) {
        return last_error();
    }
    // The datagram has already left the queue here, so one whose sender address cannot be
    // converted is lost, not read again.
    auto from = from_sockaddr(ss);
    if (!from) {
        return std::unexpected(OsError{EAFNOSUPPORT});
    }
    return Received{static_cast<size_t>(n), *from, kt_core::Clock::now()};
}

std::expected<void, OsError>
UdpSocket::set_recv_timeout(std::optional<kt_core::Duration> timeout) const {
    // Milliseconds in a DWORD; zero means no time-out.
    DWORD ms = 0;
    if (timeout) {
        // Rounded up and held to at least 1, because 0 would turn a very short wait into an
        // endless one: 300 us becomes 1 ms, 1.2 ms becomes 2 ms, and zero or a negative duration
        // becomes 1 ms. A wait that runs out surfaces from recv_from as ETIMEDOUT.
        const auto whole = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
        ms = static_cast<DWORD>(std::max<long long>(whole, 1));
    }
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                     sizeof ms) != 0) {
        return last_error();
    }
    return {};
}

std::expected<std::optional<kt_core::Duration>, OsError> UdpSocket::recv_timeout() const {
    DWORD ms = 0;
    int len = sizeof ms;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), &len) != 0) {
        return last_error();
    }
    // Zero maps back to nullopt, mirroring the setter. Other values come back as rounded there, so
    // 1.2 ms reads as 2 ms.
    if (ms == 0) {
        return std::optional<kt_core::Duration>{};
    }
    return std::optional<kt_core::Duration>{std::chrono::milliseconds(ms)};
}

void set_socket_buffers(Socket::Native fd, int receive_bytes, int send_bytes) {
    // A refused size is not an error for the caller: the value is read back so the log shows what
    // is in force, with -1 when even that read fails.
    auto apply = [fd](int opt, int bytes) {
        (void)::setsockopt(fd, SOL_SOCKET, opt, reinterpret_cast<const char*>(&bytes),
                           sizeof bytes);
        int got = 0;
        int len = sizeof got;
        if (::getsockopt(fd, SOL_SOCKET, opt, reinterpret_cast<char*>(&got), &len) != 0) {
            return -1;
        }
        return got;
    };
    const int rcv = apply(SO_RCVBUF, receive_bytes);
    const int snd = apply(SO_SNDBUF, send_bytes);
    KT_LOG_DEBUG(kTarget, "socket buffers: asked {} receive and {} send bytes, got {} and {}",
                 receive_bytes, send_bytes, rcv, snd);
}

// Windows accepts IP_TOS and IPV6_TCLASS and then ignores them: reporting success would claim a
// marking that never reaches the wire.
std::expected<void, OsError> set_dscp(Socket::Native, kt_webrtc::Family, uint8_t) {
    return std::unexpected(OsError{EOPNOTSUPP});
}

} // namespace kt_transport
