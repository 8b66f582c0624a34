/*
 * Opens a signalling WebSocket from a URL and hands back a pair of message channels backed by
 * threads. connect() fixes one deadline, then parses the URL, resolves the host, tries the
 * addresses over TCP, adds TLS for wss and performs the HTTP upgrade, with each network step
 * charged against that same deadline. The resulting connection runs a reader thread that feeds
 * socket bytes to the frame reader and turns frames into events, while a second thread runs the
 * socket task that consumes those events. The two are paced by a gate under a mutex: delivering a
 * message closes it and read_next() opens it again. Teardown has to stop the stream and join the
 * reader before the connection's members go away.
 */
#include "frame.hpp"
#include "handshake.hpp"
#include "kt_core/text.hpp"
#include "kt_core/thread.hpp"
#include "kt_desktop/signal/connection.hpp"
#include "kt_trust/anchors.hpp"
#include "socket_task.hpp"
#include "stream.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>

namespace kt_desktop::signal {

namespace {

constexpr std::string_view kFailurePrefix = "Signalisation injoignable : ";

// Puts the prefix on an error that leaves connect(). The helpers parse_url() and open() return
// bare descriptions, so the prefix appears once.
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
        // The cast to unsigned char is required: the cctype functions have undefined behaviour for
        // negative values, which a plain char above 0x7F can be.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::unexpected("URL error: invalid scheme");
        }
        url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string_view rest = text.substr(sep + 3);
    const auto auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    // When nothing follows the authority, auth_end is npos and substr would throw, hence the
    // explicit empty tail. The fragment is cut off next, since it is never sent to a server.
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
        // Takes what lies between the brackets: in "[::1]:8080" the closing bracket is at index 4,
        // so three characters from index 1 give "::1".
        url.host = authority.substr(1, close - 1);
        in6_addr probe{};
        if (inet_pton(AF_INET6, url.host.c_str(), &probe) != 1) {
            return std::unexpected("URL error: invalid IPv6 address");
        }
        url.ip_literal = true;
        // After the bracket only nothing or a colon may follow, so "[::1]8080" is refused while
        // "[::1]:8080" leaves "8080" as the port text.
        const auto after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) {
            return std::unexpected("URL error: invalid port number");
        }
        port_text = after.empty() ? after : after.substr(1);
    } else {
        // Without a colon, rfind gives npos and substr(0, npos) keeps the whole authority as the
        // host. A trailing colon, as in "host:", leaves an empty port text, which counts as no
        // port given.
        const auto colon = authority.rfind(':');
        url.host = authority.substr(0, colon);
        port_text = colon == std::string_view::npos ? "" : authority.substr(colon + 1);
        in_addr probe{};
        url.ip_literal = inet_pton(AF_INET, url.host.c_str(), &probe) == 1;
    }
    if (url.host.empty()) {
        return std::unexpected("URL error: empty host");
    }
    // Splitting at the last colon leaves any earlier one in the host. An unbracketed "a:b:80"
    // yields the host "a:b" and is refused here; a bracketed IPv6 host passes because ip_literal
    // is set.
    if (authority.find(':') != std::string_view::npos && !url.ip_literal &&
        url.host.find(':') != std::string::npos) {
        return std::unexpected("URL error: invalid port number");
    }
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The whole text must be digits: "80a" stops before the end, a sign is not accepted for an
        // unsigned value, and 65536 fails the range check before the narrowing cast below.
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535) {
            return std::unexpected("URL error: invalid port number");
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    url.authority = std::string(authority);
    // A request target must start with a slash, so an empty tail becomes "/" and "?x=1" becomes
    // "/?x=1".
    url.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
    return url;
}

// ---- resolution and TCP ----

struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;
};

