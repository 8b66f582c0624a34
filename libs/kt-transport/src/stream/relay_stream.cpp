#include "kt_core/log.hpp"
#include "kt_core/unique_fd.hpp"
#include "kt_transport/stream.hpp"
#include "tls.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kt_transport {

namespace {

constexpr std::string_view kTarget = "kt_transport::stream";
constexpr size_t kBatch = 64;
constexpr size_t kReceiveChunk = 16384;
constexpr int kConnectTimeoutMs = 4000;

std::string address_text(const SocketAddr& a) {
    return a.to_string(); // IPv6 in brackets, then ":port"
}

// Per stream, shared by the writer and the reader; the last holder closes the socket.
struct Shared {
    std::mutex socket_lock;
    std::shared_ptr<kt_core::UniqueFd> socket; // also watched by the stream's StreamThreads
    std::mutex session_lock;
    std::unique_ptr<TlsSession> session; // TLS only
};

std::expected<void, kt_core::OsError> send_all(int fd, std::span<const uint8_t> data) {
    while (!data.empty()) {
        size_t chunk = std::min<size_t>(data.size(), 2147483647);
        ssize_t n = ::send(fd, data.data(), chunk, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(kt_core::OsError::last());
        }
        if (n == 0) {
            return std::unexpected(kt_core::OsError{EPIPE});
        }
        data = data.subspan(static_cast<size_t>(n));
    }
    return {};
}

// Writes the buffers through the TLS session and sends the records it produces, in order.
std::expected<void, std::string> write_tls(Shared& shared,
                                           std::span<const std::vector<uint8_t>> buffers) {
    std::lock_guard socket_lock(shared.socket_lock);
    std::vector<uint8_t> records;
    {
        std::lock_guard session_lock(shared.session_lock);
        for (const auto& b : buffers) {
            if (auto r = shared.session->write(b); !r) {
                return std::unexpected(r.error());
            }
        }
        shared.session->take_outgoing(records);
    }
    if (auto r = send_all(shared.socket->get(), records); !r) {
        return std::unexpected(r.error().display());
    }
    return {};
}

void shutdown_socket(Shared& shared) {
    std::lock_guard lock(shared.socket_lock);
    (void)::shutdown(shared.socket->get(), SHUT_RDWR);
}

void relay_stream_writer(kt_core::Receiver<std::vector<uint8_t>> queue,
                         std::shared_ptr<Shared> shared) {
    std::vector<std::vector<uint8_t>> batch;
    batch.reserve(kBatch);
    for (;;) {
        auto first = queue.recv();
        if (!first) {
            break;
        }
        batch.clear();
        batch.push_back(std::move(*first));
        while (batch.size() < kBatch) {
            auto more = queue.try_recv();
            if (!more) {
                break;
            }
            batch.push_back(std::move(*more));
        }
        std::expected<void, std::string> written;
        if (shared->session) {
            written = write_tls(*shared, batch);
        } else {
            std::lock_guard lock(shared->socket_lock);
            for (const auto& b : batch) {
                if (auto r = send_all(shared->socket->get(), b); !r) {
                    written = std::unexpected(r.error().display());
                    break;
                }
            }
        }
        if (!written) {
            KT_LOG_DEBUG(kTarget, "TURN stream write: {}", written.error());
            break;
        }
    }
    if (shared->session) {
        {
            std::lock_guard lock(shared->session_lock);
            shared->session->queue_close_notify();
        }
        (void)write_tls(*shared, {});
    }
    shutdown_socket(*shared);
}

void relay_stream_reader(kt_core::Sender<RelayStreamData> data, kt_core::UniqueFd reader,
                         std::shared_ptr<Shared> shared, uint32_t relay) {
    std::vector<uint8_t> receive(kReceiveChunk);
    std::vector<uint8_t> pending;
    pending.reserve(65536);
    for (;;) {
        ssize_t n = ::recv(reader.get(), receive.data(), receive.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        auto received = std::span(receive).first(static_cast<size_t>(n));
        if (!shared->session) {
            pending.insert(pending.end(), received.begin(), received.end());
        } else {
            bool flush = false;
            TlsSession::ReadResult result;
            {
                std::lock_guard lock(shared->session_lock);
                result = shared->session->read(received, pending);
                flush = shared->session->has_outgoing();
            }
            if (result.error) {
                KT_LOG_WARN(kTarget, "TURN over TLS: {}", *result.error);
                break;
            }
            if (result.closed) {
                break; // the server's close_notify: what came with it is not delivered
            }
            if (flush && !write_tls(*shared, {})) {
                break;
            }
        }
        size_t consumed = 0;
        bool stop = false;
        while (!stop) {
            auto frame = next_stream_frame(std::span(pending).subspan(consumed));
            if (frame.kind == StreamFrame::Kind::NeedMore) {
                break;
            }
            if (frame.kind == StreamFrame::Kind::Invalid) {
                KT_LOG_WARN(kTarget, "TURN stream: not a STUN/ChannelData message, closing");
                stop = true;
                break;
            }
            auto begin = pending.begin() + static_cast<ptrdiff_t>(consumed);
            RelayStreamData message{
                relay, std::vector<uint8_t>(begin, begin + static_cast<ptrdiff_t>(frame.size))};
            consumed += frame.size;
            if (!data.send(std::move(message))) {
                stop = true;
            }
        }
        if (stop) {
            break;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(consumed));
    }
    (void)data.send(RelayStreamData{relay, {}});
    shutdown_socket(*shared);
}

std::string connect_error(const SocketAddr& server, int code) {
    return fmt::format("TCP connect to {}: {}", address_text(server),
                       kt_core::OsError{code}.display());
}

// The stream's socket, watched by `threads` before anything else happens on this thread: a stop
// cuts the connect and the handshake short, and a connector that outlived its transport's stop
// goes no further (in particular, it never touches the TLS library).
std::expected<std::shared_ptr<kt_core::UniqueFd>, std::string> open_socket(const SocketAddr& server,
                                                                           StreamThreads& threads) {
    sockaddr_storage ss;
    (void)to_sockaddr(server, ss);
    auto fd = std::make_shared<kt_core::UniqueFd>(
        ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!*fd) {
        return std::unexpected(connect_error(server, errno));
    }
    if (!threads.watch(fd)) {
        return std::unexpected("transport closed");
    }
    return fd;
}

std::expected<void, std::string> connect_tcp(const std::shared_ptr<kt_core::UniqueFd>& fd,
                                             const SocketAddr& server) {
    sockaddr_storage ss;
    unsigned len = to_sockaddr(server, ss);
    auto fail = [&](int code) { return std::unexpected(connect_error(server, code)); };
    if (::connect(fd->get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) {
            return fail(errno);
        }
        pollfd p{fd->get(), POLLOUT, 0};
        int r = 0;
        do {
            r = ::poll(&p, 1, kConnectTimeoutMs);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            return fail(ETIMEDOUT);
        }
        int error = 0;
        socklen_t elen = sizeof error;
        if (r < 0) {
            error = errno;
        } else if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &error, &elen) != 0) {
            error = errno;
        }
        if (error != 0) {
            return fail(error);
        }
    }
    int flags = ::fcntl(fd->get(), F_GETFL);
    (void)::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
    return {};
}

