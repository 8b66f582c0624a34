/*
 * Moves bytes over a socket, plain or through TLS, with waits that a deadline or stop() can end.
 * OpenSSL never touches the socket: it reads and writes two memory buffers, and the code here
 * carries records between these and the socket. Once start_tls() has succeeded, reads and writes
 * go through the session, which io_m_ guards because a reader and a writer may use it from
 * different threads. start_tls() takes no lock, so it must be finished before such use begins.
 */
#include "stream.hpp"

#include "kt_trust/anchors.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace kt_desktop::signal {

namespace {

IoError os_failure(int error) {
    return IoError{IoError::Kind::failed, std::system_category().message(error)};
}

std::string tls_failure_text(SSL* ssl) {
    // The certificate check is asked first because its result names the cause more exactly than
    // the error queue. Both paths empty the queue, which belongs to the thread and would otherwise
    // colour a later failure.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        ERR_clear_error();
        return fmt::format("TLS error: certificate verify failed: {}",
                           X509_verify_cert_error_string(verify));
    }
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return fmt::format("TLS error: {}", reason != nullptr ? reason : "handshake failed");
}

int poll_timeout_ms(std::optional<kt_core::Instant> deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = *deadline - kt_core::Clock::now();
    // A deadline already past gives 0, which still polls once, so a socket that is ready counts as
    // ready.
    if (left <= kt_core::Duration::zero()) {
        return 0;
    }
    // Rounded up, so that a wait never ends just before its deadline and spins.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

} // namespace

// The socket has to be non-blocking: recv and send are tried first, and only their EAGAIN leads to
// wait(), where the deadline and stop() take effect.
Stream::Stream(kt_core::UniqueFd socket)
    : socket_(std::move(socket)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Stream::~Stream() {
    // Also frees the two memory buffers, which the session owns. Both calls accept null, so a
    // plain stream or a failed set-up needs no special case.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

// Nothing here reads the counter back, so the stop is lasting: every later wait() ends as stopped
// too. Calls that don't have to wait still go through.
void Stream::stop() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

// Ends both directions but keeps the descriptor open, so a thread waiting in poll wakes up and its
// next recv sees the end of the connection.
void Stream::shutdown() {
    (void)::shutdown(socket_.get(), SHUT_RDWR);
}

std::expected<void, IoError> Stream::wait(short events, std::optional<kt_core::Instant> deadline) {
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{socket_.get(), events, 0}, pollfd{wake_.get(), POLLIN, 0}};
        const int n = ::poll(fds.data(), fds.size(), poll_timeout_ms(deadline));
        // A signal cut the wait short; the next turn computes the timeout afresh from the
        // deadline, so interruptions don't lengthen it.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(os_failure(errno));
        }
        // Looked at before the socket, so that a stop wins even when data is ready as well.
        if (fds[1].revents != 0) {
            return std::unexpected(IoError{IoError::Kind::stopped, "stopped"});
        }
        if (n == 0) {
            return std::unexpected(IoError{IoError::Kind::timed_out, "timed out"});
        }
        // An error or hang-up shows itself in the recv or send that follows.
        return {};
    }
}

std::expected<void, IoError> Stream::send_all(std::string_view bytes,
                                              std::optional<kt_core::Instant> deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process. A send may take only part of the bytes; on an error or
        // timeout some may already be gone.
        const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(os_failure(errno));
        }
        if (auto ready = wait(POLLOUT, deadline); !ready) {
            return ready;
        }
    }
    return {};
}

std::expected<std::size_t, IoError> Stream::recv_some(std::span<char> buffer,
                                                      std::optional<kt_core::Instant> deadline) {
    for (;;) {
        const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        // Zero means the peer has finished sending. An empty buffer would give the same result, so
        // `buffer` must have room for at least one byte.
        if (n == 0) {
            return std::unexpected(IoError{IoError::Kind::closed, "connection closed"});
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(os_failure(errno));
        }
        if (auto ready = wait(POLLIN, deadline); !ready) {
            return std::unexpected(ready.error());
        }
    }
}

// Sends every record waiting in the session's output buffer. A chunk leaves that buffer before it
// is sent, so after an error the record stream has a gap and the session can't be carried on.
// Outside the handshake the caller holds io_m_, which keeps records in order.
std::expected<void, IoError> Stream::flush_tls(std::optional<kt_core::Instant> deadline) {
    BIO* out = SSL_get_wbio(ssl_);
    std::array<char, 16 * 1024> chunk{};
    for (;;) {
        const int n = BIO_read(out, chunk.data(), static_cast<int>(chunk.size()));
        if (n <= 0) {
            return {};
        }
        if (auto sent = send_all({chunk.data(), static_cast<std::size_t>(n)}, deadline); !sent) {
            return sent;
        }
    }
}

