#pragma once
// Test helpers on loopback: the plain socket calls the tests make as the other end (the same on
// Linux and under Windows' Winsock), and a throw-away CA with a server certificate for 127.0.0.1.

#include "kt_transport/sys.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#ifdef _WIN32
// Set here rather than for the program, whose precompiled header is shared with every test:
// windows.h's min and max macros would rewrite std::min, and its full form brings the old
// winsock.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kt_transport::testing {

using Handle = Socket::Native;

// A TCP socket listening on 127.0.0.1 on a port the system picked.
inline Handle listen_tcp_loopback(uint16_t& port) {
#ifdef _WIN32
    WSADATA data;
    (void)::WSAStartup(MAKEWORD(2, 2), &data); // counted: one more start is harmless
    Handle fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int len = sizeof(sockaddr_in);
#else
    Handle fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof(sockaddr_in);
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 4);
    return fd;
}

inline void close_socket(Handle fd) {
#ifdef _WIN32
    ::closesocket(fd);
#else
    ::close(fd);
#endif
}

inline Handle accept_one(Handle listener) {
    return ::accept(listener, nullptr, nullptr);
}

// Bytes sent in one call, or -1.
inline long send_bytes(Handle fd, std::span<const uint8_t> b) {
#ifdef _WIN32
    return ::send(fd, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0);
#else
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
#endif
}

// Receives until `b` is full, the peer closes (0) or the receive fails (-1).
inline long receive_bytes(Handle fd, std::span<uint8_t> b, bool whole = true) {
    const int flags = whole ? MSG_WAITALL : 0;
#ifdef _WIN32
    return ::recv(fd, reinterpret_cast<char*>(b.data()), static_cast<int>(b.size()), flags);
#else
    return ::recv(fd, b.data(), b.size(), flags);
#endif
}

inline void set_receive_timeout(Handle fd, std::chrono::seconds limit) {
#ifdef _WIN32
    const DWORD ms = static_cast<DWORD>(limit.count() * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

// Whether something waits to be read (or accepted) within `limit`.
inline bool readable_within(Handle fd, std::chrono::milliseconds limit) {
#ifdef _WIN32
    WSAPOLLFD p{fd, POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, static_cast<INT>(limit.count())) == 1;
#else
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
#endif
}

inline int int_option(Handle fd, int level, int option) {
    int value = 0;
#ifdef _WIN32
    int len = sizeof value;
    ::getsockopt(fd, level, option, reinterpret_cast<char*>(&value), &len);
#else
    socklen_t len = sizeof value;
    ::getsockopt(fd, level, option, &value, &len);
#endif
    return value;
}

// A throw-away CA ("kt-test-ca") and a server certificate for IP 127.0.0.1 signed by it, both
// P-256, made in process: ca.pem, server.pem and server.key in a temporary folder removed with the
// object, and the CA's text in `ca`.
struct TestPki {
    TestPki() {
        std::random_device random;
        dir = (std::filesystem::temp_directory_path() /
               fmt::format("kt-pki-{:08x}{:08x}", random(), random()))
                  .string();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        EVP_PKEY* ca_key = EVP_EC_gen("P-256");
        EVP_PKEY* server_key = EVP_EC_gen("P-256");
        X509* ca_cert = certificate(ca_key, "kt-test-ca", nullptr, ca_key, 1);
        X509* server_cert = certificate(server_key, "127.0.0.1", ca_cert, ca_key, 2);
        ok = ca_cert != nullptr && server_cert != nullptr &&
             write_pem(dir + "/ca.pem", [&](BIO* b) { return PEM_write_bio_X509(b, ca_cert); }) &&
             write_pem(dir + "/server.pem",
                       [&](BIO* b) { return PEM_write_bio_X509(b, server_cert); }) &&
             write_pem(dir + "/server.key", [&](BIO* b) {
                 return PEM_write_bio_PrivateKey(b, server_key, nullptr, nullptr, 0, nullptr,
                                                 nullptr);
             });
        X509_free(server_cert);
        X509_free(ca_cert);
        EVP_PKEY_free(server_key);
        EVP_PKEY_free(ca_key);
        std::ifstream in(dir + "/ca.pem");
        std::stringstream text;
        text << in.rdbuf();
        ca = text.str();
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

private:
    // Valid for two days from now; the CA's carries CA:TRUE, the server's its IP address.
    static X509* certificate(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key,
                             long serial) {
        if (key == nullptr || issuer_key == nullptr) {
            return nullptr;
        }
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 2 * 24 * 3600);
        X509_set_pubkey(x, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
        X509_set_issuer_name(x, X509_get_subject_name(issuer != nullptr ? issuer : x));
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
        const std::pair<int, const char*> extensions[] = {
            issuer == nullptr ? std::pair{NID_basic_constraints, "critical,CA:TRUE"}
                              : std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
            issuer == nullptr ? std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"}
                              : std::pair{NID_key_usage, "critical,digitalSignature"},
        };
        bool good = true;
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            good = good && e != nullptr && X509_add_ext(x, e, -1) == 1;
            X509_EXTENSION_free(e);
        }
        if (!good || X509_sign(x, issuer_key, EVP_sha256()) == 0) {
            X509_free(x);
            return nullptr;
        }
        return x;
    }

    template <typename Write>
    static bool write_pem(const std::string& path, Write write) {
        BIO* bio = BIO_new_file(path.c_str(), "w");
        if (bio == nullptr) {
            return false;
        }
        const bool written = write(bio) == 1;
        BIO_free(bio);
        return written;
    }
};

} // namespace kt_transport::testing