// getaddrinfo cannot be cancelled, so it runs on a thread of its own that an abandoned opening
// simply leaves behind; it ends when the system resolver answers.
std::expected<std::vector<Address>, std::string>
resolve(const std::string& host, std::uint16_t port, kt_core::Instant deadline) {
    using Result = std::expected<std::vector<Address>, std::string>;
    // Room for the single result the thread produces, so try_send need not wait for a caller that
    // may have given up.
    auto [tx, rx] = kt_core::Channel<Result>::bounded(1);
    // Host and port are captured by value because the thread can outlive this call and its
    // reference parameter.
    auto thread = kt_core::spawn("signal-resolve", [tx = tx, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type, getaddrinfo would list the same address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
        if (rc != 0) {
            (void)tx.try_send(std::unexpected(
                fmt::format("failed to lookup address information: {}", gai_strerror(rc))));
            return;
        }
        std::vector<Address> out;
        for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
            Address address;
            // Copied out so that the result does not depend on the resolver's list, which is freed
            // below. An address too large for the storage is skipped rather than cut short.
            if (a->ai_addrlen <= sizeof address.storage) {
                std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
                address.size = a->ai_addrlen;
                out.push_back(address);
            }
        }
        freeaddrinfo(list);
        (void)tx.try_send(std::move(out));
    });
    if (!thread) {
        return std::unexpected(
            fmt::format("failed to lookup address information: {}", thread.error().display()));
    }
    // Detached so that running into the deadline does not mean waiting for getaddrinfo.
    thread->detach();
    auto result = rx.recv_deadline(deadline);
    if (!result) {
        // open() compares against this exact text to recognise a timeout and replace it with its
        // own wording, so the two must change together.
        return std::unexpected(std::string("timed out"));
    }
    // An empty list becomes an error here, which lets open() count on at least one connection
    // attempt and therefore on a filled-in last error.
    if (*result && (*result)->empty()) {
        return std::unexpected(
            std::string("failed to lookup address information: no address for the host"));
    }
    return std::move(*result);
}

// One address; the socket stays non-blocking for the stream. Nagle's algorithm stays on:
// signalling is small and rare.
std::expected<kt_core::UniqueFd, IoError> connect_to(const Address& address,
                                                     kt_core::Instant deadline) {
    kt_core::UniqueFd fd(
        ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(IoError{IoError::Kind::failed, std::strerror(errno)});
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.size) ==
        0) {
        return fd;
    }
    // For a non-blocking socket EINPROGRESS means the connection is still being set up; another
    // errno is a real failure.
    if (errno != EINPROGRESS) {
        return std::unexpected(IoError{IoError::Kind::failed, std::strerror(errno)});
    }
    for (;;) {
        pollfd p{fd.get(), POLLOUT, 0};
        // Recomputed on each pass, so an interrupted poll does not restart the full wait. Rounding
        // up matters: with 0.3 ms left, rounding down would pass 0 and report a timeout early. A
        // deadline already past is clamped to 0, because a negative timeout would make poll wait
        // forever.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(kt_core::Duration::zero(), deadline - kt_core::Clock::now()));
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            return std::unexpected(IoError{IoError::Kind::timed_out, "timed out"});
        }
        // poll reports the socket ready both when the connection succeeded and when it failed, and
        // SO_ERROR tells which. If poll or getsockopt itself failed, errno is used instead.
        int error = 0;
        socklen_t size = sizeof error;
        if (n < 0 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
        if (error != 0) {
            return std::unexpected(IoError{IoError::Kind::failed, std::strerror(error)});
        }
        return fd;
    }
}

// ---- the connection after the opening ----

std::array<std::uint8_t, 4> new_mask() {
    std::array<std::uint8_t, 4> mask{};
    RAND_bytes(mask.data(), static_cast<int>(mask.size()));
    return mask;
}

// The reader thread "signal-io" turns what the server sends into events and answers its pings;
// the socket task writes on its own thread. After a message the reader waits for read_next(),
// so at most one message waits unread.
class WsConnection final : public Connection {
public:
    // The early bytes were read together with the handshake answer and will not arrive from the
    // socket again, so they go to the frame reader before the thread starts.
    WsConnection(std::unique_ptr<Stream> stream, std::string early_bytes)
        : stream_(std::move(stream)), frames_(kMaxFrameBytes, kMaxMessageBytes) {
        frames_.feed(early_bytes);
        auto [tx, rx] = kt_core::Channel<ConnEvent>::unbounded();
        events_tx_ = std::move(tx);
        events_rx_ = std::move(rx);
    }

