#pragma once
// Test helpers on loopback: a listening TCP socket, and a throw-away CA with a server
// certificate for 127.0.0.1 made by the openssl tool.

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
        std::string cmd = fmt::format(
            "cd {0} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
            "-keyout ca.key -out ca.pem -days 2 -subj /CN=kt-test-ca >/dev/null 2>&1 && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
            "-out server.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1",
            dir);
        ok = std::system(cmd.c_str()) == 0;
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
