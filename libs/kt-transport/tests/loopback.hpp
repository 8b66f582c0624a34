#pragma once
// Test helpers on loopback: a listening TCP socket, and a throw-away CA with a server
// certificate for 127.0.0.1 made by the openssl tool.

#include "kt_test_support/child.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kt_transport::testing {

// A TCP socket listening on 127.0.0.1 on a port the system picked.
inline int listen_tcp_loopback(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 4);
    return fd;
}

// ca.pem, server.pem and server.key in a temporary folder, removed with the object.
struct TestPki {
    TestPki() {
        char tmpl[] = "/tmp/kt-pki-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
        const std::vector<std::vector<std::string>> steps = {
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj",
             "/CN=kt-test-ca"},
            {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
            {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem",
             "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days",
             "2", "-extfile", dir + "/ext.cnf"},
        };
        ok = true;
        for (const auto& argv : steps) {
            auto done = kt_test_support::run_command(argv, std::chrono::seconds(30));
            if (!done || !done->status.success()) {
                ok = false;
                break;
            }
        }
        std::ifstream in(dir + "/ca.pem");
        std::stringstream s;
        s << in.rdbuf();
        ca = s.str();
    }
    ~TestPki() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    std::string dir;
    std::string ca;
    bool ok = false;
};

} // namespace kt_transport::testing
