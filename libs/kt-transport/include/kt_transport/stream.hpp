#pragma once
// TURN over TCP and over TLS on TCP (RFC 8656, ALPN "stun.turn" of RFC 7443): one connection per
// stream relay, a writer thread draining a bounded queue and a reader thread cutting the byte
// stream into whole STUN and ChannelData messages.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_transport/relay_config.hpp"
#include "kt_transport/turn.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kt_transport {

inline constexpr size_t kRelayStreamQueue = 1024;

// One message read from a stream relay; empty bytes mark the end of the stream and are always
// the relay's last message.
struct RelayStreamData {
    uint32_t relay = 0;
    std::vector<uint8_t> bytes;
};

// The owner's end of one open stream: dropping it closes the connection.
class RelayStream {
public:
    RelayStream(kt_core::Sender<std::vector<uint8_t>> queue, SocketAddr local, SocketAddr server)
        : queue_(std::move(queue)), local_(local), server_(server) {}

    // Copies the bytes and offers them to the write queue without waiting; a full queue drops
    // them (with a DEBUG line), a closed one silently.
    void send(std::span<const uint8_t> bytes) const;
    const SocketAddr& local() const { return local_; }
    const SocketAddr& server() const { return server_; }

private:
    kt_core::Sender<std::vector<uint8_t>> queue_;
    SocketAddr local_;
    SocketAddr server_;
};

// Trust anchors for tests: PEM certificates used instead of the built-in ones. Production code
// passes nothing.
struct TestTrust {
    std::string pem;
};

std::expected<SocketAddr, TurnError> resolve_turn_server(std::string_view server);

inline constexpr kt_core::Duration kStreamStopGrace = std::chrono::milliseconds(500);
inline constexpr kt_core::Duration kStreamStopLimit = std::chrono::seconds(1);

// The threads of one transport's stream relays (connectors, writers, readers) and the sockets
// they block on. Nobody waits for them while the transport runs, but none may outlive it: a
// thread still running when the process ends takes its TLS library state with it unfreed, and a
// writer blocked on a server that stopped reading would never end by itself. Shared by the
// threads that start more threads (the connectors); created with make_shared.
class StreamThreads : public std::enable_shared_from_this<StreamThreads> {
public:
    StreamThreads() = default;
    StreamThreads(const StreamThreads&) = delete;
    StreamThreads& operator=(const StreamThreads&) = delete;
    // Whatever stop() did not take is let go: this may run on one of the threads themselves.
    ~StreamThreads();

    // Starts `body` on a thread named `name`; refused ("transport closed") once stopped.
    std::expected<void, std::string> spawn(std::string name, std::move_only_function<void()> body);
    // stop() shuts the socket down while it is open; false once stopped.
    bool watch(const std::shared_ptr<Socket>& socket);
    // Refuses new threads, gives the running ones `grace` to end by themselves (a writer sends
    // its close_notify), then shuts every watched socket down and waits up to `limit` more. A
    // thread still running then is left to end on its own, with a warning; their names are
    // returned. Every other thread is joined, so its thread-local state is gone on return.
    std::vector<std::string> stop(kt_core::Duration grace = kStreamStopGrace,
                                  kt_core::Duration limit = kStreamStopLimit);

private:
    struct Entry {
        kt_core::JoinHandle thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex m_; // the lists and stopped_; taken before count_m_, never while waiting
    bool stopped_ = false;
    std::vector<Entry> threads_;
    std::vector<std::weak_ptr<Socket>> sockets_;
    std::mutex count_m_;
    std::condition_variable ended_cv_;
    size_t running_ = 0; // bodies not yet let go of, guarded by count_m_
};

// Holds a transport's StreamThreads and stops them when it goes.
class StreamThreadsOwner {
public:
    StreamThreadsOwner() : threads_(std::make_shared<StreamThreads>()) {}
    StreamThreadsOwner(StreamThreadsOwner&&) noexcept = default;
    StreamThreadsOwner& operator=(StreamThreadsOwner&& other) noexcept;
    ~StreamThreadsOwner();
    const std::shared_ptr<StreamThreads>& get() const { return threads_; }
    StreamThreads& operator*() const { return *threads_; }

private:
    std::shared_ptr<StreamThreads> threads_;
};

// Resolves, connects (4 s), secures the connection (TLS) and starts the writer and reader
// threads in `threads`; blocks until the connection is up or has failed. Errors are texts.
std::expected<RelayStream, std::string>
open_relay_stream(kt_core::Sender<RelayStreamData> data, std::string_view server,
                  RelayProtocol transport, uint32_t relay, StreamThreads& threads,
                  const std::optional<TestTrust>& test_trust = std::nullopt);

using ConnectorResult = std::expected<RelayStream, std::string>;

// The "kt-turn-{}" connector thread's body: one open_relay_stream, its outcome sent on `result`.
void relay_connector_main(kt_core::Sender<RelayStreamData> data,
                          kt_core::Sender<ConnectorResult> result, std::string server,
                          RelayProtocol transport, uint32_t relay,
                          std::shared_ptr<StreamThreads> threads,
                          std::optional<TestTrust> test_trust = std::nullopt);

// Framing of the byte stream from the server: the size of the message at the front of `bytes`
// (ChannelData with its padding, or a STUN message), NeedMore, or Invalid for anything else.
struct StreamFrame {
    enum class Kind : uint8_t { Message, NeedMore, Invalid };
    Kind kind = Kind::NeedMore;
    size_t size = 0;
};
StreamFrame next_stream_frame(std::span<const uint8_t> bytes);

} // namespace kt_transport
