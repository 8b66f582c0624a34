/*
 * Opens a TURN connection over TCP or TLS and runs it with two threads that share one socket.
 * open_relay_stream resolves, connects and, for TLS, shakes hands on the calling thread. The
 * writer then drains a bounded queue filled by RelayStream::send, while the reader cuts received
 * bytes into messages for the data channel. Both use the TLS session, because reading can produce
 * records that must be sent. Each thread shuts the socket down when it ends, so a reader blocked
 * in a receive returns once the writer is gone.
 */
#include "kt_core/log.hpp"
#include "kt_transport/stream.hpp"
#include "socket_io.hpp"
#include "tls.hpp"

#include <cerrno>
#include <mutex>

namespace kt_transport {

namespace {

constexpr std::string_view kTarget = "kt_transport::stream";
constexpr size_t kBatch = 64;
constexpr size_t kReceiveChunk = 16384;
constexpr std::chrono::milliseconds kConnectTimeout{4000};
// Applies to each blocking send or receive of the handshake, so several round trips may take
// longer in total.
constexpr std::chrono::seconds kHandshakeTimeout{4};

std::string address_text(const SocketAddr& a) {
    return a.to_string(); // IPv6 in brackets, then ":port"
}

// Per stream, shared by the writer and the reader; the last holder closes the socket.
struct Shared {
    // Orders everything put on the wire, and the shutdown. Where both locks are needed this one is
    // taken first; the opposite order could deadlock the writer against the reader.
    std::mutex socket_lock;
    std::shared_ptr<Socket> socket; // also watched by the stream's StreamThreads
    // Guards the session's state, since an OpenSSL connection object must not be used by two
    // threads at once. The pointer itself is set before the threads start and then stays, so they
    // test it without the lock.
    std::mutex session_lock;
    std::unique_ptr<TlsSession> session; // TLS only
};

std::expected<void, kt_core::OsError> send_all(Socket::Native socket,
                                               std::span<const uint8_t> data) {
    // A send may take only part of the data, so this goes on until all of it is gone. A send of
    // zero bytes would repeat forever and therefore counts as a broken pipe.
    while (!data.empty()) {
        size_t chunk = std::min<size_t>(data.size(), 2147483647);
        auto n = send_some(socket, data.first(chunk));
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return std::unexpected(kt_core::OsError{EPIPE});
        }
        data = data.subspan(*n);
    }
    return {};
}

// Writes the buffers through the TLS session and sends the records it produces, in order.
std::expected<void, std::string> write_tls(Shared& shared,
                                           std::span<const std::vector<uint8_t>> buffers) {
    // Held from encryption to the last byte sent. TLS records carry implicit sequence numbers, so
    // if the other thread could send its own between take_outgoing and send_all, the server would
    // receive them out of order and fail the connection.
    std::lock_guard socket_lock(shared.socket_lock);
    std::vector<uint8_t> records;
    {
        // Released before the send, so the reader can go on decrypting while a full socket buffer
        // blocks this thread. With no buffers, the block only collects records the session already
        // holds.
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
    shutdown_both(shared.socket->get());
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
        // Takes what else is queued without waiting, so a lone packet is not held back and a burst
        // shares one batch: 100 waiting buffers go out as 64 and then 36.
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
            // Scoped, because write_tls takes session_lock itself and a std::mutex must not be
            // locked twice by one thread.
            std::lock_guard lock(shared->session_lock);
            shared->session->queue_close_notify();
        }
        (void)write_tls(*shared, {});
    }
    shutdown_socket(*shared);
}

