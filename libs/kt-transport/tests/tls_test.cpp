// Relay streams over TLS against an in-process TLS server that shows what the client offers.
#include "kt_transport/stream.hpp"
#include "loopback.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <thread>

namespace kt_transport {
namespace {

using namespace std::chrono_literals;

using testing::TestPki;

// One TLS connection on loopback; records the ALPN list the client offered.
struct TlsServer {
    explicit TlsServer(const TestPki& pki) {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx, (pki.dir + "/server.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, (pki.dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_alpn_select_cb(
            ctx,
            [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
                static_cast<TlsServer*>(arg)->offered.assign(in, in + inlen);
                *out = in + 1;
                *outlen = in[0];
                return SSL_TLSEXT_ERR_OK;
            },
            this);
        fd = testing::listen_tcp_loopback(port);
    }
    ~TlsServer() {
        SSL_free(ssl);
        if (conn != Socket::kNone) {
            testing::close_socket(conn);
        }
        testing::close_socket(fd);
        SSL_CTX_free(ctx);
    }
    bool accept() {
        conn = testing::accept_one(fd);
        ssl = SSL_new(ctx);
        // OpenSSL takes a Winsock SOCKET as an int too.
        SSL_set_fd(ssl, static_cast<int>(conn));
        return SSL_accept(ssl) == 1;
    }
    std::string server() const { return fmt::format("127.0.0.1:{}", port); }

    SSL_CTX* ctx;
    SSL* ssl = nullptr;
    testing::Handle fd;
    testing::Handle conn = Socket::kNone;
    uint16_t port = 0;
    std::vector<uint8_t> offered;
};

TEST(Tls, OffersStunTurnCarriesMessagesAndEndsOnCloseNotify) {
    TestPki pki;
    ASSERT_TRUE(pki.ok);
    TlsServer server(pki);
    bool accepted = false;
    std::thread acceptor([&] { accepted = server.accept(); });
    StreamThreadsOwner threads;
    auto [tx, rx] = kt_core::Channel<RelayStreamData>::unbounded();
    auto stream =
        open_relay_stream(tx, server.server(), RelayProtocol::Tls, 9, *threads, TestTrust{pki.ca});
    acceptor.join();
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(accepted);
    const std::vector<uint8_t> stun_turn{9, 's', 't', 'u', 'n', '.', 't', 'u', 'r', 'n'};
    EXPECT_EQ(server.offered, stun_turn);

    const std::vector<uint8_t> out{0x40, 0x00, 0x00, 0x02, 1, 2, 0, 0};
    stream->send(out);
    std::vector<uint8_t> got(out.size());
    ASSERT_EQ(SSL_read(server.ssl, got.data(), static_cast<int>(got.size())), 8);
    EXPECT_EQ(got, out);

    const std::vector<uint8_t> in{0x40, 0x01, 0x00, 0x01, 7, 0, 0, 0};
    ASSERT_EQ(SSL_write(server.ssl, in.data(), static_cast<int>(in.size())), 8);
    auto message = rx.recv_timeout(2s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->relay, 9u);
    EXPECT_EQ(message->bytes, in);

    SSL_shutdown(server.ssl);
    auto end = rx.recv_timeout(2s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->bytes.empty());
}

TEST(Tls, CertificateForAnotherNameFailsTheHandshake) {
    TestPki pki;
    ASSERT_TRUE(pki.ok);
    TlsServer server(pki);
    std::thread acceptor([&] { (void)server.accept(); });
    StreamThreadsOwner threads;
    auto [tx, rx] = kt_core::Channel<RelayStreamData>::unbounded();
    // The certificate names 127.0.0.1, not localhost.
    auto previous = set_name_resolver_for_tests([](std::string_view text) {
        auto colon = text.rfind(':');
        return std::vector{*SocketAddr::parse("127.0.0.1" + std::string(text.substr(colon)))};
    });
    auto stream = open_relay_stream(tx, fmt::format("localhost:{}", server.port),
                                    RelayProtocol::Tls, 0, *threads, TestTrust{pki.ca});
    set_name_resolver_for_tests(previous);
    acceptor.join();
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(),
              fmt::format("TLS handshake with 127.0.0.1:{}: hostname mismatch", server.port));
}

} // namespace
} // namespace kt_transport
