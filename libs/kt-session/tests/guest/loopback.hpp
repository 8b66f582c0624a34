#pragma once
// The transport settings of the guest tests' own connections: loopback only, no STUN server.

#include "kt_transport/config.hpp"

namespace kt_session::guest::testing {

inline kt_transport::TransportConfig loopback_config() {
    kt_transport::TransportConfig c;
    c.loopback_only = true;
    c.stun_servers.clear();
    return c;
}

} // namespace kt_session::guest::testing
