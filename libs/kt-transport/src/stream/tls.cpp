/*
 * Runs a TLS client session in which OpenSSL itself never touches the socket: ciphertext passes
 * through two memory BIOs, one for received records and one for records to send. create sets up
 * trust, name checks and BIOs, and handshake alternates between OpenSSL and the socket. After
 * that, write and read convert data, and the caller fetches outgoing records with take_outgoing.
 * The class has no lock, so calls from different threads must be serialised by the caller.
 * OpenSSL's error queue is cleared before calls whose failure is examined, since SSL_get_error
 * also looks at old entries.
 */
#include "tls.hpp"

#include "kt_trust/anchors.hpp"
#include "kt_webrtc/net.hpp"
#include "socket_io.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace kt_transport {

namespace {

// OpenSSL wants a length byte before each protocol name, so the 9 must change if the name's length
// does.
constexpr unsigned char kAlpn[] = {9, 's', 't', 'u', 'n', '.', 't', 'u', 'r', 'n'};

std::string openssl_error_text(const char* fallback) {
    // Takes the oldest queued error, which is usually the cause, and discards the rest.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) {
        return fallback;
    }
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// A trailing dot is accepted, any other empty label is not: "a.b." passes, "a..b" fails. A label
// may have 63 characters, the whole name 253.
bool valid_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) {
        return false;
    }
    size_t label = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok || ++label > 63) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string tls_server_name(std::string_view server) {
    // "[2001:db8::1]:5349" is cut at the last colon to "[2001:db8::1]" and then loses its
    // brackets.
    auto colon = server.rfind(':');
    std::string_view name = colon == std::string_view::npos ? server : server.substr(0, colon);
    while (name.starts_with('[')) {
        name.remove_prefix(1);
    }
    while (name.ends_with(']')) {
        name.remove_suffix(1);
    }
    return std::string(name);
}

std::expected<std::unique_ptr<TlsSession>, std::string>
TlsSession::create(const std::string& name, const std::optional<TestTrust>& test_trust) {
    bool ip_literal = kt_webrtc::IpAddr::parse(name).has_value();
    if (!ip_literal && !valid_dns_name(name)) {
        return std::unexpected(fmt::format("{}: {}", name, "invalid DNS name"));
    }
    std::unique_ptr<TlsSession> s(new TlsSession);
    s->ctx_ = SSL_CTX_new(TLS_client_method());
    if (!s->ctx_) {
        return std::unexpected(openssl_error_text("TLS configuration failed"));
    }
    SSL_CTX_set_min_proto_version(s->ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(s->ctx_, TLS1_3_VERSION);
    SSL_CTX_set_verify(s->ctx_, SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(s->ctx_);
    if (test_trust) {
        // A test's anchors replace the built-in roots rather than adding to them. The store takes
        // its own reference, so these certificates can be freed at once.
        for (X509* cert : kt_trust::read_pem(test_trust->pem)) {
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
    } else {
        for (X509* cert : kt_trust::builtin_roots()) {
            X509_STORE_add_cert(store, cert);
        }
    }
    ERR_clear_error();
    // Unlike most OpenSSL calls used here, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(s->ctx_, kAlpn, sizeof kAlpn) != 0) {
        return std::unexpected(openssl_error_text("cannot set ALPN"));
    }
    s->ssl_ = SSL_new(s->ctx_);
    if (!s->ssl_) {
        return std::unexpected(openssl_error_text("TLS session creation failed"));
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl_);
    if (ip_literal) {
        // IP literals are checked against the certificate's IP addresses and not sent as SNI.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
            return std::unexpected(fmt::format("{}: {}", name, "invalid IP address"));
        }
    } else {
        // Refuses wildcards that cover part of a label, such as "f*.example.com"; "*.example.com"
        // can still match.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set_tlsext_host_name(s->ssl_, name.c_str()) != 1 ||
            SSL_set1_host(s->ssl_, name.c_str()) != 1) {
            return std::unexpected(
                fmt::format("{}: {}", name, openssl_error_text("invalid DNS name")));
        }
    }
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (!rbio || !wbio) {
        BIO_free(rbio);
        BIO_free(wbio);
        return std::unexpected(openssl_error_text("TLS session creation failed"));
    }
    // Makes an empty read buffer mean "try again" instead of end of file, so OpenSSL answers
    // SSL_ERROR_WANT_READ when it needs more records.
    BIO_set_mem_eof_return(rbio, -1);
    // The SSL object owns both BIOs from here on and SSL_free releases them, so a later error path
    // must not free them.
    SSL_set_bio(s->ssl_, rbio, wbio);
    SSL_set_connect_state(s->ssl_);
    return s;
}

