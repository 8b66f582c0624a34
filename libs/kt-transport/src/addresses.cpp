#include "socket_io.hpp"

#include <algorithm>
#include <cstring>
#ifndef _WIN32
#include <netdb.h>
#endif

namespace kt_transport {

unsigned to_sockaddr(const SocketAddr& a, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (a.family() == kt_webrtc::Family::V4) {
        auto& s = reinterpret_cast<sockaddr_in&>(out);
        s.sin_family = AF_INET;
        s.sin_port = htons(a.port);
        std::memcpy(&s.sin_addr, a.ip.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto& s = reinterpret_cast<sockaddr_in6&>(out);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(a.port);
    s.sin6_flowinfo = htonl(a.flowinfo);
    s.sin6_scope_id = a.scope_id;
    std::memcpy(&s.sin6_addr, a.ip.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

std::optional<SocketAddr> from_sockaddr(const sockaddr_storage& in) {
    SocketAddr out;
    if (in.ss_family == AF_INET) {
        const auto& s = reinterpret_cast<const sockaddr_in&>(in);
        out.port = ntohs(s.sin_port);
        std::memcpy(out.ip.bytes.data(), &s.sin_addr, 4);
        return out;
    }
    if (in.ss_family == AF_INET6) {
        const auto& s = reinterpret_cast<const sockaddr_in6&>(in);
        out.ip.family = kt_webrtc::Family::V6;
        out.port = ntohs(s.sin6_port);
        out.flowinfo = ntohl(s.sin6_flowinfo);
        out.scope_id = s.sin6_scope_id;
        std::memcpy(out.ip.bytes.data(), &s.sin6_addr, 16);
        return out;
    }
    return std::nullopt;
}

std::vector<SocketAddr> resolve_host(const std::string& host, const std::string& port) {
    if (!start_sockets()) {
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) {
        return {};
    }
    std::vector<SocketAddr> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        sockaddr_storage ss{};
        std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof ss));
        if (auto a = from_sockaddr(ss)) {
            out.push_back(*a);
        }
    }
    ::freeaddrinfo(list);
    return out;
}

} // namespace kt_transport
