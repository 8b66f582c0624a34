#pragma once
// A coturn server for one test: loopback only, free ports, a temporary configuration with
// long-term credentials, a test CA and server certificate for TLS; stopped with the object.

#include "kt_test_support/child.hpp"
#include "kt_webrtc/net.hpp"
#include "loopback.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kt_transport::testing {

struct CoturnOptions {
    // The IPv4 address it listens and relays on; another than loopback serves peers in other
    // network namespaces (the server is then started from a thread inside its namespace).
    std::string address = "127.0.0.1";
    int stale_nonce_seconds = 0; // 0: coturn's default
    std::vector<std::string> extra_lines;
};

class Coturn {
public:
    explicit Coturn(const CoturnOptions& options = {});
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    bool running() const { return server_ && ready_; }
    std::string udp_server() const; // "address:port", also the TCP one
    std::string tls_server() const;
    kt_webrtc::SocketAddr address() const;
    const std::string& ca_pem() const { return ca_pem_; }
    std::string log() const;

    static constexpr const char* kUser = "kt-user";
    static constexpr const char* kPassword = "kt-secret";
    static constexpr const char* kRealm = "kestrune.test";

private:
    TestPki pki_;
    std::string address_;
    std::string dir_;
    bool ready_ = false;
    uint16_t port_ = 0;
    uint16_t tls_port_ = 0;
    std::string ca_pem_;
    // Last, so that the server stops before its folder goes.
    std::optional<kt_test_support::ChildProcess> server_;
};

} // namespace kt_transport::testing