// Built anew for every connection: no session from an earlier connection is resumed.
std::expected<void, IoError> Stream::start_tls(const TlsTarget& target,
                                               std::optional<kt_core::Instant> deadline) {
    const auto setup_failed = [] {
        return std::unexpected(IoError{IoError::Kind::failed, "TLS error: set-up failed"});
    };
    // ctx_ and ssl_ are set without freeing earlier values, so this runs at most once per Stream.
    // Whatever is set up before a failure is left to the destructor.
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) {
        return setup_failed();
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    for (X509* cert : kt_trust::builtin_roots()) {
        X509_STORE_add_cert(store, cert);
    }
    // These certificates are trusted in addition to the built-in roots. The store takes its own
    // reference, so the one from read_pem() is released here.
    for (X509* cert : kt_trust::read_pem(target.test_ca_pem)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    ssl_ = SSL_new(ctx_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // Until SSL_set_bio() the two buffers belong to this function and have to be freed here;
    // BIO_free accepts null.
    if (ssl_ == nullptr || in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        return setup_failed();
    }
    // An empty input buffer then means "more to come" instead of end of stream, which is what
    // makes OpenSSL answer with WANT_READ below.
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl_, in, out);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (target.ip_literal) {
        // An address is checked against the certificate's addresses and is never sent as SNI.
        X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
    } else {
        // Sent as SNI, so a server with several names can pick its certificate. The flag below
        // accepts a wildcard only as a whole label: *.a.b can match, w*.a.b can't. The length 0
        // makes OpenSSL measure the host itself.
        SSL_set_tlsext_host_name(ssl_, target.host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
    }
    SSL_set_connect_state(ssl_);
    std::array<char, 16 * 1024> chunk{};
    for (;;) {
        // SSL_get_error() also looks at the thread's error queue, so leftovers must go first, and
        // it is asked right after the handshake step, before other calls come between.
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        // Flushed before the result is judged: the last step still leaves the client's closing
        // message in the buffer, and a failed one may leave an alert for the server.
        if (auto sent = flush_tls(deadline); !sent) {
            return sent;
        }
        if (r == 1) {
            return {};
        }
        if (err != SSL_ERROR_WANT_READ) {
            return std::unexpected(IoError{IoError::Kind::failed, tls_failure_text(ssl_)});
        }
        auto got = recv_some(chunk, deadline);
        if (!got) {
            if (got.error().kind == IoError::Kind::closed) {
                got.error().text = "TLS error: the server closed the connection";
            }
            return std::unexpected(got.error());
        }
        BIO_write(SSL_get_rbio(ssl_), chunk.data(), static_cast<int>(*got));
    }
}

std::expected<std::size_t, IoError> Stream::read_some(std::span<char> buffer,
                                                      std::optional<kt_core::Instant> deadline) {
    if (ssl_ == nullptr) {
        return recv_some(buffer, deadline);
    }
    std::array<char, 16 * 1024> records{};
    for (;;) {
        {
            // The lock covers the session and the flush, then is released at the end of this
            // block, so a writer isn't held up while this thread waits for data.
            std::lock_guard lock(io_m_);
            ERR_clear_error();
            std::size_t got = 0;
            // A record larger than `buffer` leaves its rest in the session, and the next call
            // returns it without touching the socket. Readiness of the socket alone therefore
            // doesn't tell whether data is left.
            const int r = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
            const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
            // Reading may answer the server (a key update): that goes out at once.
            if (auto sent = flush_tls(deadline); !sent) {
                return std::unexpected(sent.error());
            }
            if (r == 1) {
                return got;
            }
            // The server ended the session with a close alert, which counts as an orderly end like
            // a closed plain socket.
            if (err == SSL_ERROR_ZERO_RETURN) {
                return std::unexpected(IoError{IoError::Kind::closed, "TLS session closed"});
            }
            if (err != SSL_ERROR_WANT_READ) {
                return std::unexpected(IoError{IoError::Kind::failed, tls_failure_text(ssl_)});
            }
        }
        // Only this thread receives, so the records are taken without the lock.
        auto got = recv_some(records, deadline);
        if (!got) {
            return std::unexpected(got.error());
        }
        std::lock_guard lock(io_m_);
        BIO_write(SSL_get_rbio(ssl_), records.data(), static_cast<int>(*got));
    }
}

std::expected<void, IoError> Stream::write_all(std::string_view bytes,
                                               std::optional<kt_core::Instant> deadline) {
    // Taken for plain sockets too, so that two writers can't mix their bytes when a send is
    // partial.
    std::lock_guard lock(io_m_);
    if (ssl_ == nullptr) {
        return send_all(bytes, deadline);
    }
    ERR_clear_error();
    std::size_t written = 0;
    // A memory buffer takes everything: the write never waits inside the TLS session.
    if (!bytes.empty() && SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) {
        return std::unexpected(IoError{IoError::Kind::failed, tls_failure_text(ssl_)});
    }
    return flush_tls(deadline);
}

} // namespace kt_desktop::signal
