/*
 * Implements the UDP socket on Linux: binding, sending, receiving with the kernel's arrival time,
 * time-outs, buffer sizes and packet marking. Binding asks the kernel to stamp datagrams;
 * recv_from then reads the stamp from the control data and converts it to the engine's clock, or
 * uses the time of reading if there is none. Errors travel as OsError taken from errno, so it must
 * be read before another system call can change it.
 */
#include "kt_core/log.hpp"
#include "socket_io.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace kt_transport {

namespace {

constexpr std::string_view kTarget = "kt_transport::sys";

std::unexpected<OsError> last_error() {
    return std::unexpected(OsError::last());
}

std::chrono::nanoseconds realtime_since_epoch(const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The kernel's receive stamp among the control messages, as an instant of the engine's clock.
std::optional<kt_core::Instant> kernel_arrival(const msghdr& msg) {
    // The const_casts are needed because CMSG_NXTHDR takes non-const pointers on some C libraries;
    // nothing is written through them.
    for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
        // The length check makes sure that a whole timespec is present before it is copied out.
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
            c->cmsg_len < CMSG_LEN(sizeof(timespec))) {
            continue;
        }
        // Copied rather than read through a cast pointer, since the control data is not guaranteed
        // to be aligned for a timespec.
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        // The engine's clock first: a preemption between the readings makes the arrival look
        // earlier, never later than the read.
        auto now = kt_core::Clock::now();
        timespec real{};
        ::clock_gettime(CLOCK_REALTIME, &real);
        // The stamp is wall-clock time, which has no fixed relation to the engine's clock, so only
        // the age of the datagram is carried over. A stamp of 100.000 s read at 100.003 s gives an
        // age of 3 ms, to be counted back from now.
        return arrival_instant(realtime_since_epoch(real) - realtime_since_epoch(stamp), now);
    }
    return std::nullopt;
}

} // namespace

void Socket::reset(Native handle) {
    // A negative handle means that nothing is owned. The old descriptor is closed before the new
    // one is taken over.
    if (handle_ >= 0) {
        ::close(handle_);
    }
    handle_ = handle;
}

std::expected<std::shared_ptr<UdpSocket>, OsError> UdpSocket::bind(const SocketAddr& local) {
    int domain = local.family() == kt_webrtc::Family::V4 ? AF_INET : AF_INET6;
    // Held in a Socket at once, so the early returns below close the descriptor. No SOCK_NONBLOCK
    // here: recv_from waits until a datagram arrives or the receive time-out ends.
    Socket fd(::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return last_error();
    }
    if (domain == AF_INET6) {
        // Keep IPv6 sockets to IPv6: a v4-mapped peer would not match the candidate we give.
        int one = 1;
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    sockaddr_storage ss;
    unsigned len = to_sockaddr(local, ss);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        return last_error();
    }
    // Arrivals stamped by the kernel: a refusal leaves the time of reading.
    int stamp = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp);
    return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(fd)));
}

// Asks the kernel rather than remembering the bound address, because a bind to port 0 leaves the
// choice of port to the system.
std::expected<SocketAddr, OsError> UdpSocket::local_address() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return last_error();
    }
    auto a = from_sockaddr(ss);
    if (!a) {
        return std::unexpected(OsError{EAFNOSUPPORT});
    }
    return *a;
}

std::expected<size_t, OsError> UdpSocket::send_to(std::span<const uint8_t> data,
                                                  const SocketAddr& to) const {
    sockaddr_storage ss;
    unsigned len = to_sockaddr(to, ss);
    for (;;) {
        ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&ss), len);
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
        // A signal that interrupts the call before anything is sent is no failure, so the same
        // datagram is tried again.
        if (errno != EINTR) {
            return last_error();
        }
    }
}

std::expected<Received, OsError> UdpSocket::recv_from(std::span<uint8_t> buffer) const {
    for (;;) {
        // The address, header and control buffer are rebuilt on each pass because recvmsg
        // overwrites their lengths and flags.
        sockaddr_storage ss{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &ss;
        msg.msg_namelen = sizeof ss;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Room for exactly one timespec message, the only control data that bind asks for. The
        // alignment is needed because the CMSG macros read cmsghdr structures in place.
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        // A truncated datagram still gives a non-negative n, so this flag is what reveals that the
        // buffer was too small.
        if (msg.msg_flags & MSG_TRUNC) {
            // A cut datagram would parse as something else; it is lost like an oversized one.
            return std::unexpected(OsError{EMSGSIZE});
        }
        auto from = from_sockaddr(ss);
        if (!from) {
            return std::unexpected(OsError{EAFNOSUPPORT});
        }
        return Received{static_cast<size_t>(n), *from,
                        kernel_arrival(msg).value_or(kt_core::Clock::now())};
    }
}

std::expected<void, OsError>
UdpSocket::set_recv_timeout(std::optional<kt_core::Duration> timeout) const {
    timeval tv{};
    if (timeout) {
        // The cast truncates: 500 ns becomes 0 µs and is then raised to 1 µs. A zero or negative
        // time-out is likewise turned into the shortest wait, not an endless one.
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(*timeout).count();
        if (us <= 0) {
            us = 1; // zero would mean "no time-out"
        }
        // 1.5 s is 1,500,000 µs and splits into tv_sec 1 and tv_usec 500,000. Without a timeout
        // both fields stay 0, which makes receiving wait without limit.
        tv.tv_sec = static_cast<time_t>(us / 1'000'000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    }
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return last_error();
    }
    return {};
}

std::expected<std::optional<kt_core::Duration>, OsError> UdpSocket::recv_timeout() const {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) {
        return last_error();
    }
    // The reverse of set_recv_timeout: the kernel's 0 and 0 becomes an empty optional, kept apart
    // from an error by the outer expected.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) {
        return std::optional<kt_core::Duration>{};
    }
    return std::optional<kt_core::Duration>{std::chrono::seconds(tv.tv_sec) +
                                            std::chrono::microseconds(tv.tv_usec)};
}

void set_socket_buffers(int fd, int receive_bytes, int send_bytes) {
    auto apply = [fd](int force_opt, int opt, int bytes) {
        // The forcing form passes the system's ceiling (rmem_max) when the process has
        // CAP_NET_ADMIN; without it the plain form is capped silently.
        if (::setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof bytes) != 0) {
            (void)::setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
        }
        // Read back because the kernel may grant a different size without reporting an error; -1
        // in the log marks a size that could not be read.
        int got = 0;
        socklen_t len = sizeof got;
        if (::getsockopt(fd, SOL_SOCKET, opt, &got, &len) != 0) {
            return -1;
        }
        return got;
    };
    int rcv = apply(SO_RCVBUFFORCE, SO_RCVBUF, receive_bytes);
    int snd = apply(SO_SNDBUFFORCE, SO_SNDBUF, send_bytes);
    // Linux reports twice the size asked for (its bookkeeping share included).
    KT_LOG_DEBUG(kTarget, "socket buffers: asked {} receive and {} send bytes, got {} and {}",
                 receive_bytes, send_bytes, rcv, snd);
}

std::expected<void, OsError> set_dscp(int fd, kt_webrtc::Family family, uint8_t dscp) {
    // The DSCP value fills the upper six bits of the byte, so 46 becomes 184. It must be below 64
    // to fit.
    int tos = dscp << 2; // the two low bits are ECN
    // The family must be that of the socket, since IPv4 and IPv6 keep this byte under different
    // options.
    int rc = family == kt_webrtc::Family::V4
                 ? ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos)
                 : ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    if (rc != 0) {
        return last_error();
    }
    return {};
}

} // namespace kt_transport