    ~WsConnection() override {
        {
            // The flag is set under the mutex so that the reader cannot miss it between testing
            // its condition and going to sleep. The notification wakes a reader held at the gate,
            // stop() one blocked in the stream; both are needed before the join.
            std::lock_guard lock(gate_m_);
            stopping_ = true;
        }
        gate_cv_.notify_all();
        stream_->stop();
        // Not joinable if start() was never called or its spawn failed.
        if (thread_.joinable()) {
            (void)thread_.join();
        }
    }

    // The thread keeps a raw pointer to this object, which therefore has to stay at its address
    // until the destructor has joined. Call it at most once.
    std::expected<void, std::string> start() {
        auto thread = kt_core::spawn("signal-io", [this] { read_loop(); });
        if (!thread) {
            return std::unexpected(std::string(thread.error().display()));
        }
        thread_ = std::move(*thread);
        return {};
    }

    kt_core::Receiver<ConnEvent> events() override { return events_rx_; }

    // Opens the gate for one more message. It is a flag and not a count: two calls before the next
    // message still let only one through.
    void read_next() override {
        {
            std::lock_guard lock(gate_m_);
            may_read_ = true;
        }
        gate_cv_.notify_all();
    }

    // A failed write is reported as connection_aborted, whatever the stream's own error was.
    std::error_code write_text(const std::string& text) override {
        return write_frame(Opcode::text, text);
    }

    // The close frame goes out before the shutdown, and its result is ignored because the
    // connection is ending either way. The reader thread is joined only by the destructor.
    void close() override {
        (void)write_frame(Opcode::close, {});
        stream_->shutdown();
    }

private:
    // A fresh mask is drawn for each frame, as RFC 6455 asks of clients. Used by the socket task
    // for text and close frames and by the reader thread for pongs.
    std::error_code write_frame(Opcode opcode, std::string_view payload) {
        if (!stream_->write_all(encode_client_frame(opcode, payload, new_mask()), std::nullopt)) {
            return std::make_error_code(std::errc::connection_aborted);
        }
        return {};
    }

    // False once the connection is being torn down.
    bool wait_for_read_next() {
        std::unique_lock lock(gate_m_);
        // Waiting with a predicate copes with spurious wake-ups and with a read_next() that came
        // before the wait.
        gate_cv_.wait(lock, [this] { return may_read_ || stopping_; });
        return !stopping_;
    }

    void read_loop() {
        std::string buffer(kSocketBufferBytes, '\0');
        for (;;) {
            if (!wait_for_read_next()) {
                return;
            }
            // Frames already buffered are handled before the socket is read. Otherwise a message
            // that came with the handshake answer, or behind another one in the same read, would
            // wait until the server sent something more.
            while (auto event = frames_.next()) {
                if (!on_frame(*event)) {
                    return;
                }
                // After a text or binary message this blocks until the task asks for the next.
                // After a ping or pong the gate is still open and the loop goes straight on.
                if (!wait_for_read_next()) {
                    return;
                }
            }
            auto got = stream_->read_some(buffer, std::nullopt);
            if (!got) {
                // A stopped read comes from this side's own teardown, so no event is sent; other
                // errors are reported as a failed connection.
                if (got.error().kind != IoError::Kind::stopped) {
                    (void)events_tx_.send(ConnEvent{ConnEvent::Kind::failed, {}});
                }
                return;
            }
            frames_.feed(std::string_view(buffer.data(), *got));
        }
    }

    // Closed before the event goes out: the task may call read_next() at once.
    void deliver(ConnEvent event) {
        {
            std::lock_guard lock(gate_m_);
            may_read_ = false;
        }
        (void)events_tx_.send(std::move(event));
    }

