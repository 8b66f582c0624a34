#pragma once
// A UDP socket on 127.0.0.1 with an ephemeral port, and address conversions: the test side of
// the sans-IO boundary, as the transport does it for real.

#include "kt_webrtc/net.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <span>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

using kt_webrtc::SocketAddr;

SocketAddr from_sockaddr(const sockaddr_in& s) {
    SocketAddr a;
    std::memcpy(a.ip.bytes.data(), &s.sin_addr, 4);
    a.port = ntohs(s.sin_port);
    return a;
}

sockaddr_in to_sockaddr(const SocketAddr& a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    std::memcpy(&s.sin_addr, a.ip.bytes.data(), 4);
    s.sin_port = htons(a.port);
    return s;
}

struct Udp {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    SocketAddr local;
    Udp() {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
        socklen_t len = sizeof s;
        getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        local = from_sockaddr(s);
    }
    ~Udp() { close(fd); }
    // One datagram: its sender and length, or length 0 on error.
    std::pair<SocketAddr, size_t> recv(std::span<uint8_t> buf) const {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        return {from_sockaddr(from), n > 0 ? static_cast<size_t>(n) : 0};
    }
    void send(const SocketAddr& to, std::span<const uint8_t> bytes) const {
        auto s = to_sockaddr(to);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&s), sizeof s);
    }
};

} // namespace
