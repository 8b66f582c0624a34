/*
 * Builds ICE candidates from socket addresses, turns them into SDP candidate text and parses such
 * text back. The three factories host, server_reflexive and relayed check protocol and address,
 * then fill kind, addr, base, related and foundation; they leave component and priority at their
 * defaults, so the wanted values must be in place before to_sdp_attribute writes them out.
 * candidate_priority computes a priority from its arguments alone and stores nothing. parse works
 * the other way and takes foundation, component and priority from the text instead of deriving
 * them.
 */
#include "kt_webrtc/candidate.hpp"

#include "text.hpp"

#include <charconv>
#include <fmt/format.h>
#include <vector>

namespace kt_webrtc {

namespace {

// The factories call this to turn away addresses that cannot serve as a candidate's own transport
// address.
bool usable(const IpAddr& ip) {
    return !ip.is_link_local() && !ip.is_multicast() && !ip.is_unspecified() && !ip.is_broadcast();
}

// Setting bit 32 folds ASCII upper case to lower, so "UDP", "udp" and "Udp" match; the size test
// comes first and keeps the indexing in range.
bool is_udp(std::string_view proto) {
    return proto.size() == 3 && (proto[0] | 32) == 'u' && (proto[1] | 32) == 'd' &&
           (proto[2] | 32) == 'p';
}

// Same kind, base address and protocol share a foundation (RFC 8445 section 5.1.1.3).
std::string make_foundation(CandidateKind kind, const IpAddr& base) {
    // FNV-1a hash over the kind byte and then the address bytes. The protocol is not mixed in
    // because the factories accept nothing but UDP. The decimal result has at most 10 digits, well
    // under the 32 characters parse allows.
    uint32_t h = 2166136261u;
    auto mix = [&](uint8_t b) { h = (h ^ b) * 16777619u; };
    mix(static_cast<uint8_t>(kind));
    for (uint8_t b : base.bytes) {
        mix(b);
    }
    return fmt::format("{}", h);
}

// Splits on spaces only and collapses runs, so "a  b" gives two tokens and none is empty. The
// views point into s, which must outlive them.
std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') {
            ++i;
        }
        size_t j = i;
        while (j < s.size() && s[j] != ' ') {
            ++j;
        }
        if (j > i) {
            out.push_back(s.substr(i, j - i));
        }
        i = j;
    }
    return out;
}

} // namespace

std::string_view to_string(CandidateKind kind) {
    // With no default label, compilers can warn when a new enumerator is not handled; the return
    // below covers values outside the enum.
    switch (kind) {
    case CandidateKind::Host:
        return "host";
    case CandidateKind::PeerReflexive:
        return "prflx";
    case CandidateKind::ServerReflexive:
        return "srflx";
    case CandidateKind::Relayed:
        return "relay";
    }
    return "host";
}

std::string_view display(CandidateError error) {
    switch (error) {
    case CandidateError::UnusableAddress:
        return "unusable candidate address";
    case CandidateError::UnsupportedProtocol:
        return "unsupported candidate protocol";
    case CandidateError::FamilyMismatch:
        return "candidate and base address families differ";
    }
    return "bad candidate";
}

// The result lands in the top byte of the priority, so kind outranks local preference and
// component: direct host paths come first and relays last.
uint32_t type_preference(CandidateKind kind) {
    switch (kind) {
    case CandidateKind::Host:
        return 126;
    case CandidateKind::PeerReflexive:
        return 110;
    case CandidateKind::ServerReflexive:
        return 100;
    case CandidateKind::Relayed:
        return 0;
    }
    return 0;
}

uint32_t candidate_priority(CandidateKind kind, uint32_t local_preference, uint16_t component) {
    // Host with local preference 65535 and component 1 gives (126 << 24) + (65535 << 8) + 255 =
    // 2130706431. Clamping the component to 256 keeps the unsigned subtraction from wrapping, and
    // the mask stops a large local preference from spilling into the type byte.
    return (type_preference(kind) << 24) | ((local_preference & 0xFFFF) << 8) |
           (256u - std::min<uint32_t>(component, 256));
}

std::expected<Candidate, CandidateError> Candidate::host(const SocketAddr& addr,
                                                         std::string_view proto) {
    if (!is_udp(proto)) {
        return std::unexpected(CandidateError::UnsupportedProtocol);
    }
    if (!usable(addr.ip)) {
        return std::unexpected(CandidateError::UnusableAddress);
    }
    Candidate c;
    c.kind = CandidateKind::Host;
    c.addr = addr;
    c.base = addr;
    c.foundation = make_foundation(c.kind, addr.ip);
    return c;
}