    // False when the connection has ended.
    bool on_frame(const FrameEvent& event) {
        switch (event.kind) {
        case FrameEvent::Kind::text:
            deliver(ConnEvent{ConnEvent::Kind::text, event.data});
            return true;
        case FrameEvent::Kind::binary:
            deliver(ConnEvent{ConnEvent::Kind::binary, {}});
            return true;
        case FrameEvent::Kind::ping:
            // The error code is true on failure. The pong carries the ping's payload back, as the
            // protocol requires.
            if (write_frame(Opcode::pong, event.data)) {
                (void)events_tx_.send(ConnEvent{ConnEvent::Kind::failed, {}});
                return false;
            }
            return true;
        case FrameEvent::Kind::pong:
            return true;
        case FrameEvent::Kind::close:
            (void)events_tx_.send(ConnEvent{ConnEvent::Kind::closed, {}});
            return false;
        case FrameEvent::Kind::error:
            break;
        }
        (void)events_tx_.send(ConnEvent{ConnEvent::Kind::failed, {}});
        return false;
    }

    std::unique_ptr<Stream> stream_;
    FrameReader frames_; // the reader thread's alone once it runs
    std::mutex gate_m_;
    std::condition_variable gate_cv_;
    // Starts open, so the first message is read without a call to read_next().
    bool may_read_ = true;
    bool stopping_ = false;
    kt_core::Sender<ConnEvent> events_tx_;
    kt_core::Receiver<ConnEvent> events_rx_;
    kt_core::JoinHandle thread_;
};

// ---- the opening ----

std::expected<std::unique_ptr<WsConnection>, std::string> open(const Url& url, std::uint16_t port,
                                                               const ConnectorOptions& options,
                                                               kt_core::Instant deadline) {
    // Gives a timeout in any step the same text, which names the configured limit for the whole
    // opening.
    const auto timed_out = [&] {
        return fmt::format("timed out: the opening took longer than {}",
                           kt_core::duration_text(options.open_limit));
    };
    auto addresses = resolve(url.host, port, deadline);
    if (!addresses) {
        return std::unexpected(addresses.error() == "timed out" ? timed_out() : addresses.error());
    }
    // Tried in the resolver's order; the last address's error is the one reported.
    std::optional<kt_core::UniqueFd> socket;
    IoError last;
    for (const Address& address : *addresses) {
        auto fd = connect_to(address, deadline);
        if (fd) {
            socket.emplace(std::move(*fd));
            break;
        }
        last = fd.error();
        // The deadline is shared by all addresses, so once it has passed there is no time to try
        // the next one.
        if (last.kind == IoError::Kind::timed_out) {
            return std::unexpected(timed_out());
        }
    }
    if (!socket) {
        return std::unexpected(fmt::format("IO error: {}", last.text));
    }
    if (url.scheme != "ws" && url.scheme != "wss") {
        return std::unexpected(fmt::format("URL error: unsupported scheme `{}`", url.scheme));
    }
    auto stream = std::make_unique<Stream>(std::move(*socket));
    const auto io_failure = [&](const IoError& e) {
        return e.kind == IoError::Kind::timed_out ? timed_out()
                                                  : fmt::format("IO error: {}", e.text);
    };
    if (url.scheme == "wss") {
        auto tls = stream->start_tls({url.host, url.ip_literal, options.test_ca_pem}, deadline);
        if (!tls) {
            return std::unexpected(tls.error().kind == IoError::Kind::timed_out ? timed_out()
                                                                                : tls.error().text);
        }
    }
    // Kept until the answer arrives, because the check of the answer needs the key that was sent.
    const std::string key = new_websocket_key();
    if (auto sent = stream->write_all(handshake_request(url.authority, url.target, key), deadline);
        !sent) {
        return std::unexpected(io_failure(sent.error()));
    }
    std::string received;
    std::string buffer(4096, '\0');
    std::size_t head = 0;
    // A size of 0 means the head is not complete yet. The limit is tested before each read, so the
    // buffer can exceed it by at most one read of 4096 bytes.
    while ((head = answer_head_size(received)) == 0) {
        if (received.size() > kMaxAnswerHeadBytes) {
            return std::unexpected(
                std::string("WebSocket protocol error: the answer's head is too long"));
        }
        auto got = stream->read_some(buffer, deadline);
        if (!got) {
            // The server hanging up during the handshake gets its own message instead of a general
            // IO error.
            if (got.error().kind == IoError::Kind::closed) {
                return std::unexpected(std::string(
                    "WebSocket protocol error: the server closed the connection before answering"));
            }
            return std::unexpected(io_failure(got.error()));
        }
        received.append(buffer.data(), *got);
    }
    // Only the head is checked; what follows it in the buffer is already WebSocket data.
    if (auto checked = check_handshake_answer(std::string_view(received).substr(0, head), key);
        !checked) {
        return std::unexpected(checked.error());
    }
    // Frames the server sent right behind its answer.
    return std::make_unique<WsConnection>(std::move(stream), received.substr(head));
}

