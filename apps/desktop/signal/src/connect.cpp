#include "kt_core/text.hpp"
#include "kt_core/thread.hpp"
#include "kt_desktop/signal/connection.hpp"
#include "kt_trust/anchors.hpp"
#include "socket_task.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <optional>

namespace kt_desktop::signal {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr std::string_view kFailurePrefix = "Signalisation injoignable : ";

std::unexpected<std::string> failure(std::string_view description) {
    return std::unexpected(fmt::format("{}{}", kFailurePrefix, description));
}

// ---- the URL ----

struct Url {
    std::string scheme;
    std::string host;      // without brackets
    std::string authority; // as written, for the Host header
    std::optional<std::uint16_t> port;
    std::string target; // path and query: never part of an error text, it holds the token
    bool ip_literal = false;
};

std::expected<Url, std::string> parse_url(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) {
        return std::unexpected("URL error: relative URL without a base");
    }
    Url url;
    for (const char c : text.substr(0, sep)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::unexpected("URL error: invalid scheme");
        }
        url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string_view rest = text.substr(sep + 3);
    const auto auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
    tail = tail.substr(0, tail.find('#'));
    if (authority.find('@') != std::string_view::npos) {
        return std::unexpected("URL error: credentials in the address are not supported");
    }
    std::string_view port_text;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected("URL error: invalid IPv6 address");
        }
        url.host = authority.substr(1, close - 1);
        in6_addr probe{};
        if (inet_pton(AF_INET6, url.host.c_str(), &probe) != 1) {
            return std::unexpected("URL error: invalid IPv6 address");
        }
        url.ip_literal = true;
        const auto after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) {
            return std::unexpected("URL error: invalid port number");
        }
        port_text = after.empty() ? after : after.substr(1);
    } else {
        const auto colon = authority.rfind(':');
        url.host = authority.substr(0, colon);
        port_text = colon == std::string_view::npos ? "" : authority.substr(colon + 1);
        in_addr probe{};
        url.ip_literal = inet_pton(AF_INET, url.host.c_str(), &probe) == 1;
    }
    if (url.host.empty()) {
        return std::unexpected("URL error: empty host");
    }
    if (authority.find(':') != std::string_view::npos && !url.ip_literal &&
        url.host.find(':') != std::string::npos) {
        return std::unexpected("URL error: invalid port number");
    }
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535) {
            return std::unexpected("URL error: invalid port number");
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    url.authority = std::string(authority);
    url.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
    return url;
}

// ---- resolution ----

// getaddrinfo cannot be cancelled, so it runs on a thread of its own that an abandoned opening
// simply leaves behind; it ends when the system resolver answers.
std::expected<std::vector<tcp::endpoint>, std::string>
resolve(const std::string& host, std::uint16_t port, kt_core::Instant deadline) {
    using Result = std::expected<std::vector<tcp::endpoint>, std::string>;
    auto [tx, rx] = kt_core::Channel<Result>::bounded(1);
    auto thread = kt_core::spawn("signal-resolve", [tx = tx, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
        if (rc != 0) {
            (void)tx.try_send(std::unexpected(
                fmt::format("failed to lookup address information: {}", gai_strerror(rc))));
            return;
        }
        std::vector<tcp::endpoint> out;
        for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
            tcp::endpoint ep;
            if (a->ai_addrlen <= ep.capacity()) {
                std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
                ep.resize(a->ai_addrlen);
                out.push_back(ep);
            }
        }
        freeaddrinfo(list);
        (void)tx.try_send(std::move(out));
    });
    if (!thread) {
        return std::unexpected(
            fmt::format("failed to lookup address information: {}", thread.error().display()));
    }
    thread->detach();
    auto result = rx.recv_deadline(deadline);
    if (!result) {
        return std::unexpected(std::string("timed out"));
    }
    if (*result && (*result)->empty()) {
        return std::unexpected(
            std::string("failed to lookup address information: no address for the host"));
    }
    return std::move(*result);
}

// ---- TLS ----

