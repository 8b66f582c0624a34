#pragma once
// Who owns the client's end of a loopback TCP connection. The kernel's socket tables list every
// socket with its owner's uid; the client's socket is the one whose local address is the peer's
// address and whose remote address is ours.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kt_daw::adapter {

struct Endpoint4 {
    std::uint32_t addr_be = 0; // as in sockaddr_in: network byte order
    std::uint16_t port = 0;    // host byte order
};

// The uid column of the row of a /proc/net/tcp or /proc/net/tcp6 table whose local address is
// `local` and whose remote address is `remote` (IPv4, or IPv4-mapped in the IPv6 table).
std::optional<std::uint32_t> find_socket_uid(std::string_view table, Endpoint4 local,
                                             Endpoint4 remote);

// Reads both tables of this machine; nothing when the socket is not listed.
std::optional<std::uint32_t> socket_owner_uid(Endpoint4 local, Endpoint4 remote);

} // namespace kt_daw::adapter