// The socket task's state, torn down from the bottom up: the connection first, so that nothing
// of it runs once the channels end; then the outgoing channel, so that queuing already fails
// when the receiver reports the end.
struct TaskState {
    kt_core::Sender<ServerMsg> incoming;
    kt_core::Receiver<ClientMsg> outgoing;
    std::unique_ptr<Connection> conn;
};

std::expected<SignalPair, std::string> start(std::unique_ptr<WsConnection> conn,
                                             const ConnectorOptions& options) {
    // The reader may queue events before the socket task exists; they wait in the connection's
    // channel.
    if (auto started = conn->start(); !started) {
        return failure(started.error());
    }
    auto [out_tx, out_rx] = kt_core::Channel<ClientMsg>::unbounded();
    auto [in_tx, in_rx] = kt_core::Channel<ServerMsg>::unbounded();
    // Initialised by position, so the arguments must follow the order of the fields in TaskState.
    auto state = std::make_unique<TaskState>(std::move(in_tx), std::move(out_rx), std::move(conn));
    auto task = kt_core::spawn(
        "signal", [state = std::move(state), ping_period = options.ping_period]() mutable {
            run(*state->conn, state->outgoing, state->incoming, ping_period);
            // Destroying the connection joins its reader thread while both channels still exist.
            // The reset of the state that follows then ends the channels.
            state->conn.reset();
            state.reset();
        });
    if (!task) {
        return failure(task.error().display());
    }
    // With keep_thread the caller takes over the handle and can join the task; otherwise the
    // thread runs detached and ends when run() returns.
    if (options.keep_thread) {
        options.keep_thread(std::move(*task));
    } else {
        task->detach();
    }
    return SignalPair{std::move(out_tx), std::move(in_rx)};
}

} // namespace

std::expected<SignalPair, std::string> Connector::connect(std::string_view text) const {
    // Taken before anything else, so resolution, TCP, TLS and the handshake share one limit
    // instead of each having its own.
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
    auto conn = open(*url, port, options_, deadline);
    if (!conn) {
        return failure(conn.error());
    }
    return start(std::move(*conn), options_);
}

std::size_t builtin_root_count() {
    return kt_trust::builtin_roots().size();
}

// Computes the Sec-WebSocket-Accept value of RFC 6455: the key text, still in Base64, is joined
// with the protocol's fixed GUID, hashed with SHA-1 and encoded in Base64.
std::string websocket_accept(std::string_view key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input(key);
    input += kGuid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // Base64 turns each started group of 3 bytes into 4 characters: 20 digest bytes make 7 groups,
    // so 28 characters. EVP_EncodeBlock also writes a terminating zero, which falls on the
    // string's own terminator.
    std::string out(4 * ((SHA_DIGEST_LENGTH + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA_DIGEST_LENGTH);
    return out;
}

} // namespace kt_desktop::signal