// Built anew for every connection: no session from an earlier connection is resumed.
std::unique_ptr<ssl::context> tls_context(const std::string& test_ca_pem) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (X509* cert : kt_trust::builtin_roots()) {
        X509_STORE_add_cert(store, cert);
    }
    for (X509* cert : kt_trust::read_pem(test_ca_pem)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

std::string tls_error(const beast::error_code& ec, SSL* ssl_handle) {
    const long verify = SSL_get_verify_result(ssl_handle);
    if (verify != X509_V_OK) {
        return fmt::format("TLS error: {}: {}", ec.message(),
                           X509_verify_cert_error_string(verify));
    }
    return fmt::format("TLS error: {}", ec.message());
}

// ---- the connection after the opening ----

template <typename Ws>
class BeastConnection final : public Connection {
public:
    BeastConnection(std::unique_ptr<net::io_context> io, std::unique_ptr<ssl::context> tls,
                    std::unique_ptr<Ws> ws)
        : io_(std::move(io)), tls_(std::move(tls)), ws_(std::move(ws)),
          work_(net::make_work_guard(*io_)) {
        auto [tx, rx] = kt_core::Channel<ConnEvent>::unbounded();
        events_tx_ = std::move(tx);
        events_rx_ = std::move(rx);
    }

    ~BeastConnection() override {
        net::post(*io_, [this] { drop_socket(); });
        work_.reset();
        if (thread_.joinable()) {
            (void)thread_.join();
        }
    }

    std::expected<void, std::string> start() {
        io_->restart(); // the opening ran it until it had no work left
        net::post(*io_, [this] { start_read(); });
        auto thread = kt_core::spawn("signal-io", [this] { io_->run(); });
        if (!thread) {
            return std::unexpected(std::string(thread.error().display()));
        }
        thread_ = std::move(*thread);
        return {};
    }

    kt_core::Receiver<ConnEvent> events() override { return events_rx_; }

    void read_next() override {
        net::post(*io_, [this] { start_read(); });
    }

    std::error_code write_text(const std::string& text) override {
        std::promise<beast::error_code> done;
        net::post(*io_, [&] {
            ws_->text(true);
            ws_->async_write(net::buffer(text),
                             [&](beast::error_code ec, std::size_t) { done.set_value(ec); });
        });
        return done.get_future().get();
    }

    void close() override {
        // The library's own close waits for the server's answering close frame; the task must
        // not, so the frame (FIN + close opcode, masked, no payload) is written here directly.
        std::array<unsigned char, 6> frame{0x88, 0x80, 0, 0, 0, 0};
        RAND_bytes(frame.data() + 2, 4);
        std::promise<void> done;
        net::post(*io_, [&] {
            net::async_write(ws_->next_layer(), net::buffer(frame),
                             [&](beast::error_code, std::size_t) {
                                 drop_socket();
                                 done.set_value();
                             });
        });
        done.get_future().wait();
    }

private:
    void drop_socket() {
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*ws_).close();
    }

    void start_read() {
        buffer_.clear();
        read_frame();
    }

    // Reads one frame at a time. Beast limits only a whole message, checking each frame's
    // header against what the message has so far plus that frame; allowing each read the
    // message so far plus one frame's limit makes the same check refuse any frame above 16 MiB,
    // and the message's own limit still holds.
    void read_frame() {
        ws_->read_message_max(std::min(kMaxMessageBytes, buffer_.size() + kMaxFrameBytes));
        ws_->async_read_some(buffer_, 0, [this](beast::error_code ec, std::size_t) {
            if (!ec && !ws_->is_message_done()) {
                read_frame();
                return;
            }
            if (ec) {
                const auto kind = ec == websocket::error::closed ? ConnEvent::Kind::closed
                                                                 : ConnEvent::Kind::failed;
                (void)events_tx_.send(ConnEvent{kind, {}});
                return;
            }
            if (!ws_->got_text()) {
                (void)events_tx_.send(ConnEvent{ConnEvent::Kind::binary, {}});
                return;
            }
            (void)events_tx_.send(
                ConnEvent{ConnEvent::Kind::text, beast::buffers_to_string(buffer_.data())});
        });
    }

    std::unique_ptr<net::io_context> io_;
    std::unique_ptr<ssl::context> tls_;
    std::unique_ptr<Ws> ws_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    beast::flat_buffer buffer_;
    kt_core::Sender<ConnEvent> events_tx_;
    kt_core::Receiver<ConnEvent> events_rx_;
    kt_core::JoinHandle thread_;
};

// Runs one asynchronous operation to its end on the calling thread. Every socket operation of the
// opening carries the opening's deadline through the TCP stream's expiry.
template <typename Start>
beast::error_code run_op(net::io_context& io, Start start) {
    beast::error_code out;
    start([&](beast::error_code ec, auto&&...) { out = ec; });
    io.restart();
    io.run();
    return out;
}

// Torn down in reverse order: the stream before the TLS context and both before their I/O
// context.
template <typename Ws>
struct Parts {
    std::unique_ptr<net::io_context> io;
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<Ws> ws;
};

