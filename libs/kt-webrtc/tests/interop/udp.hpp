#pragma once
// A UDP socket on 127.0.0.1 with an ephemeral port, and address conversions: the test side of
// the sans-IO boundary, as the transport does it for real.

#include "kt_webrtc/rtc.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <netinet/in.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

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
    Udp() { bind_to(htonl(INADDR_LOOPBACK)); }
    // Takes `owned_fd` (a UDP socket made elsewhere, e.g. inside a network namespace) and binds
    // it to an ephemeral port of `address` (network order).
    Udp(int owned_fd, in_addr_t address) : fd(owned_fd) { bind_to(address); }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;
    ~Udp() { close(fd); }
    void bind_to(in_addr_t address) {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = address;
        bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
        socklen_t len = sizeof s;
        getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        local = from_sockaddr(s);
    }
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

// Sends every datagram the stack has and hands its events to `on_event`; returns the stack's
// next deadline.
template <typename OnEvent>
kt_webrtc::Instant send_output(kt_webrtc::Rtc& rtc, const Udp& udp,
                               std::vector<std::string>& problems, OnEvent&& on_event) {
    using namespace kt_webrtc;
    while (true) {
        auto out = rtc.poll_output();
        if (auto* t = std::get_if<Timeout>(&out)) {
            return t->at;
        }
        if (auto* tx = std::get_if<Transmit>(&out)) {
            udp.send(tx->destination, tx->contents);
        } else if (auto* err = std::get_if<RtcError>(&out)) {
            problems.push_back(err->detail);
        } else if (auto* ev = std::get_if<Event>(&out)) {
            on_event(*ev);
        }
    }
}

// Hands one waiting datagram to the stack.
inline void receive_input(kt_webrtc::Rtc& rtc, const Udp& udp) {
    std::array<uint8_t, 2048> buf{};
    auto [src, n] = udp.recv(buf);
    if (n > 0) {
        (void)rtc.handle_input({src, udp.local, std::span<const uint8_t>(buf.data(), n),
                                std::chrono::steady_clock::now()});
    }
}

// Drops a peer's candidates that are not on loopback: only those are reachable here.
inline void keep_loopback_candidates(kt_webrtc::sdp::SessionDescription& description) {
    for (auto& m : description.media) {
        std::erase_if(m.candidates,
                      [](const kt_webrtc::Candidate& c) { return !c.addr.ip.is_loopback(); });
    }
}

// Applies a peer's answer text against our pending offer, with its loopback candidates only. An
// error text, empty on success.
[[maybe_unused]] std::string apply_answer(kt_webrtc::Rtc& rtc, kt_webrtc::PendingOffer pending,
                                          const std::string& text) {
    using namespace kt_webrtc;
    auto answer = SdpAnswer::parse(text);
    if (!answer) {
        return "answer: " + answer.error().detail + "\n" + text;
    }
    keep_loopback_candidates(answer->description);
    auto ok = rtc.sdp().accept_answer(std::move(pending), *answer);
    return ok ? std::string() : "accept_answer: " + ok.error().detail + "\n" + text;
}

} // namespace