void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

void RelayStream::send(std::span<const uint8_t> bytes) const {
    auto sent = queue_.try_send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    if (!sent && sent.error().kind == kt_core::SendErrorKind::Full) {
        KT_LOG_DEBUG(kTarget, "TURN stream congested: packet dropped");
    }
}

std::expected<SocketAddr, TurnError> resolve_turn_server(std::string_view server) {
    auto addresses = resolve_name(server);
    if (addresses.empty()) {
        return std::unexpected(TurnError(TurnError::Kind::Resolve));
    }
    for (const auto& a : addresses) {
        if (a.family() == kt_webrtc::Family::V4) {
            return a;
        }
    }
    return addresses.front();
}

std::expected<RelayStream, std::string>
open_relay_stream(kt_core::Sender<RelayStreamData> data, std::string_view server,
                  RelayProtocol transport, uint32_t relay, StreamThreads& threads,
                  const std::optional<TestTrust>& test_trust) {
    auto address = resolve_turn_server(server);
    if (!address) {
        return std::unexpected(fmt::format("{}: {}", server, address.error().display()));
    }
    auto socket = open_socket(*address, threads);
    if (!socket) {
        return std::unexpected(socket.error());
    }
    std::unique_ptr<TlsSession> session;
    if (transport == RelayProtocol::Tls) {
        auto created = TlsSession::create(tls_server_name(server), test_trust);
        if (!created) {
            return std::unexpected(created.error());
        }
        session = std::move(*created);
    }
    if (auto connected = connect_tcp(*socket, *address); !connected) {
        return std::unexpected(connected.error());
    }
    const int fd = (*socket)->get();
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return std::unexpected(kt_core::OsError::last().display());
    }
    auto local = from_sockaddr(ss);
    if (!local) {
        return std::unexpected(kt_core::OsError{EAFNOSUPPORT}.display());
    }
    if (session) {
        set_timeouts(fd, 4);
        if (auto r = session->handshake(fd); !r) {
            return std::unexpected(
                fmt::format("TLS handshake with {}: {}", address_text(*address), r.error()));
        }
        set_timeouts(fd, 0);
    }
    kt_core::UniqueFd reader(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!reader) {
        return std::unexpected(kt_core::OsError::last().display());
    }
    auto shared = std::make_shared<Shared>();
    shared->socket = std::move(*socket);
    shared->session = std::move(session);
    auto [queue_tx, queue_rx] = kt_core::Channel<std::vector<uint8_t>>::bounded(kRelayStreamQueue);
    std::string name = address_text(*address);
    auto writer = threads.spawn("kt-turn-w-" + name, [rx = std::move(queue_rx), shared]() mutable {
        relay_stream_writer(std::move(rx), std::move(shared));
    });
    if (!writer) {
        shutdown_socket(*shared);
        return std::unexpected(writer.error());
    }
    auto reader_thread =
        threads.spawn("kt-turn-r-" + name, [data = std::move(data), reader = std::move(reader),
                                            shared, relay]() mutable {
            relay_stream_reader(std::move(data), std::move(reader), std::move(shared), relay);
        });
    if (!reader_thread) {
        return std::unexpected(reader_thread.error()); // the queue's sender goes too
    }
    return RelayStream(std::move(queue_tx), *local, *address);
}

void relay_connector_main(kt_core::Sender<RelayStreamData> data,
                          kt_core::Sender<ConnectorResult> result, std::string server,
                          RelayProtocol transport, uint32_t relay,
                          std::shared_ptr<StreamThreads> threads,
                          std::optional<TestTrust> test_trust) {
    // A receiver that is gone drops the outcome, which closes a stream that did open.
    (void)result.send(
        open_relay_stream(std::move(data), server, transport, relay, *threads, test_trust));
}

} // namespace kt_transport
