/*
 * Runs a DTLS 1.2 session in memory, with OpenSSL doing the protocol while the caller moves
 * datagrams and time. Received datagrams pass through a memory BIO, advance continues the
 * handshake or reads records, and what OpenSSL writes lands in out_ for poll_datagram. Decrypted
 * records wait in app_in_ for take_app_data. The caller drains both queues after feeding the
 * session and calls handle_timeout when poll_timeout falls due, or a lost flight is not repeated.
 * The first failure is kept and stops further protocol work.
 */
#include "dtls/dtls.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kt_webrtc::dtls {

namespace {

// Handshake flights are cut to fit a datagram that crosses any path, TURN included.
constexpr long kMtu = 1200;
// Nothing larger than one UDP payload is a datagram.
constexpr size_t kMaxDatagram = 65535;
// In order of preference, GCM first, in the colon-separated form OpenSSL parses.
constexpr std::string_view kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
// Both ends must export with the same label bytes, or they derive different SRTP keys.
constexpr std::string_view kExporterLabel = "EXTRACTOR-dtls_srtp";

SSL* ssl_of(void* p) {
    return static_cast<SSL*>(p);
}

// Reports the oldest queued OpenSSL error and drops the rest, so that a later SSL_get_error does
// not trip over them. With an empty queue the text is the caller's alone.
std::string openssl_error(std::string_view what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) {
        return std::string(what);
    }
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    return fmt::format("{}: {}", what, buf.data());
}

// A write BIO that keeps each datagram OpenSSL writes apart, so flights leave as OpenSSL cut
// them. Reads use a plain memory BIO fed one datagram at a time.
int out_write(BIO* b, const char* data, int len) {
    auto* q = static_cast<std::deque<std::vector<uint8_t>>*>(BIO_get_data(b));
    if (len <= 0) {
        return 0;
    }
    auto* p = reinterpret_cast<const uint8_t*>(data);
    q->emplace_back(p, p + len);
    return len;
}

// OpenSSL flushes after writing a flight and takes a result that is not positive as a failure,
// hence the 1.
long out_ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        return 28; // IPv4 + UDP
    default:
        return 0;
    }
}

// A BIO that is not marked initialised refuses writes. The queue it fills is attached later with
// BIO_set_data.
int out_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

// One method table serves all sessions and lives as long as the process; call_once keeps two
// threads from building it twice.
BIO_METHOD* out_method() {
    static std::once_flag once;
    static BIO_METHOD* method = nullptr;
    std::call_once(once, [] {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kt-dtls-out");
        BIO_meth_set_write(method, out_write);
        BIO_meth_set_ctrl(method, out_ctrl);
        BIO_meth_set_create(method, out_create);
    });
    return method;
}

const EVP_MD* digest_by_name(std::string_view hash_function) {
    // SDP writes "sha-256"; OpenSSL names it "SHA256".
    std::string name;
    for (char c : hash_function) {
        if (c != '-') {
            name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
    }
    // An explicit list: a name outside it, MD5 included, gives no digest even if OpenSSL knows it.
    if (name != "SHA1" && name != "SHA224" && name != "SHA256" && name != "SHA384" &&
        name != "SHA512") {
        return nullptr;
    }
    return EVP_get_digestbyname(name.c_str());
}

// Asks for the length first, then encodes. i2d_X509 moves the pointer it is given past the output,
// so it gets the copy p.
std::vector<uint8_t> der_of(X509* cert) {
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) {
        return {};
    }
    std::vector<uint8_t> der(static_cast<size_t>(len));
    auto* p = der.data();
    i2d_X509(cert, &p);
    return der;
}

} // namespace

std::optional<std::vector<uint8_t>> digest(std::string_view hash_function,
                                           std::span<const uint8_t> der) {
    const EVP_MD* md = digest_by_name(hash_function);
    if (!md) {
        return std::nullopt;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    if (EVP_Digest(der.data(), der.size(), out.data(), &len, md, nullptr) != 1) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(out.begin(), out.begin() + len);
}

// The steps are chained through ok: after the first failure the rest are skipped, so none of them
// sees a null key or certificate. On success the Certificate owns x and key.
std::shared_ptr<const Certificate> Certificate::generate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_NAME* name = X509_NAME_new();
    uint64_t serial = 0;
    bool ok = key && x && name &&
              RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1;
    // X.509 counts versions from zero, so 2 means v3. The shift leaves 63 random bits, which fit a
    // positive DER integer of at most eight bytes.
    ok = ok && X509_set_version(x, 2) == 1 &&
         ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1) == 1;
    // A day back covers a peer whose clock lags; peers check the fingerprint, not the dates.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -86400) &&
         X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
    // Subject and issuer are the same name because the key signs its own certificate. X509_sign
    // returns the signature's length, so success is a value above 0.
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("kestrune"), -1, -1,
                                    0) == 1 &&
         X509_set_subject_name(x, name) == 1 && X509_set_issuer_name(x, name) == 1 &&
         X509_set_pubkey(x, key) == 1 && X509_sign(x, key, EVP_sha256()) > 0;
    X509_NAME_free(name);
    if (!ok) {
        // Without a certificate there is no connection at all: a broken crypto library is a
        // fault of the process, not an input error.
        X509_free(x);
        EVP_PKEY_free(key);
        std::abort();
    }
    return std::make_shared<Certificate>(x, key);
}

