// STUN and TURN against a real coturn on loopback, over UDP, TCP and TLS.
#include "coturn.hpp"
#include "kt_test_support/log_capture.hpp"
#include "kt_transport/stream.hpp"
#include "kt_transport/stun.hpp"
#include "kt_transport/sys.hpp"
#include "kt_transport/turn.hpp"
#include "relay_harness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kt_transport {
namespace {

using namespace std::chrono_literals;
using testing::Coturn;
using testing::RecordingTransport;
namespace stun = kt_webrtc::stun;

SocketAddr loopback_any() {
    return *SocketAddr::parse("127.0.0.1:0");
}

RelayConfig relay_config(const Coturn& server, std::string password = Coturn::kPassword) {
    return RelayConfig{server.udp_server(), Coturn::kUser, std::move(password), std::nullopt,
                       std::nullopt};
}

std::string text(std::span<const uint8_t> b) {
    return std::string(b.begin(), b.end());
}

std::vector<uint8_t> bytes(std::string_view s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// One client and the messages from its server, over a UDP socket or a relay stream.
class Relay {
public:
    Relay(const Coturn& server, RelayProtocol protocol) : protocol_(protocol) {
        auto [tx, rx] = kt_core::Channel<RelayStreamData>::unbounded();
        data_rx_ = std::move(rx);
        std::unique_ptr<RelayTransport> inner;
        if (protocol == RelayProtocol::Udp) {
            socket_ = *UdpSocket::bind(loopback_any());
            inner = udp_relay_transport(socket_, server.address());
            server_ = server.address();
        } else {
            std::optional<TestTrust> trust;
            if (protocol == RelayProtocol::Tls) {
                trust = TestTrust{server.ca_pem()};
            }
            auto text = protocol == RelayProtocol::Tls ? server.tls_server() : server.udp_server();
            auto stream = open_relay_stream(tx, text, protocol, 7, *threads_, trust);
            EXPECT_TRUE(stream) << stream.error();
            server_ = stream->server();
            inner = stream_relay_transport(std::move(*stream));
        }
        link_ = std::make_unique<RecordingTransport>(std::move(inner), sent_);
        client_.emplace(TurnClient::allocate(server_, protocol, protocol != RelayProtocol::Udp,
                                             relay_config(server), now()));
        flush();
    }

    // Gives the allocation back, as the transport does with a relay it drops.
    ~Relay() {
        if (client_) {
            client_->release();
            flush();
        }
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    Instant now() const { return kt_core::Clock::now() + offset_; }
    void advance(kt_core::Duration d) { offset_ += d; }
    TurnClient& client() { return *client_; }
    // Sends what the client has queued, as the transport thread does after every call.
    // Returns when to send again what the pace left queued.
    Instant flush() { return send_output(*client_, *link_); }
    void send_to_peer(const SocketAddr& peer, std::span<const uint8_t> data) {
        client_->send_to_peer(peer, data, now());
        flush();
    }
    RecordingTransport::Log& sent() { return *sent_; }

    // Runs the loop until `done` holds or `limit` passes; returns whether it held.
    bool pump(const std::function<bool()>& done, kt_core::Duration limit = 3s) {
        auto deadline = kt_core::Clock::now() + limit;
        while (!done()) {
            if (kt_core::Clock::now() >= deadline) {
                return false;
            }
            (void)client_->handle_timeout(now());
            flush();
            receive_one();
        }
        return true;
    }

    void receive_one() {
        std::vector<uint8_t> message;
        if (socket_) {
            (void)socket_->set_recv_timeout(10ms);
            std::array<uint8_t, 2048> buffer{};
            auto got = socket_->recv_from(buffer);
            if (!got || got->from != server_) {
                return;
            }
            message.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got->size));
        } else {
            auto got = data_rx_.recv_timeout(10ms);
            if (!got) {
                return;
            }
            EXPECT_EQ(got->relay, 7u);
            if (got->bytes.empty()) {
                client_->mark_closed();
                return;
            }
            message = std::move(got->bytes);
        }
        if (auto m = stun::decode(message); m && m->cls == stun::Class::Error) {
            if (auto e = m->get_error()) {
                error_codes.push_back(e->code);
            }
        }
        auto outcome = client_->handle_input(now(), message);
        flush();
        if (auto* data = std::get_if<turn::PeerData>(&outcome)) {
            from_peers.emplace_back(data->peer, text(data->data));
        } else if (auto* failed = std::get_if<turn::Failed>(&outcome)) {
            failures.push_back(failed->text);
        }
    }

    bool allocated() { return client_->relayed_address().has_value(); }
    uint64_t socket_inode() const { return testing::socket_inode(socket_->fd()); }
    // As the transport sizes the sockets it gathers on (UDP only).
    void size_buffers_as_the_transport() {
        set_socket_buffers(socket_->fd(), kReceiveBufferBytes, kSendBufferBytes);
    }

    std::vector<std::pair<SocketAddr, std::string>> from_peers;
    std::vector<std::string> failures;
    std::vector<uint16_t> error_codes;

private:
    StreamThreadsOwner threads_; // first: waits for the stream's threads after the rest is gone
    RelayProtocol protocol_;
    std::shared_ptr<UdpSocket> socket_;
    kt_core::Receiver<RelayStreamData> data_rx_;
    SocketAddr server_;
    std::shared_ptr<RecordingTransport::Log> sent_ = std::make_shared<RecordingTransport::Log>();
    std::unique_ptr<RecordingTransport> link_;
    std::optional<TurnClient> client_;
    kt_core::Duration offset_{};
};

// What a peer reads on its own socket within a short time.
std::optional<std::pair<SocketAddr, std::string>> peer_read(const UdpSocket& peer) {
    std::array<uint8_t, 2048> buffer{};
    (void)peer.set_recv_timeout(2s);
    auto got = peer.recv_from(buffer);
    if (!got) {
        return std::nullopt;
    }
    return std::pair{got->from, text(std::span(buffer).first(got->size))};
}

constexpr uint16_t kAllocateRequest = 0x0003;
constexpr uint16_t kRefreshRequest = 0x0004;
constexpr uint16_t kChannelBindRequest = 0x0009;

TEST(Coturn, BindingCheckSeesTheSocketsOwnAddress) {
    Coturn server;
    ASSERT_TRUE(server.running());
    auto socket = *UdpSocket::bind(loopback_any());
    std::vector<std::string> servers{server.udp_server()};
    auto mapped = stun_binding_check(*socket, servers, 1500ms);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, *socket->local_address());
    // The socket's own receive time-out is given back.
    EXPECT_EQ(*socket->recv_timeout(), std::nullopt);
}

