#pragma once
// Small STUN and TURN routines the transport and the network check build on: transaction ids,
// cached name resolution, address attributes, the Binding check and TURN URLs.

#include "kt_transport/relay_config.hpp"
#include "kt_transport/sys.hpp"
#include "kt_webrtc/stun.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kt_transport {

using kt_webrtc::stun::TransactionId;

// 12 bytes from the system's CSPRNG: a transaction id is what lets a client tell a server's
// answer from a forged one, so it must not be guessable.
TransactionId new_transaction_id();

// Every address the texts resolve to, in order, without duplicates; fresh answers (under 300 s)
// come from a process-wide cache. Texts that fail to resolve contribute nothing.
std::vector<SocketAddr> resolve_servers(std::span<const std::string> servers);

// How the resolver is reached; tests count its calls. Returns the addresses of "host:port", or
// nothing on failure.
using NameResolver = std::vector<SocketAddr> (*)(std::string_view server);
// Replaces the resolver (nullptr restores the system's); returns the previous one. Test-only.
NameResolver set_name_resolver_for_tests(NameResolver resolver);
// The system resolver: a literal address needs no lookup; "[v6]:port" and "host:port".
std::vector<SocketAddr> system_resolve(std::string_view server);
// One uncached resolution through the installed resolver.
std::vector<SocketAddr> resolve_name(std::string_view server);

std::optional<SocketAddr> decode_address_attribute(std::span<const uint8_t> value, bool xored,
                                                   const TransactionId& transaction_id);

// The mapped address of a Binding success response to `transaction_id`.
std::optional<SocketAddr> parse_stun_response(std::span<const uint8_t> message,
                                              const TransactionId& transaction_id);

// The socket's server-reflexive address as seen by the first server that answers, or nothing
// after `timeout`. Changes the socket's receive time-out for that time only.
std::optional<SocketAddr> stun_binding_check(const UdpSocket& socket,
                                             std::span<const std::string> servers,
                                             std::chrono::milliseconds timeout);

// "turn:" and "turns:" URLs (RFC 7065 subset): protocol and "host:port".
std::optional<std::pair<RelayProtocol, std::string>> parse_turn_url(std::string_view url);

} // namespace kt_transport