Certificate::~Certificate() {
    X509_free(static_cast<X509*>(x509_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

sdp::Fingerprint Certificate::fingerprint() const {
    auto der = der_of(static_cast<X509*>(x509_));
    return {"sha-256", digest("sha-256", der).value_or(std::vector<uint8_t>{})};
}

struct DtlsAccess {
    // The whole chain check: the leaf must be the certificate the SDP named.
    static int verify(X509_STORE_CTX* store, void* arg) {
        auto* d = static_cast<Dtls*>(arg);
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        if (!leaf) {
            return 0;
        }
        // An unknown hash name yields no digest and counts as a mismatch, so the handshake fails
        // instead of going on unchecked. The flag lets advance name this cause instead of
        // OpenSSL's general error.
        auto got = digest(d->remote_.hash_function, der_of(leaf));
        if (!got || *got != d->remote_.value) {
            d->fingerprint_mismatch_ = true;
            X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
            return 0;
        }
        return 1;
    }
};

// Prepares the session but sends nothing. After an early return failed_ is set, and the destructor
// releases whatever ctx_ already holds.
Dtls::Dtls(std::shared_ptr<const Certificate> cert, Role role, sdp::Fingerprint remote)
    : cert_(std::move(cert)), role_(role), remote_(std::move(remote)) {
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    if (!ctx) {
        fail(openssl_error("DTLS context"));
        return;
    }
    ctx_ = ctx;
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    if (SSL_CTX_use_certificate(ctx, static_cast<X509*>(cert_->x509())) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(cert_->key())) != 1 ||
        // Returns 0 on success, unlike its neighbours.
        SSL_CTX_set_tlsext_use_srtp(ctx, std::string(kSrtpProfiles).c_str()) != 0) {
        fail(openssl_error("DTLS context"));
        return;
    }
    // Every connection has a fresh certificate: a session to resume never exists.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // With these flags a server asks for a certificate too, and a client that sends none fails the
    // handshake; otherwise its fingerprint would not be checked.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Replaces OpenSSL's own chain check, which a self-signed certificate would not pass. The
    // callback keeps this pointer, which stays valid because Dtls can be neither copied nor moved.
    SSL_CTX_set_cert_verify_callback(ctx, &DtlsAccess::verify, this);
    SSL* ssl = SSL_new(ctx);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(out_method());
    if (!ssl || !rbio || !wbio) {
        SSL_free(ssl);
        BIO_free(rbio);
        BIO_free(wbio);
        fail(openssl_error("DTLS session"));
        return;
    }
    // An empty input BIO must read as "try again later" and not as end of file, or waiting for the
    // peer would end the handshake.
    BIO_set_mem_eof_return(rbio, -1);
    BIO_set_data(wbio, &out_);
    // The session now owns both BIOs, so rbio_ is borrowed and must not be freed on its own.
    SSL_set_bio(ssl, rbio, wbio);
    ssl_ = ssl;
    rbio_ = rbio;
    // OpenSSL is told the payload size instead of asking the BIO for it: 1200 - 28 = 1172 bytes.
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, kMtu - 28);
    if (role == Role::Client) {
        SSL_set_connect_state(ssl);
    } else {
        SSL_set_accept_state(ssl);
    }
}

Dtls::~Dtls() {
    SSL_free(ssl_of(ssl_));
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// The first reason is kept, and clearing the deadline stops poll_timeout from asking for more
// calls.
void Dtls::fail(std::string why) {
    if (!failed_) {
        failed_ = std::move(why);
    }
    deadline_.reset();
}

// The order matters: handle_timeout does nothing until started_ is set, and the client's first
// flight must have set OpenSSL's timer before the deadline is read from it.
void Dtls::start(Instant now) {
    if (started_ || failed_) {
        return;
    }
    started_ = true;
    advance();
    handle_timeout(now);
}

void Dtls::handle_datagram(std::span<const uint8_t> datagram, Instant now) {
    if (failed_ || !ssl_ || datagram.empty() || datagram.size() > kMaxDatagram) {
        return;
    }
    started_ = true;
    BIO_write(static_cast<BIO*>(rbio_), datagram.data(), static_cast<int>(datagram.size()));
    advance();
    // A datagram OpenSSL could not use must not run into the next one.
    (void)BIO_reset(static_cast<BIO*>(rbio_));
    handle_timeout(now);
}

// Goes as far as the buffered input allows. A completed handshake falls through to the read loop,
// because the datagram that ends it may carry application data as well.
void Dtls::advance() {
    SSL* ssl = ssl_of(ssl_);
    // SSL_get_error also looks at this thread's error queue: an old entry would turn a plain wait
    // for input into a failure.
    ERR_clear_error();
    if (!connected_) {
        int r = SSL_do_handshake(ssl);
        if (r != 1) {
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                return;
            }
            if (fingerprint_mismatch_) {
                fail("DTLS: the peer's certificate does not match the fingerprint in its SDP");
            } else {
                fail(openssl_error("DTLS handshake"));
            }
            return;
        }
        connected_ = true;
        if (const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl)) {
            bool gcm = p->id == SRTP_AEAD_AES_128_GCM;
            size_t key = 16;
            size_t salt = gcm ? 12 : 14;
            // With GCM this is 2 * (16 + 12) = 56 bytes: side 0 gets bytes 0-15 and salt 32-43,
            // side 1 gets 16-31 and 44-55. The other profile has 14-byte salts and needs 60.
            std::vector<uint8_t> m(2 * (key + salt));
            if (SSL_export_keying_material(ssl, m.data(), m.size(), kExporterLabel.data(),
                                           kExporterLabel.size(), nullptr, 0, 0) == 1) {
                // client key, server key, client salt, server salt (RFC 5764 section 4.2)
                auto half = [&](size_t side) {
                    std::vector<uint8_t> out(m.begin() + static_cast<long>(side * key),
                                             m.begin() + static_cast<long>((side + 1) * key));
                    auto s = m.begin() + static_cast<long>(2 * key + side * salt);
                    out.insert(out.end(), s, s + static_cast<long>(salt));
                    return out;
                };
                // Our own half is passed first, then the peer's: sides 0 and 1 for a client, 1 and
                // 0 for a server.
                size_t mine = role_ == Role::Client ? 0 : 1;
                srtp_ = SrtpKeyingMaterial{gcm ? SrtpProfile::AeadAes128Gcm
                                               : SrtpProfile::Aes128CmSha1_80,
                                           half(mine), half(1 - mine)};
            }
        }
    }
    read_buf_.resize(kMaxDatagram);
    // One SSL_read returns data of at most one record, so each record stays a separate entry in
    // app_in_.
    while (true) {
        int n = SSL_read(ssl, read_buf_.data(), static_cast<int>(read_buf_.size()));
        if (n > 0) {
            app_in_.emplace_back(read_buf_.begin(), read_buf_.begin() + n);
            continue;
        }
        int e = SSL_get_error(ssl, n);
        // The peer's close_notify is an orderly end, so it does not set failed_.
        if (e == SSL_ERROR_ZERO_RETURN) {
            peer_closed_ = true;
        } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            fail(openssl_error("DTLS read"));
        }
        return;
    }
}