std::expected<Candidate, CandidateError> Candidate::server_reflexive(const SocketAddr& addr,
                                                                     const SocketAddr& base,
                                                                     std::string_view proto) {
    if (!is_udp(proto)) {
        return std::unexpected(CandidateError::UnsupportedProtocol);
    }
    if (!usable(addr.ip) || !usable(base.ip)) {
        return std::unexpected(CandidateError::UnusableAddress);
    }
    // An address mapping from a base keeps the base's family, so a mixed pair cannot describe one
    // candidate.
    if (addr.family() != base.family()) {
        return std::unexpected(CandidateError::FamilyMismatch);
    }
    Candidate c;
    c.kind = CandidateKind::ServerReflexive;
    c.addr = addr;
    c.base = base;
    c.related = base;
    // Hashes the base and not the mapped address, so reflexive candidates gathered from one local
    // address share a foundation whatever their public address is.
    c.foundation = make_foundation(c.kind, base.ip);
    return c;
}

std::expected<Candidate, CandidateError>
Candidate::relayed(const SocketAddr& addr, const SocketAddr& local, std::string_view proto) {
    if (!is_udp(proto)) {
        return std::unexpected(CandidateError::UnsupportedProtocol);
    }
    if (!usable(addr.ip)) {
        return std::unexpected(CandidateError::UnusableAddress);
    }
    Candidate c;
    c.kind = CandidateKind::Relayed;
    c.addr = addr;
    // A relayed candidate is its own base; local is kept only as the related address that ends up
    // in raddr and rport.
    c.base = addr;
    c.related = local;
    c.foundation = make_foundation(c.kind, addr.ip);
    return c;
}

// The result starts at "candidate:" without an "a=" prefix, and parse accepts it with or without
// that word.
std::string Candidate::to_sdp_attribute() const {
    std::string out = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component,
                                  proto, priority, addr.ip.to_string(), addr.port, to_string(kind));
    if (related) {
        out += fmt::format(" raddr {} rport {}", related->ip.to_string(), related->port);
    }
    return out;
}

std::expected<Candidate, std::string> Candidate::parse(std::string_view text) {
    if (text.starts_with("candidate:")) {
        text.remove_prefix(10);
    }
    auto f = split_ws(text);
    // Fixed token positions: 0 foundation, 1 component, 2 protocol, 3 priority, 4 address, 5 port,
    // 6 the word "typ", 7 the kind. Extensions start at 8.
    if (f.size() < 8 || f[6] != "typ") {
        return std::unexpected(fmt::format("malformed candidate \"{}\"", text));
    }
    Candidate c;
    c.foundation = std::string(f[0]);
    auto component = parse_number<uint16_t>(f[1]);
    auto priority = parse_number<uint32_t>(f[3]);
    auto port = parse_number<uint16_t>(f[5]);
    if (c.foundation.empty() || c.foundation.size() > 32 || !component || !priority || !port) {
        return std::unexpected(fmt::format("malformed candidate \"{}\"", text));
    }
    c.component = *component;
    c.priority = *priority;
    if (!is_udp(f[2])) {
        return std::unexpected(fmt::format("candidate protocol {} not supported", f[2]));
    }
    // Names are not resolved here: a host name in the address position ends in an error.
    auto ip = IpAddr::parse(f[4]);
    if (!ip) {
        return std::unexpected(fmt::format("candidate address {} is not an IP address", f[4]));
    }
    c.addr = SocketAddr{*ip, *port};
    // The text does not carry the base, so the candidate's own address stands in for it.
    c.base = c.addr;
    if (f[7] == "host") {
        c.kind = CandidateKind::Host;
    } else if (f[7] == "srflx") {
        c.kind = CandidateKind::ServerReflexive;
    } else if (f[7] == "prflx") {
        c.kind = CandidateKind::PeerReflexive;
    } else if (f[7] == "relay") {
        c.kind = CandidateKind::Relayed;
    } else {
        return std::unexpected(fmt::format("unknown candidate type {}", f[7]));
    }
    std::optional<IpAddr> raddr;
    std::optional<uint16_t> rport;
    // Extensions come as key and value pairs. Unknown keys are skipped together with their value,
    // a trailing key without a value is ignored, and a repeated key replaces the earlier one.
    for (size_t i = 8; i + 1 < f.size(); i += 2) {
        if (f[i] == "raddr") {
            raddr = IpAddr::parse(f[i + 1]);
        } else if (f[i] == "rport") {
            rport = parse_number<uint16_t>(f[i + 1]);
        }
    }
    // Both halves are needed; if either is absent or does not parse, related stays unset and the
    // candidate is still accepted.
    if (raddr && rport) {
        c.related = SocketAddr{*raddr, *rport};
    }
    return c;
}

} // namespace kt_webrtc
