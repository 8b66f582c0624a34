#pragma once
// The address a test needs to exercise what gathering does only off loopback (STUN probes).

#include "kt_transport/network.hpp"

#include <optional>

namespace kt_transport::testing {

// The first IPv4 address of this machine that gathering would use besides loopback; tests that
// need one skip without it.
inline std::optional<SocketAddr> non_loopback_v4() {
    auto listed = interface_addresses();
    if (!listed) {
        return std::nullopt;
    }
    TransportConfig config;
    config.ipv6 = false;
    for (const auto& ip : select_local_addresses(config, *listed)) {
        if (!ip.is_loopback()) {
            return SocketAddr{ip, 0, 0, 0};
        }
    }
    return std::nullopt;
}

} // namespace kt_transport::testing
