#pragma once
// What the transport needs to know about a TURN server: the relay transport kinds and the relay
// settings taken from the server's ICE list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kt_transport {

// The byte values are the relay penalties' multipliers and travel in log lines by name.
enum class RelayProtocol : uint8_t { Udp = 0, Tcp = 1, Tls = 2 };

// "UDP", "TCP" or "TLS".
std::string_view display(RelayProtocol protocol);

struct RelayConfig {
    std::string udp_server; // host:port
    std::string username;
    std::string credential; // never logged
    std::optional<std::string> tcp_server;
    std::optional<std::string> tls_server;
};

} // namespace kt_transport