class CoturnRelay : public ::testing::TestWithParam<RelayProtocol> {};

TEST_P(CoturnRelay, AllocatesRelaysBothWaysRefreshesAndRebinds) {
    Coturn server;
    ASSERT_TRUE(server.running());
    clear_nonce_cache_for_tests();
    kt_test_support::LogCapture logs;
    Relay relay(server, GetParam());
    ASSERT_TRUE(relay.pump([&] { return relay.allocated(); })) << server.log();
    // The first Allocate is challenged (401), the second carries the credentials.
    EXPECT_EQ(relay.sent().count_type(kAllocateRequest), 2u);
    EXPECT_EQ(relay.error_codes, std::vector<uint16_t>{401});
    auto relayed = *relay.client().relayed_address();

    auto peer = *UdpSocket::bind(loopback_any());
    auto peer_address = *peer->local_address();
    relay.send_to_peer(peer_address, bytes("to-peer-1"));
    auto got = peer_read(*peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::pair(relayed, std::string("to-peer-1")));

    (void)peer->send_to(bytes("to-client-1"), relayed);
    ASSERT_TRUE(relay.pump([&] { return !relay.from_peers.empty(); }));
    EXPECT_EQ(relay.from_peers[0], std::pair(peer_address, std::string("to-client-1")));

    // Once the channel is confirmed, data goes as ChannelData (padded over streams).
    relay.pump([] { return false; }, 200ms);
    relay.send_to_peer(peer_address, bytes("to-peer-2"));
    auto last = relay.sent().last();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last[0], 0x40);
    EXPECT_EQ(last.size(), GetParam() == RelayProtocol::Udp ? 13u : 16u);
    got = peer_read(*peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, "to-peer-2");
    (void)peer->send_to(bytes("to-client-2"), relayed);
    ASSERT_TRUE(relay.pump([&] { return relay.from_peers.size() == 2; }));
    EXPECT_EQ(relay.from_peers[1].second, "to-client-2");

    // Half the 600 s lifetime later the allocation is refreshed, once, and the server agrees;
    // the channel, bound over 240 s ago by then, is bound again before its 10 minutes run out.
    EXPECT_EQ(relay.sent().count_type(kChannelBindRequest), 1u);
    relay.advance(301s);
    relay.pump([] { return false; }, 400ms);
    EXPECT_EQ(relay.sent().count_type(kRefreshRequest), 1u);
    EXPECT_EQ(relay.sent().count_type(kChannelBindRequest), 2u);
    EXPECT_TRUE(relay.allocated());
    EXPECT_TRUE(relay.failures.empty());

    relay.advance(240s);
    relay.pump([] { return false; }, 400ms);
    EXPECT_EQ(relay.sent().count_type(kRefreshRequest), 1u);
    EXPECT_EQ(relay.sent().count_type(kChannelBindRequest), 3u);
    relay.send_to_peer(peer_address, bytes("to-peer-3"));
    got = peer_read(*peer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, "to-peer-3");
    EXPECT_EQ(relay.error_codes, std::vector<uint16_t>{401});
    for (const auto& line : logs.lines()) {
        ADD_FAILURE() << line.target << ": " << line.message;
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, CoturnRelay,
                         ::testing::Values(RelayProtocol::Udp, RelayProtocol::Tcp,
                                           RelayProtocol::Tls),
                         [](const auto& info) { return std::string(display(info.param)); });

