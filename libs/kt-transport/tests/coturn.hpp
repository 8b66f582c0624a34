#pragma once
// A coturn server for one test: loopback only, free ports, a temporary configuration with
// long-term credentials, a test CA and server certificate for TLS; stopped with the object.

#include "kt_test_support/child.hpp"
#include "kt_webrtc/net.hpp"
#include "loopback.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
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
    // Datagrams the kernel dropped because one of the server's own UDP sockets was full: what
    // the server lost by itself, as opposed to what never reached it.
    uint64_t receive_drops() const;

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

// The kernel's identity (inode) of a socket, and the datagrams dropped at the full receive
// queues of the sockets named, as the network namespace of process `pid` counts them (Linux).
uint64_t socket_inode(int fd);
std::set<uint64_t> socket_inodes_of(pid_t pid);
uint64_t udp_receive_drops(pid_t pid, const std::set<uint64_t>& inodes);

} // namespace kt_transport::testing