TlsSession::~TlsSession() {
    // Both calls accept null, so a session that create gave up on halfway is released here as
    // well.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

std::expected<void, std::string> TlsSession::handshake(Socket::Native socket) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> in(16384);
    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl_);
        int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        // Sent before the result is examined: on success the client's last flight may still be
        // due, and a failure may have queued an alert for the server.
        take_outgoing(out);
        size_t sent = 0;
        while (sent < out.size()) {
            auto n = send_some(socket, std::span(out).subspan(sent));
            if (!n) {
                return std::unexpected(n.error().display());
            }
            if (*n == 0) {
                return std::unexpected(OsError{EPIPE}.display());
            }
            sent += *n;
        }
        if (r == 1) {
            return {};
        }
        if (err != SSL_ERROR_WANT_READ) {
            // A rejected certificate has its own reason here, which says more than the general
            // handshake error.
            long verify = SSL_get_verify_result(ssl_);
            if (verify != X509_V_OK) {
                ERR_clear_error();
                return std::unexpected(X509_verify_cert_error_string(verify));
            }
            return std::unexpected(openssl_error_text("TLS handshake failed"));
        }
        auto n = receive_some(socket, in);
        if (!n) {
            // The receive time-out reads as "would block" on Linux.
            const int e = n.error().code == EAGAIN ? ETIMEDOUT : n.error().code;
            return std::unexpected(OsError{e}.display());
        }
        if (*n == 0) {
            return std::unexpected(std::string("connection closed by the server"));
        }
        BIO_write(SSL_get_rbio(ssl_), in.data(), static_cast<int>(*n));
    }
}

std::expected<void, std::string> TlsSession::write(std::span<const uint8_t> data) {
    if (data.empty()) {
        return {};
    }
    ERR_clear_error();
    size_t written = 0;
    // The memory BIO grows as needed, so a write does not wait for the network; anything short of
    // the full length counts as a failure.
    if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1 || written != data.size()) {
        return std::unexpected(openssl_error_text("TLS write failed"));
    }
    return {};
}

void TlsSession::take_outgoing(std::vector<uint8_t>& out) {
    out.clear();
    BIO* wbio = SSL_get_wbio(ssl_);
    size_t pending = BIO_ctrl_pending(wbio);
    if (pending == 0) {
        return;
    }
    // `out` is replaced, not appended to, and ends up exactly as long as what was read.
    out.resize(pending);
    int n = BIO_read(wbio, out.data(), static_cast<int>(pending));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
}

bool TlsSession::has_outgoing() const {
    return BIO_ctrl_pending(SSL_get_wbio(ssl_)) > 0;
}

void TlsSession::queue_close_notify() {
    // A second SSL_shutdown would go on to look for the server's reply, so only the first call
    // gets through. The alert stays in the write BIO until take_outgoing fetches it.
    if (!close_queued_) {
        close_queued_ = true;
        (void)SSL_shutdown(ssl_);
        ERR_clear_error();
    }
}

TlsSession::ReadResult TlsSession::read(std::span<const uint8_t> records,
                                        std::vector<uint8_t>& out) {
    if (BIO_write(SSL_get_rbio(ssl_), records.data(), static_cast<int>(records.size())) !=
        static_cast<int>(records.size())) {
        ERR_clear_error();
        return ReadResult{true, std::nullopt};
    }
    // TLS limits a record's plaintext to 16384 bytes, so one call can take a whole record.
    uint8_t chunk[16384];
    // The input may hold several records or only part of one, so this decrypts until OpenSSL asks
    // for more. Bytes decrypted before a close or an error are already in `out`.
    for (;;) {
        ERR_clear_error();
        size_t n = 0;
        if (SSL_read_ex(ssl_, chunk, sizeof chunk, &n) == 1) {
            out.insert(out.end(), chunk, chunk + n);
            continue;
        }
        int err = SSL_get_error(ssl_, 0);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            return {};
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
            return ReadResult{true, std::nullopt};
        }
        return ReadResult{false, openssl_error_text("TLS error")};
    }
}

} // namespace kt_transport
