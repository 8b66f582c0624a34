#pragma once
// DTLS 1.2 (RFC 6347) over OpenSSL without sockets: records go in through a memory BIO, and every
// datagram OpenSSL writes is kept whole, so the caller sends what a UDP socket would have.
// The peer is authenticated by the certificate fingerprint from its SDP (RFC 8122), and the
// handshake negotiates DTLS-SRTP (RFC 5764).

#include "kt_webrtc/sdp.hpp"
#include "kt_webrtc/srtp.hpp"
#include "kt_webrtc/time.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kt_webrtc::dtls {

// An ECDSA P-256 key with a self-signed certificate, made once per connection.
class Certificate {
public:
    static std::shared_ptr<const Certificate> generate();
    ~Certificate();
    sdp::Fingerprint fingerprint() const; // SHA-256 of the DER form
    void* x509() const { return x509_; }  // X509*
    void* key() const { return key_; }    // EVP_PKEY*

    Certificate(void* x509, void* key) : x509_(x509), key_(key) {}
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

private:
    void* x509_;
    void* key_;
};

// The fingerprint of a DER certificate with the named hash ("sha-256", "sha-1", ...); nothing for
// an unknown hash.
std::optional<std::vector<uint8_t>> digest(std::string_view hash_function,
                                           std::span<const uint8_t> der);

enum class Role : uint8_t { Client, Server };

class Dtls {
public:
    Dtls(std::shared_ptr<const Certificate> cert, Role role, sdp::Fingerprint remote);
    ~Dtls();
    Dtls(const Dtls&) = delete;
    Dtls& operator=(const Dtls&) = delete;

    // The client sends its first flight; the server waits for it.
    void start(Instant now);
    // One received datagram of DTLS records. Application data comes out of take_app_data.
    void handle_datagram(std::span<const uint8_t> datagram, Instant now);
    void handle_timeout(Instant now);
    std::optional<Instant> poll_timeout() const;

    // One application datagram (an SCTP packet) as one record; false before the handshake or
    // after a failure.
    bool send(std::span<const uint8_t> data);
    void close();

    std::optional<std::vector<uint8_t>> poll_datagram();
    std::optional<std::vector<uint8_t>> take_app_data();

    bool started() const { return started_; }
    bool connected() const { return connected_; }
    bool failed() const { return failed_.has_value(); }
    // Why the connection ended: a fingerprint mismatch, an alert or a malformed handshake.
    const std::optional<std::string>& failure() const { return failed_; }
    bool peer_closed() const { return peer_closed_; }
    Role role() const { return role_; }
    // Available once connected, when the peer agreed to DTLS-SRTP.
    const std::optional<SrtpKeyingMaterial>& srtp_keys() const { return srtp_; }

private:
    void advance();
    void fail(std::string why);
    friend struct DtlsAccess;

    std::shared_ptr<const Certificate> cert_;
    Role role_;
    sdp::Fingerprint remote_;
    void* ctx_ = nullptr; // SSL_CTX*
    void* ssl_ = nullptr; // SSL*
    void* rbio_ = nullptr;
    std::deque<std::vector<uint8_t>> out_;
    std::deque<std::vector<uint8_t>> app_in_;
    std::vector<uint8_t> read_buf_;
    std::optional<Instant> deadline_;
    bool started_ = false;
    bool connected_ = false;
    bool peer_closed_ = false;
    bool fingerprint_mismatch_ = false;
    std::optional<std::string> failed_;
    std::optional<SrtpKeyingMaterial> srtp_;
};

} // namespace kt_webrtc::dtls