TEST(Coturn, LaterClientStartsWithTheCachedNonceAndFollowsAStaleNonceAnswer) {
    Coturn server(testing::CoturnOptions{.stale_nonce_seconds = 1, .extra_lines = {}});
    ASSERT_TRUE(server.running());
    clear_nonce_cache_for_tests();
    {
        Relay first(server, RelayProtocol::Udp);
        ASSERT_TRUE(first.pump([&] { return first.allocated(); }));
    }
    std::this_thread::sleep_for(1100ms);
    Relay second(server, RelayProtocol::Udp);
    ASSERT_TRUE(second.pump([&] { return second.allocated(); })) << server.log();
    auto first_sent = second.sent().sent.front();
    auto m = stun::decode(first_sent);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->has(stun::attr::kNonce)) << "the first Allocate uses the cached nonce";
    EXPECT_EQ(second.error_codes, std::vector<uint16_t>{438});
    EXPECT_EQ(second.sent().count_type(kAllocateRequest), 2u);
}

TEST(Coturn, ProbeAllocatesAndReportsAWrongPassword) {
    Coturn server;
    ASSERT_TRUE(server.running());
    clear_nonce_cache_for_tests();
    auto socket = *UdpSocket::bind(loopback_any());
    auto good = probe_turn(socket, relay_config(server));
    ASSERT_TRUE(good) << good.error().display();
    EXPECT_TRUE(good->relayed_address());

    clear_nonce_cache_for_tests();
    auto other = *UdpSocket::bind(loopback_any());
    auto bad = probe_turn(other, relay_config(server, "wrong"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "TURN error 0: TURN error 401: Unauthorized");
}

TEST(Coturn, RefusedChannelBindIsLoggedAndDataStillGoesAsIndications) {
    Coturn server(testing::CoturnOptions{.stale_nonce_seconds = 0,
                                         .extra_lines = {"denied-peer-ip=127.0.0.2"}});
    ASSERT_TRUE(server.running());
    clear_nonce_cache_for_tests();
    kt_test_support::LogCapture logs;
    Relay relay(server, RelayProtocol::Udp);
    ASSERT_TRUE(relay.pump([&] { return relay.allocated(); }));
    auto denied = *SocketAddr::parse("127.0.0.2:9");
    relay.send_to_peer(denied, bytes("x"));
    auto refused = [&] {
        return logs.count("TURN ChannelBind for 127.0.0.2:9 refused: 403 Forbidden IP") +
                   logs.count("TURN ChannelBind for 127.0.0.2:9 refused: 403 Forbidden") >
               0;
    };
    EXPECT_TRUE(relay.pump(refused)) << server.log();
    relay.send_to_peer(denied, bytes("y"));
    EXPECT_EQ(relay.sent().last()[1], 0x16) << "a Send indication";
    relay.pump([] { return false; }, 300ms);
    EXPECT_EQ(relay.sent().count_type(kChannelBindRequest), 1u);
}

// A burst of the "rt" lane: 256 datagrams of 1000 bytes queued at once on one allocation for
// another, each side relayed as a forced relay makes both peers. The lane never retransmits, so
// what the client owes it is every datagram on the wire as ChannelData, at a pace the server can
// forward, and none lost on its own sockets: each datagram arrives, unless one of the server's own
// sockets overflowed, which the kernel counts (a server starved of processor time by other work
// does that by itself; with nothing else running, the whole burst arrives).
TEST(Coturn, ABurstBetweenTwoAllocationsArrivesWhole) {
    Coturn server;
    ASSERT_TRUE(server.running());
    clear_nonce_cache_for_tests();
    Relay sender(server, RelayProtocol::Udp);
    Relay receiver(server, RelayProtocol::Udp);
    sender.size_buffers_as_the_transport();
    receiver.size_buffers_as_the_transport();
    ASSERT_TRUE(sender.pump([&] { return sender.allocated(); })) << server.log();
    ASSERT_TRUE(receiver.pump([&] { return receiver.allocated(); })) << server.log();
    const auto from = *sender.client().relayed_address();
    const auto to = *receiver.client().relayed_address();
    // Each side's permission for the other and the sender's channel, as ICE checks make them.
    receiver.send_to_peer(from, bytes("open"));
    receiver.pump([] { return false; }, 200ms);
    sender.send_to_peer(to, bytes("open"));
    sender.pump([] { return false; }, 200ms);
    ASSERT_TRUE(receiver.pump([&] { return !receiver.from_peers.empty(); })) << server.log();
    receiver.from_peers.clear();

    const std::set<uint64_t> ours{sender.socket_inode(), receiver.socket_inode()};
    const uint64_t our_drops_before = testing::udp_receive_drops(::getpid(), ours);
    const uint64_t server_drops_before = server.receive_drops();
    constexpr uint16_t kFirstChannel = 0x4000;
    ASSERT_EQ(sender.sent().count_type(kFirstChannel), 0u);

    // Queued at once, then sent as the transport loop sends: what the pace allows, and the rest
    // at the instant the client names.
    constexpr size_t kBurst = 256;
    for (size_t i = 0; i < kBurst; ++i) {
        std::string message = fmt::format("{:03}", i);
        message.resize(1000, 'x');
        sender.client().send_to_peer(to, bytes(message), sender.now());
    }
    for (Instant again = sender.flush(); sender.client().queued_output() > 0;
         again = sender.flush()) {
        std::this_thread::sleep_until(again);
    }
    EXPECT_EQ(sender.sent().count_type(kFirstChannel), kBurst) << "all of it as ChannelData";

    auto server_drops = [&] { return server.receive_drops() - server_drops_before; };
    // The server's counters are read only once a wait for the next datagram found none.
    size_t seen = 0;
    auto accounted = [&] {
        const size_t got = receiver.from_peers.size();
        if (got >= kBurst || got > std::exchange(seen, got)) {
            return got >= kBurst;
        }
        return got + server_drops() >= kBurst;
    };
    // The limit only bounds a hang: every datagram is accounted for long before.
    EXPECT_TRUE(receiver.pump(accounted, 30s))
        << receiver.from_peers.size() << " of " << kBurst << " arrived, " << server_drops()
        << " dropped by the server";
    EXPECT_EQ(testing::udp_receive_drops(::getpid(), ours) - our_drops_before, 0u)
        << "dropped at the clients' own sockets";
    std::set<std::string> distinct;
    for (const auto& [peer, message] : receiver.from_peers) {
        EXPECT_EQ(peer, from);
        distinct.insert(message.substr(0, 3));
    }
    EXPECT_EQ(distinct.size(), receiver.from_peers.size()) << "each datagram once";
    EXPECT_EQ(receiver.from_peers.size() + server_drops(), kBurst);
    ::testing::Test::RecordProperty("server_drops", std::to_string(server_drops()));
}

TEST(Coturn, TlsRelayRefusesAServerOutsideTheTrustAnchors) {
    Coturn server;
    ASSERT_TRUE(server.running());
    StreamThreadsOwner threads;
    auto [tx, rx] = kt_core::Channel<RelayStreamData>::unbounded();
    auto stream = open_relay_stream(tx, server.tls_server(), RelayProtocol::Tls, 0, *threads);
    ASSERT_FALSE(stream);
    EXPECT_TRUE(stream.error().starts_with("TLS handshake with " + server.tls_server() + ": "))
        << stream.error();
}

TEST(Coturn, StreamEndsWithOneEmptyMessageWhenDropped) {
    Coturn server;
    ASSERT_TRUE(server.running());
    StreamThreadsOwner threads;
    auto [tx, rx] = kt_core::Channel<RelayStreamData>::unbounded();
    for (auto protocol : {RelayProtocol::Tcp, RelayProtocol::Tls}) {
        auto text = protocol == RelayProtocol::Tls ? server.tls_server() : server.udp_server();
        {
            auto stream =
                open_relay_stream(tx, text, protocol, 3, *threads, TestTrust{server.ca_pem()});
            ASSERT_TRUE(stream) << stream.error();
        }
        auto got = rx.recv_timeout(3s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->relay, 3u);
        EXPECT_TRUE(got->bytes.empty());
    }
}

} // namespace
} // namespace kt_transport
