// Against an independent WebSocket server, Debian's python3-websockets: the handshake carries only
// the required headers, frames are masked (the server refuses unmasked ones), the close frame
// has no payload; bad frames end the task; TLS is refused for an unknown CA and a wrong name.

#include "kt_desktop/signal/connection.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"
#include "kt_test_support/child.hpp"
#include "support/test_pki.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>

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
        args.insert(args.begin(), {"/usr/bin/python3",
                                   source_dir() + "/apps/desktop/signal/tests/signal_peer.py"});
        kt_test_support::ChildOptions options;
        options.argv = std::move(args);
        options.pipe_stdin = false;
        if (auto child = kt_test_support::ChildProcess::spawn(std::move(options))) {
            child_.emplace(std::move(*child));
        }
        // Python's start under a busy machine can take seconds.
        const std::string first = line(30s);
        if (first.starts_with("port ")) {
            port_ = first.substr(5);
        }
    }
    const std::string& port() const { return port_; }

    std::string line(std::chrono::milliseconds limit = 10s) {
        if (!child_) {
            return {};
        }
        return child_->read_line(limit).value_or("");
    }

    kt_json::Value report() {
        const std::string l = line();
        EXPECT_TRUE(l.starts_with("report ")) << l;
        auto v = kt_json::parse(l.substr(std::min<std::size_t>(7, l.size())));
        return v ? *v : kt_json::Value{};
    }

private:
    std::optional<kt_test_support::ChildProcess> child_;
    std::string port_;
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

// A frame may carry at most 16 MiB, a message up to 64 MiB in as many frames as it takes. The
// large messages are binary, which the task passes over unread: the message after them arrives
// only if the connection took them.
TEST(SignalInterop, FramesUpTo16MiBMakeMessagesOfMore) {
    {
        Peer peer({"big_frame"});
        ASSERT_FALSE(peer.port().empty());
        auto pair = connect("ws://127.0.0.1:" + peer.port() + "/v1/signal?token=t");
        ASSERT_TRUE(pair) << pair.error();
        EXPECT_TRUE(ends(pair->receiver));
    }
    Peer peer({"fragments"});
    ASSERT_FALSE(peer.port().empty());
    auto pair = connect("ws://127.0.0.1:" + peer.port() + "/v1/signal?token=t");
    ASSERT_TRUE(pair) << pair.error();
    auto msg = pair->receiver.recv_timeout(20s);
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, ServerMsg(server::Hosting{"ABC-123"}));
    EXPECT_TRUE(ends(pair->receiver));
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
