#include "kt_transport/config.hpp"

#include "kt_transport/stun.hpp"

#include <fmt/format.h>

namespace kt_transport {

RelayConfig relay_config_from_urls(std::string server, const std::vector<std::string>& urls,
                                   std::string username, std::string credential) {
    RelayConfig config{std::move(server), std::move(username), std::move(credential), std::nullopt,
                       std::nullopt};
    bool udp_taken = false;
    for (const auto& url : urls) {
        auto parsed = parse_turn_url(url);
        if (!parsed) {
            continue;
        }
        auto& [protocol, text] = *parsed;
        switch (protocol) {
        case RelayProtocol::Udp:
            if (!udp_taken) {
                config.udp_server = std::move(text);
                udp_taken = true;
            }
            break;
        case RelayProtocol::Tcp:
            if (!config.tcp_server) {
                config.tcp_server = std::move(text);
            }
            break;
        case RelayProtocol::Tls:
            if (!config.tls_server) {
                config.tls_server = std::move(text);
            }
            break;
        }
    }
    return config;
}

std::string TransportError::display() const {
    struct Visitor {
        std::string operator()(const transport_error::Io& e) const {
            return fmt::format("io: {}", e.error.display());
        }
        std::string operator()(const transport_error::Webrtc& e) const {
            return fmt::format("webrtc: {}", e.error.display());
        }
        std::string operator()(const transport_error::Sdp& e) const {
            return fmt::format("sdp: {}", e.text);
        }
        std::string operator()(const transport_error::NoUsableInterface&) const {
            return "no usable network interface";
        }
        std::string operator()(const transport_error::PeerClosed&) const { return "peer closed"; }
        std::string operator()(const transport_error::NoRelay&) const {
            return "relay forced but no TURN allocation";
        }
    };
    return std::visit(Visitor{}, value);
}

} // namespace kt_transport