// Reads without the socket lock: only the writer's sends and the shutdown take it.
void relay_stream_reader(kt_core::Sender<RelayStreamData> data, std::shared_ptr<Shared> shared,
                         uint32_t relay) {
    // Stays valid for the whole loop, because `shared` keeps the socket open.
    const Socket::Native socket = shared->socket->get();
    std::vector<uint8_t> receive(kReceiveChunk);
    std::vector<uint8_t> pending;
    pending.reserve(65536);
    for (;;) {
        auto n = receive_some(socket, receive);
        if (!n || *n == 0) {
            break;
        }
        auto received = std::span(receive).first(*n);
        if (!shared->session) {
            pending.insert(pending.end(), received.begin(), received.end());
        } else {
            bool flush = false;
            TlsSession::ReadResult result;
            {
                std::lock_guard lock(shared->session_lock);
                result = shared->session->read(received, pending);
                // Decrypting may leave records to send, such as the answer to a key update. They
                // go out after this lock is released, as write_tls takes both locks in its own
                // order.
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
        // With 50 bytes pending, a 28-byte STUN message and a 12-byte ChannelData message are
        // passed on, `consumed` reaches 40 and the last 10 bytes wait for the next receive.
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
    // The empty message sent just before marks the end of the stream; it cannot be mistaken for
    // data, as the smallest frame has 4 bytes. After the shutdown the writer's next send fails,
    // which ends it too.
    shutdown_socket(*shared);
}

std::string connect_error(const SocketAddr& server, const kt_core::OsError& error) {
    return fmt::format("TCP connect to {}: {}", address_text(server), error.display());
}

// The stream's socket, watched by `threads` before anything else happens on this thread: a stop
// cuts the connect and the handshake short, and a connector that outlived its transport's stop
// goes no further (in particular, it never touches the TLS library).
std::expected<std::shared_ptr<Socket>, std::string> open_socket(const SocketAddr& server,
                                                                StreamThreads& threads) {
    auto opened = open_tcp_socket(server.family());
    if (!opened) {
        return std::unexpected(connect_error(server, opened.error()));
    }
    auto socket = std::make_shared<Socket>(std::move(*opened));
    if (!threads.watch(socket)) {
        return std::unexpected("transport closed");
    }
    return socket;
}

} // namespace

// Copies the bytes and does not wait: when the queue is full the packet is dropped, as it could be
// on a UDP path. Other failures, such as a writer that has ended, are not reported here.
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
    // The first IPv4 address wins, whatever its position; without one, the resolver's first choice
    // is used.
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
    // Set up before the connect, so a server name or configuration that TLS cannot use fails
    // without waiting for the network.
    if (transport == RelayProtocol::Tls) {
        auto created = TlsSession::create(tls_server_name(server), test_trust);
        if (!created) {
            return std::unexpected(created.error());
        }
        session = std::move(*created);
    }
    // StreamThreads holds only a weak pointer, so an error return before the threads start drops
    // the last owner and closes the socket.
    if (auto connected = connect_within(**socket, *address, kConnectTimeout); !connected) {
        return std::unexpected(connect_error(*address, connected.error()));
    }
    const Socket::Native fd = (*socket)->get();
    set_no_delay(fd);
    auto local = socket_local_address(fd);
    if (!local) {
        return std::unexpected(local.error().display());
    }
    if (session) {
        set_stream_timeouts(fd, kHandshakeTimeout);
        if (auto r = session->handshake(fd); !r) {
            return std::unexpected(
                fmt::format("TLS handshake with {}: {}", address_text(*address), r.error()));
        }
        // The reader waits for the server without a limit, so the handshake's bound must go;
        // otherwise a quiet relay would look like a failed receive and be closed.
        set_stream_timeouts(fd, std::chrono::seconds(0));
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
        threads.spawn("kt-turn-r-" + name, [data = std::move(data), shared, relay]() mutable {
            relay_stream_reader(std::move(data), std::move(shared), relay);
        });
    // Leaving here destroys queue_tx, so the writer started above finds its queue ended, sends
    // close_notify if there is a session, and shuts the socket down.
    if (!reader_thread) {
        return std::unexpected(reader_thread.error()); // the queue's sender goes too
    }
    return RelayStream(std::move(queue_tx), *local, *address);
}

// Takes its arguments by value, so nothing here depends on the lifetime of the caller's objects;
// the shared pointer keeps the thread set alive during the blocking open.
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
