// The thread "kt-fl-relay": frames from the script become lines to the bridge, lines from the
// bridge become frames for the script. A connection lasts while the script keeps talking.

#include "kt_daw/feed_relay.hpp"

#include "kt_core/text.hpp"
#include "kt_core/unique_fd.hpp"
#include "kt_daw/protocol.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kt_daw {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kt_core::UniqueFd;

// Frames waiting for the relay thread; push_input drops what does not fit.
constexpr std::size_t kQueueSize = 256;
// Longest wait for a script frame per turn, which also bounds how late an idle relay sees its stop
// flag.
constexpr auto kWait = 10ms;
constexpr auto kScriptSilence = 6s;
constexpr std::string_view kProbe = R"({"cmd":"hello?"})";
// A bridge line longer than this cannot be framed anyway (127 frames); the connection goes.
constexpr std::size_t kMaxLine = kFeedMaxParts * kFeedPayload;

// Both descriptors refer to the same socket, so it closes only when both are gone; resetting the
// optional that holds them does that. Bytes after the last line feed stay in partial until the
// rest of the line arrives.
struct RelayConnection {
    UniqueFd write_fd;
    UniqueFd read_fd;
    std::string partial;
};

// Moved into the thread when it starts and used only there, so apart from the stop flag and the
// queue nothing here is shared with the owner.
struct RelayState {
    kt_core::Receiver<SysexFrame> input;
    std::shared_ptr<std::atomic<bool>> stop;
    std::unique_ptr<FeedOutput> output;
    std::uint16_t port = 0;
    SysexAssembler assembler;
    std::optional<RelayConnection> conn;
    // Outlives the connection so that a later reconnect can replay it.
    std::optional<std::string> saved_hello;
    Clock::time_point last_text = Clock::now();
    std::uint8_t sequence = 0;
};

void send_to_script(RelayState& s, std::string_view text) {
    // All frames of one text share this number. It wraps from 127 to 0, and consecutive texts
    // differ, which lets a receiver tell their pieces apart.
    s.sequence = static_cast<std::uint8_t>((s.sequence + 1) % 128);
    for (const SysexFrame& f : encode_sysex_frames(text, s.sequence, kFeedToScript)) {
        s.output->send(f);
    }
}

// Writes the whole line or drops the connection. Callers get no result and must look at conn again
// afterwards.
void send_line(RelayState& s, std::string_view text) {
    if (!s.conn) {
        return;
    }
    std::string line(text);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        // send() may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(s.conn->write_fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            s.conn.reset();
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Success shows only in conn being set; on each early return it stays empty and the descriptor
// closes itself.
void connect_bridge(RelayState& s) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return;
    }
    const int one = 1;
    (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A receive gives up after 1 ms (1000 microseconds), so read_bridge cannot hold up the
    // script's frames while the bridge is quiet.
    timeval tv{0, 1000};
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    UniqueFd read_fd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!read_fd) {
        return;
    }
    s.conn.emplace(RelayConnection{std::move(fd), std::move(read_fd), {}});
}

void handle_script_text(RelayState& s, std::string text) {
    s.last_text = Clock::now();
    const bool hello = text.find(R"("type":"hello")") != std::string::npos;
    if (hello) {
        s.saved_hello = text;
        // A hello starts a fresh connection, so it is the first line the bridge sees there. Other
        // texts reuse the open one.
        s.conn.reset();
    } else if (s.conn) {
        send_line(s, text);
        return;
    }
    connect_bridge(s);
    if (!s.conn) {
        return; // the bridge cannot be reached: this text is dropped
    }
    if (!hello) {
        // After a reconnect the bridge has not heard who is speaking, and while it serves another
        // client it closes a newcomer whose first message is no hello. The saved one therefore
        // goes ahead of the text; with none saved, the script is asked for it.
        if (s.saved_hello) {
            send_line(s, *s.saved_hello);
        } else {
            send_to_script(s, kProbe);
        }
    }
    // Does nothing if sending the saved hello has just lost the connection.
    send_line(s, text);
}

void read_bridge(RelayState& s) {
    char buf[8192];
    for (;;) {
        const ssize_t n = recv(s.conn->read_fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The receive time-out ends the read for this turn; an unfinished line waits in partial.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            s.conn.reset();
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                s.conn->partial.push_back(buf[i]);
                continue;
            }
            std::string line = std::move(s.conn->partial);
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // is gathered.
            s.conn->partial.clear();
            if (lossy_utf8(line) != line) { // not UTF-8: the bridge is not itself
                s.conn.reset();
                return;
            }
            send_to_script(s, kt_core::trim_white_space(line));
        }
        // Tested once per chunk, after complete lines are taken out, so only an unfinished line
        // counts.
        if (s.conn->partial.size() > kMaxLine) {
            s.conn.reset();
            return;
        }
    }
}

void relay_turn(RelayState& s) {
    if (auto frame = s.input.recv_timeout(kWait)) {
        if (auto text = s.assembler.push(*frame, kFeedFromScript)) {
            handle_script_text(s, std::move(*text));
        }
    }
    // Handling the script's text may have opened or lost the connection, so it is looked at only
    // now; read_bridge requires one.
    if (!s.conn) {
        return;
    }
    // Only complete texts renew last_text, not single frames. After the silence the next text
    // reconnects and replays the saved hello.
    if (Clock::now() - s.last_text > kScriptSilence) {
        s.conn.reset();
        return;
    }
    read_bridge(s);
}

} // namespace

// The flag is set before the join, or the thread would not leave its loop. A relay without a
// thread passes through both checks untouched.
FeedRelay::~FeedRelay() {
    if (stop_) {
        stop_->store(true, std::memory_order_release);
    }
    input_.reset();
    if (thread_.joinable()) {
        (void)thread_.join();
    }
}

void FeedRelay::push_input(std::span<const std::uint8_t> message) const {
    // Only system exclusive messages are queued; notes and other MIDI input are ignored.
    if (message.empty() || message[0] != 0xF0) {
        return;
    }
    (void)input_.try_send(SysexFrame(message.begin(), message.end()));
}

// The output is consumed even when the thread cannot start. On success the relay keeps just the
// sending end, the stop flag and the thread.
std::optional<FeedRelay> start_feed_relay(std::unique_ptr<FeedOutput> output,
                                          std::uint16_t bridge_port) {
    auto [tx, rx] = kt_core::Channel<SysexFrame>::bounded(kQueueSize);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    RelayState state;
    state.input = std::move(rx);
    state.stop = stop;
    state.output = std::move(output);
    state.port = bridge_port;
    auto thread = kt_core::spawn("kt-fl-relay", [s = std::move(state)]() mutable {
        while (!s.stop->load(std::memory_order_acquire)) {
            relay_turn(s);
        }
    });
    if (!thread) {
        return std::nullopt;
    }
    FeedRelay relay;
    relay.input_ = std::move(tx);
    relay.stop_ = std::move(stop);
    relay.thread_ = std::move(*thread);
    return relay;
}

} // namespace kt_daw
