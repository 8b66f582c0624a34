#pragma once
// The socket calls below the stream relays, name resolution and gathering, one implementation per
// platform (src/linux/socket_io.cpp, src/windows/socket_io.cpp). Every call may run on any thread;
// errors are OsError values with errno codes on both platforms.

#include "kt_transport/sys.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace kt_transport {

// Socket address conversions at the OS boundary. Returns the length used in `out`.
unsigned to_sockaddr(const SocketAddr& address, sockaddr_storage& out);
std::optional<SocketAddr> from_sockaddr(const sockaddr_storage& in);

// Makes the socket calls usable in this process (Winsock's start-up, done once; nothing on
// Linux). Every function here and UdpSocket::bind call it first.
std::expected<void, OsError> start_sockets();

// The calling thread's last socket error.
OsError last_socket_error();

// A TCP socket of the address's family, not inherited by child processes, in non-blocking mode
// until connect_within has connected it.
std::expected<Socket, OsError> open_tcp_socket(kt_webrtc::Family family);

// Connects within `limit` (ETIMEDOUT after it), then puts the socket in blocking mode.
std::expected<void, OsError> connect_within(const Socket& socket, const SocketAddr& to,
                                            std::chrono::milliseconds limit);

// One send or receive on a connected socket, retried when a signal interrupts it; a send never
// raises SIGPIPE. A receive of 0 bytes is the peer's end of the stream.
std::expected<size_t, OsError> send_some(Socket::Native socket, std::span<const uint8_t> data);
std::expected<size_t, OsError> receive_some(Socket::Native socket, std::span<uint8_t> buffer);

// Ends both directions: a thread blocked on the socket returns at once.
void shutdown_both(Socket::Native socket);

// Bounds each blocking send and receive (SO_SNDTIMEO, SO_RCVTIMEO); zero removes the bound.
void set_stream_timeouts(Socket::Native socket, std::chrono::seconds limit);
void set_no_delay(Socket::Native socket);
std::expected<SocketAddr, OsError> socket_local_address(Socket::Native socket);

// Every address the system's resolver gives for (host, port), in its order; nothing on failure.
std::vector<SocketAddr> resolve_host(const std::string& host, const std::string& port);

} // namespace kt_transport
