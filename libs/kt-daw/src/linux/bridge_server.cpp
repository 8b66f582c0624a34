// The thread "kt-daw-adapter": one turn accepts a newer client, reads what arrived (waiting at
// most the 20 ms receive time-out), publishes the messages and writes the queued commands.
//
// g++ 12 at -O3 reports the event variant handed back inside a failed send as maybe-uninitialized
// (a false positive of the variant's storage); every event sent here is fully built.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "adapter/framing.hpp"
#include "adapter/peer_owner.hpp"
#include "kt_core/log.hpp"
#include "kt_core/unique_fd.hpp"
#include "kt_daw/adapter.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kt_daw {

namespace {

using namespace std::chrono_literals;
using adapter::BridgeFraming;
using kt_core::UniqueFd;

constexpr auto kTurn = 20ms;
// A script that stops reading must not hold the thread (and so the owner's join) for longer.
constexpr auto kWriteTimeout = 200ms;
constexpr std::string_view kTarget = "kt_daw::adapter";
// While a script is connected, a newcomer must say a valid hello within this time to replace it.
constexpr auto kHelloWait = 5s;
// Newcomers waiting for their hello at once; the oldest goes when another arrives.
constexpr std::size_t kMaxNewcomers = 4;
// How often a full event queue is looked at again while the engine catches up.
constexpr auto kFullQueueRetry = 2ms;

struct Connection {
    UniqueFd read_fd;
    UniqueFd write_fd;
    BridgeFraming framing;
    // The tracks of the script's last state; commands for any other track are not written.
    std::set<std::uint32_t> tracks;
};

// A client that connected while a script was connected: any local program can connect, so it
// takes the script's place only once it has spoken as a script.
struct Newcomer {
    Connection conn;
    std::chrono::steady_clock::time_point deadline;
};

struct ServerState {
    UniqueFd listener;
    kt_core::Receiver<QueuedCommand> commands;
    kt_core::Sender<DawEvent> events;
    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<Connection> conn;
    std::deque<Newcomer> newcomers;
    // Taken from the channel but not yet written (a failed write leaves them here).
    std::deque<QueuedCommand> pending;
};

void set_timeout(int fd, int option, std::chrono::microseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000000);
    (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool peer_allowed(int fd) {
    sockaddr_in peer{};
    sockaddr_in self{};
    socklen_t peer_len = sizeof peer;
    socklen_t self_len = sizeof self;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
        peer.sin_family != AF_INET) {
        return false;
    }
    if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) {
        KT_LOG_WARN(kTarget, "DAW bridge: refused a peer outside loopback");
        return false;
    }
    const auto uid = adapter::socket_owner_uid({peer.sin_addr.s_addr, ntohs(peer.sin_port)},
                                               {self.sin_addr.s_addr, ntohs(self.sin_port)});
    if (!uid || *uid != geteuid()) {
        KT_LOG_WARN(kTarget, "DAW bridge: refused a client of another user");
        return false;
    }
    return true;
}

// The queue is bounded: while the engine is behind, the thread waits here and so stops reading,
// which holds the script back instead of growing the queue. Nothing is dropped but at the stop.
void publish(ServerState& s, DawEvent ev) {
    for (;;) {
        auto sent = s.events.try_send(std::move(ev));
        if (sent || sent.error().kind == kt_core::SendErrorKind::Disconnected ||
            s.stop->load(std::memory_order_acquire)) {
            return;
        }
        ev = std::move(sent.error().value);
        std::this_thread::sleep_for(kFullQueueRetry);
    }
}

void lose_connection(ServerState& s) {
    s.conn.reset();
    publish(s, event::Disconnected{});
}

void accept_client(ServerState& s) {
    UniqueFd fd(accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
        return;
    }
    if (!peer_allowed(fd.get())) {
        return;
    }
    set_timeout(fd.get(), SO_RCVTIMEO, kTurn);
    set_timeout(fd.get(), SO_SNDTIMEO, kWriteTimeout);
    const int one = 1;
    (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    UniqueFd write_fd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!write_fd) {
        return;
    }
    Connection conn;
    conn.read_fd = std::move(fd);
    conn.write_fd = std::move(write_fd);
    if (!s.conn) {
        s.conn.emplace(std::move(conn));
        return;
    }
    if (s.newcomers.size() >= kMaxNewcomers) {
        s.newcomers.pop_front();
    }
    s.newcomers.push_back({std::move(conn), std::chrono::steady_clock::now() + kHelloWait});
}

void discard_commands(ServerState& s) {
    s.pending.clear();
    while (s.commands.try_recv()) {
    }
}

void publish_messages(ServerState& s, std::vector<std::string> messages) {
    for (const std::string& text : messages) {
        auto ev = DawAdapter::handle_line(text);
        if (!ev) {
            continue;
        }
        if (const auto* st = std::get_if<event::State>(&*ev)) {
            s.conn->tracks.clear();
            for (const WireTrack& t : st->state.tracks) {
                s.conn->tracks.insert(t.index);
            }
        }
        publish(s, std::move(*ev));
    }
}

// Reads what a newcomer sent without waiting. Its first message decides: a valid hello makes it
// the connection in the script's place (`messages` then holds what to publish), anything else
// closes it.
enum class Verdict : std::uint8_t { Waiting, Refused, Accepted };

