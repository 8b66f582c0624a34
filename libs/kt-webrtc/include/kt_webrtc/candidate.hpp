#pragma once
// ICE candidates (RFC 8445 section 5.1) and their SDP attribute form (RFC 8839 section 5.1).

#include "kt_webrtc/net.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kt_webrtc {

enum class CandidateKind : uint8_t { Host, PeerReflexive, ServerReflexive, Relayed };
std::string_view to_string(CandidateKind kind); // "host", "prflx", "srflx", "relay"

enum class CandidateError : uint8_t {
    UnusableAddress, // link-local, multicast, unspecified or broadcast
    UnsupportedProtocol,
    FamilyMismatch, // server-reflexive candidate and base of different families
};
std::string_view display(CandidateError error);

struct Candidate {
    CandidateKind kind = CandidateKind::Host;
    SocketAddr addr;
    // Where this side sends from: the host address for host and server-reflexive candidates,
    // the relayed address itself for relayed ones (the transport routes that through its relay).
    SocketAddr base;
    // raddr/rport in SDP: the base of a server-reflexive candidate, the local address of a
    // relayed one.
    std::optional<SocketAddr> related;
    std::string proto = "udp";
    uint16_t component = 1;
    // 0 until the agent that owns the candidate has ranked it.
    uint32_t priority = 0;
    std::string foundation;

    static std::expected<Candidate, CandidateError> host(const SocketAddr& addr,
                                                         std::string_view proto);
    static std::expected<Candidate, CandidateError>
    server_reflexive(const SocketAddr& addr, const SocketAddr& base, std::string_view proto);
    static std::expected<Candidate, CandidateError>
    relayed(const SocketAddr& addr, const SocketAddr& local, std::string_view proto);

    // "candidate:..." without the "a=" prefix.
    std::string to_sdp_attribute() const;
    // Accepts the value with or without the "candidate:" prefix. Hostname candidates (mDNS) and
    // non-UDP candidates come back as errors; callers skip them.
    static std::expected<Candidate, std::string> parse(std::string_view text);

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// RFC 8445 section 5.1.2.1 type preferences.
uint32_t type_preference(CandidateKind kind);
uint32_t candidate_priority(CandidateKind kind, uint32_t local_preference, uint16_t component);

} // namespace kt_webrtc