template <typename Ws>
std::expected<std::unique_ptr<BeastConnection<Ws>>, std::string>
open(const Url& url, std::uint16_t port, Parts<Ws> parts, kt_core::Instant deadline,
     kt_core::Duration limit) {
    auto& io = parts.io;
    auto& ws = parts.ws;
    const auto timed_out = [&] {
        return fmt::format("timed out: the opening took longer than {}",
                           kt_core::duration_text(limit));
    };
    auto endpoints = resolve(url.host, port, deadline);
    if (!endpoints) {
        return std::unexpected(endpoints.error() == "timed out" ? timed_out() : endpoints.error());
    }
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    tcp_layer.expires_at(deadline);
    // Tried in the resolver's order; the last address's error is the one reported.
    beast::error_code ec = run_op(*io, [&](auto handler) {
        tcp_layer.async_connect(
            *endpoints, [handler](beast::error_code e, const tcp::endpoint&) { handler(e); });
    });
    if (ec == beast::error::timeout) {
        return std::unexpected(timed_out());
    }
    if (ec) {
        return std::unexpected(fmt::format("IO error: {}", ec.message()));
    }
    if (url.scheme != "ws" && url.scheme != "wss") {
        return std::unexpected(fmt::format("URL error: unsupported scheme `{}`", url.scheme));
    }
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        SSL* handle = ws->next_layer().native_handle();
        if (url.ip_literal) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str());
        } else {
            SSL_set_tlsext_host_name(handle, url.host.c_str());
            X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(handle),
                                            X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(SSL_get0_param(handle), url.host.c_str(), 0);
        }
        ec = run_op(*io, [&](auto handler) {
            ws->next_layer().async_handshake(ssl::stream_base::client, handler);
        });
        if (ec == beast::error::timeout) {
            return std::unexpected(timed_out());
        }
        if (ec) {
            return std::unexpected(tls_error(ec, handle));
        }
    }
    // Only the headers the protocol requires: the library's User-Agent goes.
    auto key = std::make_shared<std::string>();
    ws->set_option(websocket::stream_base::decorator([key](websocket::request_type& req) {
        req.erase(http::field::user_agent);
        *key = std::string(req[http::field::sec_websocket_key]);
    }));
    ws->read_message_max(kMaxMessageBytes);
    ws->write_buffer_bytes(kSocketBufferBytes);
    websocket::response_type res;
    ec = run_op(
        *io, [&](auto handler) { ws->async_handshake(res, url.authority, url.target, handler); });
    if (ec == beast::error::timeout) {
        return std::unexpected(timed_out());
    }
    if (ec == websocket::error::upgrade_declined || (!ec && res.result_int() != 101)) {
        return std::unexpected(
            fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason())));
    }
    if (ec) {
        return std::unexpected(fmt::format("WebSocket protocol error: {}", ec.message()));
    }
    if (res[http::field::sec_websocket_accept] != websocket_accept(*key)) {
        return std::unexpected(std::string("WebSocket protocol error: wrong Sec-WebSocket-Accept"));
    }
    if (res.count(http::field::sec_websocket_protocol) != 0) {
        return std::unexpected(
            std::string("WebSocket protocol error: the server chose a sub-protocol"));
    }
    tcp_layer.expires_never();
    return std::make_unique<BeastConnection<Ws>>(std::move(parts.io), std::move(parts.tls),
                                                 std::move(parts.ws));
}

// The socket task's state, torn down from the bottom up: the connection first, so that nothing
// of it runs once the channels end; then the outgoing channel, so that queuing already fails
// when the receiver reports the end.
struct TaskState {
    kt_core::Sender<ServerMsg> incoming;
    kt_core::Receiver<ClientMsg> outgoing;
    std::unique_ptr<Connection> conn;
};

template <typename Ws>
std::expected<SignalPair, std::string> start(std::unique_ptr<BeastConnection<Ws>> conn,
                                             kt_core::Duration ping_period) {
    if (auto started = conn->start(); !started) {
        return failure(started.error());
    }
    auto [out_tx, out_rx] = kt_core::Channel<ClientMsg>::unbounded();
    auto [in_tx, in_rx] = kt_core::Channel<ServerMsg>::unbounded();
    auto state = std::make_unique<TaskState>(std::move(in_tx), std::move(out_rx), std::move(conn));
    auto task = kt_core::spawn("signal", [state = std::move(state), ping_period]() mutable {
        run(*state->conn, state->outgoing, state->incoming, ping_period);
        state->conn.reset();
        state.reset();
    });
    if (!task) {
        return failure(task.error().display());
    }
    task->detach();
    return SignalPair{std::move(out_tx), std::move(in_rx)};
}

} // namespace

std::expected<SignalPair, std::string> Connector::connect(std::string_view text) const {
    const auto deadline = kt_core::Clock::now() + options_.open_limit;
    auto url = parse_url(text);
    if (!url) {
        return failure(url.error());
    }
    std::uint16_t port = 0;
    if (url->port) {
        port = *url->port;
    } else if (url->scheme == "wss") {
        port = 443;
    } else if (url->scheme == "ws") {
        port = 80;
    } else {
        return failure(fmt::format("URL error: unsupported scheme `{}`", url->scheme));
    }
    auto io = std::make_unique<net::io_context>(1);
    if (url->scheme == "wss") {
        Parts<TlsWs> parts{std::move(io), tls_context(options_.test_ca_pem), nullptr};
        parts.ws = std::make_unique<TlsWs>(*parts.io, *parts.tls);
        auto conn = open(*url, port, std::move(parts), deadline, options_.open_limit);
        if (!conn) {
            return failure(conn.error());
        }
        return start(std::move(*conn), options_.ping_period);
    }
    Parts<PlainWs> parts{std::move(io), nullptr, nullptr};
    parts.ws = std::make_unique<PlainWs>(*parts.io);
    auto conn = open(*url, port, std::move(parts), deadline, options_.open_limit);
    if (!conn) {
        return failure(conn.error());
    }
    return start(std::move(*conn), options_.ping_period);
}

std::size_t builtin_root_count() {
    return kt_trust::builtin_roots().size();
}

std::string websocket_accept(std::string_view key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input(key);
    input += kGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    std::string out(4 * ((SHA_DIGEST_LENGTH + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA_DIGEST_LENGTH);
    return out;
}

} // namespace kt_desktop::signal
