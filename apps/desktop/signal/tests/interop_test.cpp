// Against an independent WebSocket server, Debian's python3-websockets: the handshake carries only
// the required headers, frames are masked (the server refuses unmasked ones), the close frame
// has no payload; bad frames end the task; TLS is refused for an unknown CA and a wrong name.

#include "kt_desktop/signal/connection.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"
#include "support/test_pki.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace kt_desktop::signal;
using namespace std::chrono_literals;

namespace {

std::string source_dir() {
    const char* dir = std::getenv("KT_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

// The peer script as a child process; its standard output is read line by line.
class Peer {
public:
    explicit Peer(std::vector<std::string> args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        args.insert(args.begin(), {"/usr/bin/python3",
                                   source_dir() + "/apps/desktop/signal/tests/signal_peer.py"});
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        fd_ = fds[0];
        const std::string first = line();
        if (first.starts_with("port ")) {
            port_ = first.substr(5);
        }
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(fd_);
    }
    const std::string& port() const { return port_; }

    std::string line(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string out = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) {
                return {};
            }
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    kt_json::Value report() {
        const std::string l = line();
        EXPECT_TRUE(l.starts_with("report ")) << l;
        auto v = kt_json::parse(l.substr(std::min<std::size_t>(7, l.size())));
        return v ? *v : kt_json::Value{};
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string port_;
    std::string buffer_;
};

ConnectorOptions with_test_ca() {
    ConnectorOptions options;
    options.test_ca_pem = kt_signal_test::test_pki().ca_pem;
    return options;
}

std::string member(const kt_json::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    return m != nullptr ? kt_json::to_compact(*m) : "<missing>";
}

bool ends(const kt_core::Receiver<ServerMsg>& rx) {
    for (;;) {
        auto msg = rx.recv_timeout(5s);
        if (!msg) {
            return msg.error() == kt_core::RecvError::Disconnected;
        }
    }
}

TEST(SignalInterop, HandshakeFramesAndCloseFrameAsAnotherServerSeesThem) {
    Peer peer({"script"});
    ASSERT_FALSE(peer.port().empty());
    auto pair = connect("ws://127.0.0.1:" + peer.port() + "/v1/signal?token=a.b-c_d");
    ASSERT_TRUE(pair) << pair.error();
    // The binary message and the text that is not JSON are passed over.
    auto first = pair->receiver.recv_timeout(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, ServerMsg(server::Hosting{"ABC-123"}));
    ASSERT_TRUE(pair->sender.send(client::Join{"ABC-123"}));
    ASSERT_TRUE(pair->sender.send(client::Leave{}));
    EXPECT_TRUE(ends(pair->receiver));

    const auto report = peer.report();
    EXPECT_EQ(member(report, "path"), R"("/v1/signal?token=a.b-c_d")");
    EXPECT_EQ(member(report, "headers"),
              R"(["Host","Upgrade","Connection","Sec-WebSocket-Key","Sec-WebSocket-Version"])");
    // Received at all means masked: the server refuses unmasked client frames.
    EXPECT_EQ(
        member(report, "messages"),
        R"(["{\"type\":\"ping\"}","{\"type\":\"join\",\"code\":\"ABC-123\"}","{\"type\":\"leave\"}"])");
    // 1005: a close frame arrived and it carried no status code.
    EXPECT_EQ(member(report, "close_code"), "1005");
    EXPECT_EQ(member(report, "close_reason"), R"("")");
}

TEST(SignalInterop, BadFramesAndTheServersCloseEndTheTask) {
    for (const std::string mode : {"bad_utf8", "oversize", "close"}) {
        Peer peer({mode});
        ASSERT_FALSE(peer.port().empty());
        auto pair = connect("ws://127.0.0.1:" + peer.port() + "/v1/signal?token=t");
        ASSERT_TRUE(pair) << pair.error();
        if (mode == "close") {
            auto msg = pair->receiver.recv_timeout(5s);
            ASSERT_TRUE(msg);
            EXPECT_EQ(*msg, ServerMsg(server::Hosting{"ABC-123"}));
        }
        EXPECT_TRUE(ends(pair->receiver)) << mode;
        EXPECT_FALSE(pair->sender.send(client::Ping{})) << mode;
    }
}

TEST(SignalInterop, TlsTrustsOnlyItsAnchorsAndChecksTheName) {
    const auto& pki = kt_signal_test::test_pki();
    ASSERT_TRUE(pki.ok());
    struct Case {
        std::string cert, key, host;
        bool test_ca;
        std::string error; // empty: connects
    };
    const Case cases[] = {
        {pki.good_cert, pki.good_key, "localhost", true, ""},
        {pki.good_cert, pki.good_key, "127.0.0.1", true, ""},
        {pki.good_cert, pki.good_key, "localhost", false,
         "certificate verify failed: unable to get local issuer certificate"},
        {pki.rogue_cert, pki.rogue_key, "localhost", true,
         "certificate verify failed: unable to get local issuer certificate"},
        {pki.wrong_cert, pki.wrong_key, "localhost", true,
         "certificate verify failed: hostname mismatch"},
        {pki.wrong_cert, pki.wrong_key, "127.0.0.1", true,
         "certificate verify failed: IP address mismatch"},
    };
    std::map<std::string, std::unique_ptr<Peer>> peers; // one per certificate
    for (const auto& c : cases) {
        auto& peer = peers[c.cert];
        if (!peer) {
            peer = std::make_unique<Peer>(std::vector<std::string>{"close", c.cert, c.key});
        }
        ASSERT_FALSE(peer->port().empty());
        const Connector connector(c.test_ca ? with_test_ca() : ConnectorOptions{});
        auto pair =
            connector.connect("wss://" + c.host + ":" + peer->port() + "/v1/signal?token=s3cret");
        if (c.error.empty()) {
            ASSERT_TRUE(pair) << c.host << ": " << pair.error();
            EXPECT_TRUE(ends(pair->receiver));
            continue;
        }
        ASSERT_FALSE(pair) << c.cert << " " << c.host;
        EXPECT_EQ(pair.error(), "Signalisation injoignable : TLS error: " + c.error) << c.host;
    }
}

TEST(SignalInterop, AcceptValueOfTheRfcExampleAndTheBuiltInAnchors) {
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_GT(builtin_root_count(), 100u);
}

} // namespace