Verdict judge_newcomer(Newcomer& n, std::vector<std::string>& messages) {
    char buf[adapter::kReadChunk];
    for (;;) {
        const ssize_t got = recv(n.conn.read_fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0) {
            return Verdict::Refused;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return Verdict::Refused;
            }
            break;
        }
        n.conn.framing.append(std::string_view(buf, static_cast<std::size_t>(got)));
        auto split = n.conn.framing.split();
        if (split.lost) {
            return Verdict::Refused;
        }
        for (auto& m : split.messages) {
            messages.push_back(std::move(m));
        }
    }
    // Blank lines before the hello mean nothing either way.
    std::erase_if(messages, [](const std::string& m) { return m.empty(); });
    if (messages.empty()) {
        return std::chrono::steady_clock::now() < n.deadline ? Verdict::Waiting : Verdict::Refused;
    }
    const auto first = DawAdapter::handle_line(messages.front());
    return first && std::holds_alternative<event::Hello>(*first) ? Verdict::Accepted
                                                                 : Verdict::Refused;
}

void serve_newcomers(ServerState& s) {
    for (auto it = s.newcomers.begin(); it != s.newcomers.end();) {
        std::vector<std::string> messages;
        const Verdict verdict = judge_newcomer(*it, messages);
        if (verdict == Verdict::Waiting) {
            ++it; // a hello still on its way stays in the newcomer's framing
            continue;
        }
        if (verdict == Verdict::Refused) {
            KT_LOG_DEBUG(kTarget, "DAW bridge: a newcomer without a valid hello was closed");
            it = s.newcomers.erase(it);
            continue;
        }
        Connection promoted = std::move(it->conn);
        s.newcomers.erase(it);
        if (s.conn) {
            lose_connection(s);
        }
        s.conn.emplace(std::move(promoted));
        publish_messages(s, std::move(messages));
        return; // the others are judged next turn, against the new script
    }
}

// False when the connection is lost. Each read is split and published at once, so the messages
// a client completed before what loses it still arrive.
bool read_client(ServerState& s) {
    char buf[adapter::kReadChunk];
    for (;;) {
        const ssize_t n = recv(s.conn->read_fd.get(), buf, sizeof buf, 0);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        if (n == 0) {
            return false;
        }
        s.conn->framing.append(std::string_view(buf, static_cast<std::size_t>(n)));
        auto split = s.conn->framing.split();
        publish_messages(s, std::move(split.messages));
        if (split.lost == adapter::Lost::Overfull) {
            KT_LOG_DEBUG(kTarget, "DAW bridge: client sent more than the buffer holds");
        }
        if (split.lost) {
            return false;
        }
        if (static_cast<std::size_t>(n) < sizeof buf) {
            return true;
        }
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_commands(ServerState& s) {
    while (auto c = s.commands.try_recv()) {
        s.pending.push_back(std::move(*c));
    }
    while (!s.pending.empty()) {
        const QueuedCommand& c = s.pending.front();
        if (c.track && !s.conn->tracks.contains(*c.track)) {
            KT_LOG_DEBUG(kTarget, "DAW bridge: dropped a command for unknown track {}", *c.track);
            s.pending.pop_front();
            continue;
        }
        if (!write_all(s.conn->write_fd.get(), s.conn->framing.frame(c.text))) {
            return false;
        }
        s.pending.pop_front();
    }
    return true;
}

void server_turn(ServerState& s) {
    accept_client(s);
    serve_newcomers(s);
    if (!s.conn) {
        discard_commands(s);
        std::this_thread::sleep_for(kTurn);
        return;
    }
    if (!read_client(s) || !write_commands(s)) {
        lose_connection(s);
    }
}

void adapter_server_loop(ServerState s) {
    while (!s.stop->load(std::memory_order_acquire)) {
        server_turn(s);
    }
}

} // namespace

std::expected<DawAdapter, kt_core::OsError> DawAdapter::start(std::uint16_t port) {
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) {
        return std::unexpected(kt_core::OsError::last());
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The previous session's connections may linger in TIME_WAIT on this port; they must not
    // keep the next session's bridge from binding.
    const int one = 1;
    (void)setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener.get(), 16) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return std::unexpected(kt_core::OsError::last());
    }
    auto [cmd_tx, cmd_rx] = kt_core::Channel<QueuedCommand>::bounded(kMaxQueuedCommands);
    auto [ev_tx, ev_rx] = kt_core::Channel<DawEvent>::bounded(kMaxQueuedEvents);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    ServerState state{std::move(listener), std::move(cmd_rx), std::move(ev_tx), stop, {}, {}, {}};
    auto thread = kt_core::spawn(
        "kt-daw-adapter", [s = std::move(state)]() mutable { adapter_server_loop(std::move(s)); });
    if (!thread) {
        return std::unexpected(thread.error());
    }
    DawAdapter a;
    a.commands_ = std::move(cmd_tx);
    a.events_ = std::move(ev_rx);
    a.stop_ = std::move(stop);
    a.thread_ = std::move(*thread);
    a.port_ = ntohs(addr.sin_port);
    return a;
}

} // namespace kt_daw
