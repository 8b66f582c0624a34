#pragma once
// What one transport is configured with, and the error its creation can end in.

#include "kt_core/os_error.hpp"
#include "kt_transport/relay_config.hpp"
#include "kt_webrtc/rtc.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kt_transport {

struct TransportConfig {
    // "host:port" texts asked for the server-reflexive address.
    std::vector<std::string> stun_servers{"stun.l.google.com:19302", "stun.cloudflare.com:3478"};
    std::optional<RelayConfig> relay;
    uint64_t initial_bitrate = 12'000'000;
    // Clamped to 500,000 ..= 1,000,000,000 wherever it is used.
    uint64_t max_bitrate = 160'000'000;
    // (first, last); tried in ascending order, whichever way round it is given.
    std::optional<std::pair<uint16_t, uint16_t>> udp_port_range;
    bool loopback = false;
    bool loopback_only = false;
    bool bandwidth_estimation = true;
    bool force_relay = false;
    bool ipv6 = true;
    bool loopback_ipv6 = false;
    // Receive threads discard everything and nothing is sent over UDP: only TCP or TLS relays
    // can carry traffic. Lets a test prove that a stream relay works on its own.
    bool drop_incoming = false;
    bool keep_audio_reorder = false;

    static TransportConfig defaults() { return TransportConfig{}; }
};

// A relay entry of the server's ICE list: its server text, URLs, user name and credential.
// URLs that do not parse are skipped; the first of each protocol wins.
RelayConfig relay_config_from_urls(std::string server, const std::vector<std::string>& urls,
                                   std::string username, std::string credential);

namespace transport_error {
struct Io {
    kt_core::OsError error;
};
struct Webrtc {
    kt_webrtc::RtcError error;
};
struct Sdp {
    std::string text;
};
struct NoUsableInterface {};
struct PeerClosed {};
// "Always use the relay" is on and no relay could be allocated.
struct NoRelay {};
} // namespace transport_error

struct TransportError {
    std::variant<transport_error::Io, transport_error::Webrtc, transport_error::Sdp,
                 transport_error::NoUsableInterface, transport_error::PeerClosed,
                 transport_error::NoRelay>
        value;

    // "io: {}", "webrtc: {}", "sdp: {}", "no usable network interface", "peer closed",
    // "relay forced but no TURN allocation".
    std::string display() const;
};

} // namespace kt_transport
