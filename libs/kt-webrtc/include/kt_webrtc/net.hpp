#pragma once
// Socket addresses as the stack sees them: plain values, no OS types, so the protocol cores stay
// portable and the transport converts at its socket boundary.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kt_webrtc {

enum class Family : uint8_t { V4, V6 };

struct IpAddr {
    Family family = Family::V4;
    // IPv4 uses the first four bytes.
    std::array<uint8_t, 16> bytes{};

    static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
    static IpAddr v6(const std::array<uint8_t, 16>& bytes);
    // Dotted quad or RFC 4291 text (with "::" compression); no brackets, no zone.
    static std::optional<IpAddr> parse(std::string_view text);

    std::string to_string() const;
    bool is_unspecified() const;
    bool is_loopback() const;
    bool is_link_local() const;
    bool is_multicast() const;
    bool is_broadcast() const;

    friend bool operator==(const IpAddr&, const IpAddr&) = default;
    friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddr {
    IpAddr ip;
    uint16_t port = 0;
    // IPv6 only; compared in full like the transport compares paths.
    uint32_t flowinfo = 0;
    uint32_t scope_id = 0;

    // "1.2.3.4:5" or "[::1]:5".
    static std::optional<SocketAddr> parse(std::string_view text);
    std::string to_string() const;
    Family family() const { return ip.family; }

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
    friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

} // namespace kt_webrtc