void Dtls::handle_timeout(Instant now) {
    if (failed_ || !ssl_ || !started_) {
        return;
    }
    SSL* ssl = ssl_of(ssl_);
    if (!connected_) {
        // OpenSSL keeps its handshake timer on the system clock and offers no way to hand it
        // ours: our deadline mirrors its remaining time, and a flight is sent again when this
        // runs after OpenSSL's own timer ran out. A simulation on a fast virtual clock therefore
        // sees handshake retransmissions late, never early.
        if (DTLSv1_handle_timeout(ssl) < 0) {
            fail(openssl_error("DTLS handshake timed out"));
            return;
        }
    }
    // With 1 s and 500000 us left, the deadline becomes now + 1.5 s. Once connected it is cleared.
    timeval tv{};
    if (!connected_ && DTLSv1_get_timeout(ssl, &tv) == 1) {
        deadline_ = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    } else {
        deadline_.reset();
    }
}

std::optional<Instant> Dtls::poll_timeout() const {
    return deadline_;
}

// A refused write shows in the result alone and does not mark the session as failed.
bool Dtls::send(std::span<const uint8_t> data) {
    if (!connected_ || failed_ || data.empty()) {
        return false;
    }
    ERR_clear_error();
    int n = SSL_write(ssl_of(ssl_), data.data(), static_cast<int>(data.size()));
    if (n <= 0) {
        ERR_clear_error();
        return false;
    }
    return true;
}

// SSL_shutdown puts a close_notify into out_, so poll_datagram has to be drained once more for the
// peer to learn of it.
void Dtls::close() {
    if (connected_ && !failed_ && ssl_) {
        ERR_clear_error();
        SSL_shutdown(ssl_of(ssl_));
        ERR_clear_error();
    }
    deadline_.reset();
}

std::optional<std::vector<uint8_t>> Dtls::poll_datagram() {
    if (out_.empty()) {
        return std::nullopt;
    }
    auto d = std::move(out_.front());
    out_.pop_front();
    return d;
}

std::optional<std::vector<uint8_t>> Dtls::take_app_data() {
    if (app_in_.empty()) {
        return std::nullopt;
    }
    auto d = std::move(app_in_.front());
    app_in_.pop_front();
    return d;
}

} // namespace kt_webrtc::dtls
