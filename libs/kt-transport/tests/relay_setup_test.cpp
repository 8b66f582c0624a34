/*
 * Drives allocate_udp_relay and connect_stream_relay by hand on a RelaySetup, covering how a TURN
 * relay over UDP competes with fallbacks over TCP and TLS. Time is passed in as t0 plus an offset,
 * so the hold that keeps connected streams waiting is tested without sleeping. Channels stand in
 * for the name resolver and the connectors, and a recording transport for the link to the server.
 * Outcomes are read from the relay list, the remaining attempts and the captured log lines.
 */
#include "kt_test_support/log_capture.hpp"
#include "kt_transport/relay_setup.hpp"
#include "relay_harness.hpp"

#include <gtest/gtest.h>

namespace kt_transport {
namespace {

using namespace std::chrono_literals;
using testing::RecordingTransport;
namespace stun = kt_webrtc::stun;

const RelayConfig kSetupRelay{"turn.test:3478", "alice", "secret", "turn.test:3478",
                              "turn.test:5349"};

// A UDP relay client whose server answered `relayed` (or refused it).
RelayEntry udp_relay(bool ready, Instant now) {
    // Nothing reaches a network: the transport has no inner link and keeps what the client sends,
    // so the request can be read back and answered by hand. The reply copies its transaction ID,
    // by which STUN pairs an answer with a request. With ready false it is still a success
    // response but lacks the relayed address, which leaves the client failed.
    auto log = std::make_shared<RecordingTransport::Log>();
    auto server = *SocketAddr::parse("192.0.2.1:3478");
    RelayEntry entry(TurnClient::allocate(server, RelayProtocol::Udp, false, kSetupRelay, now),
                     std::make_unique<RecordingTransport>(nullptr, log), 0);
    auto request = *stun::decode(log->last());
    stun::Message m;
    m.method = request.method;
    m.cls = stun::Class::Success;
    m.transaction_id = request.transaction_id;
    if (ready) {
        m.add_xor_address(stun::attr::kXorRelayedAddress, *SocketAddr::parse("192.0.2.1:5000"));
    }
    (void)entry.client.handle_input(now, *stun::encode(m));
    entry.flush();
    return entry;
}

// The connector's side of one stream attempt: result reports how the connection went, and queue,
// empty until connect() fills it, receives what the relay writes to the stream.
struct Attempt {
    kt_core::Sender<ConnectorResult> result;
    kt_core::Receiver<std::vector<uint8_t>> queue;
};

Attempt add_attempt(RelaySetup& setup, RelayProtocol protocol, uint32_t index) {
    auto [result_tx, result_rx] = kt_core::Channel<ConnectorResult>::bounded(1);
    setup.stream_attempts.push_back(
        StreamRelayAttempt{std::nullopt, std::move(result_rx), index, protocol});
    return Attempt{std::move(result_tx), {}};
}

void connect(Attempt& a) {
    auto [tx, rx] = kt_core::Channel<std::vector<uint8_t>>::bounded(kRelayStreamQueue);
    a.queue = std::move(rx);
    (void)a.result.send(RelayStream(std::move(tx), *SocketAddr::parse("127.0.0.1:40000"),
                                    *SocketAddr::parse("127.0.0.1:3478")));
}

class RelaySetupTest : public ::testing::Test {
protected:
    void SetUp() override { clear_nonce_cache_for_tests(); }
    // Stream relays configured, the UDP server's name still resolving, the hold until 300 ms.
    RelaySetup resolving_setup() {
        RelaySetup setup;
        setup.relay_config = kSetupRelay;
        setup.stream_hold_until = t0 + 300ms;
        auto [tx, rx] = kt_core::Channel<std::vector<SocketAddr>>::bounded(1);
        // The sender has to outlive this call: once it is gone with nothing sent, the pending
        // lookup counts as failed and no longer holds the streams back.
        resolution_ = std::move(tx);
        setup.pending_udp_relay = PendingUdpRelay{std::move(rx), kSetupRelay};
        return setup;
    }

    kt_test_support::LogCapture logs;
    Instant t0 = kt_core::Clock::now();
    kt_core::Sender<std::vector<SocketAddr>> resolution_;
};

// An empty channel leaves the lookup pending. Once two addresses arrive, the IPv6 one has no local
// socket of its family, so the IPv4 one is chosen; the relay takes index 2 and the counter moves
// to 3. The server socket then shows that the Allocate request really left from the local socket.
TEST_F(RelaySetupTest, UdpRelayWaitsForItsResolutionAndPicksAMatchingSocket) {
    RelaySetup setup;
    auto server = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    auto local = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    setup.sockets.emplace(*local->local_address(), local);
    setup.next_relay_index = 2;
    auto [tx, rx] = kt_core::Channel<std::vector<SocketAddr>>::bounded(1);
    setup.pending_udp_relay = PendingUdpRelay{std::move(rx), kSetupRelay};
    allocate_udp_relay(setup, t0);
    EXPECT_TRUE(setup.pending_udp_relay) << "nothing resolved yet";

    (void)tx.send({*SocketAddr::parse("[2001:db8::1]:3478"), *server->local_address()});
    allocate_udp_relay(setup, t0);
    EXPECT_FALSE(setup.pending_udp_relay);
    ASSERT_EQ(setup.relays.size(), 1u);
    EXPECT_EQ(setup.relays[0].index, 2u);
    EXPECT_EQ(setup.next_relay_index, 3u);
    EXPECT_EQ(setup.relays[0].client.server(), *server->local_address());
    std::array<uint8_t, 1500> buf{};
    (void)server->set_recv_timeout(1s);
    auto got = server->recv_from(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from, *local->local_address());
    EXPECT_EQ(stun::decode(std::span(buf).first(got->size))->method, stun::method::kAllocate);
}

TEST_F(RelaySetupTest, UdpRelayFailuresAreLoggedOnce) {
    struct Case {
        std::optional<std::vector<SocketAddr>> result; // none: the resolver ended silently
        const char* line;
    };
    const Case cases[] = {
        {std::nullopt, "TURN allocation failed: cannot resolve turn.test:3478"},
        {std::vector<SocketAddr>{}, "TURN allocation failed: cannot resolve turn.test:3478"},
        {std::vector{*SocketAddr::parse("[2001:db8::1]:3478")},
         "TURN allocation failed: no local IPv6 address"},
        {std::vector{*SocketAddr::parse("192.0.2.1:3478")},
         "TURN allocation failed: no local IPv4 address"}, // only a loopback socket
    };
    for (const auto& c : cases) {
        // Two cases share the same text, so the check is for one line more than before and not for
        // a total of one.
        size_t before = logs.count(c.line);
        RelaySetup setup;
        auto local = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
        setup.sockets.emplace(*local->local_address(), local);
        auto [tx, rx] = kt_core::Channel<std::vector<SocketAddr>>::bounded(1);
        setup.pending_udp_relay = PendingUdpRelay{std::move(rx), kSetupRelay};
        if (c.result) {
            (void)tx.send(*c.result);
        }
        // Ends the resolver's side. In the first case that leaves nothing to receive; in the
        // others the queued answer is still delivered. The second allocate call must add no line,
        // because the first has cleared the pending entry.
        tx.reset();
        allocate_udp_relay(setup, t0);
        allocate_udp_relay(setup, t0);
        EXPECT_FALSE(setup.pending_udp_relay);
        EXPECT_TRUE(setup.relays.empty());
        EXPECT_EQ(logs.count(c.line), before + 1) << c.line;
    }
}

TEST_F(RelaySetupTest, ReadyUdpRelayDropsStreamAttemptsEvenWhenStandingBy) {
    RelaySetup setup = resolving_setup();
    auto tcp = add_attempt(setup, RelayProtocol::Tcp, 0);
    connect(tcp);
    connect_stream_relay(setup, t0 + 100ms);
    ASSERT_EQ(setup.stream_attempts.size(), 1u);
    EXPECT_TRUE(setup.stream_attempts[0].stream) << "standing by";
    EXPECT_EQ(logs.count("TURN over TCP: connected to 127.0.0.1:3478"), 1u);

    setup.pending_udp_relay.reset();
    setup.relays.push_back(udp_relay(true, t0));
    // The hold at 300 ms has passed, so the waiting stream could allocate now; the ready UDP relay
    // takes precedence and the attempt is dropped instead.
    connect_stream_relay(setup, t0 + 400ms);
    EXPECT_TRUE(setup.stream_attempts.empty());
    EXPECT_EQ(setup.relays.size(), 1u);
    EXPECT_EQ(logs.count("TURN over TCP: not needed, the UDP relay is ready"), 1u);
}

TEST_F(RelaySetupTest, ConnectedStreamStandsByUntilTheHoldThenAllocates) {
    RelaySetup setup = resolving_setup();
    auto tls = add_attempt(setup, RelayProtocol::Tls, 4);
    connect(tls);
    connect_stream_relay(setup, t0 + 100ms);
    EXPECT_TRUE(setup.relays.empty());
    // The hold ends at exactly 300 ms, inclusive. The new relay keeps the attempt's index 4, and
    // its Allocate request goes into the stream's queue.
    connect_stream_relay(setup, t0 + 300ms);
    ASSERT_EQ(setup.relays.size(), 1u);
    EXPECT_EQ(setup.relays[0].index, 4u);
    EXPECT_EQ(setup.relays[0].client.protocol(), RelayProtocol::Tls);
    EXPECT_EQ(setup.relays[0].local_address(), *SocketAddr::parse("127.0.0.1:40000"));
    auto allocate = tls.queue.try_recv();
    ASSERT_TRUE(allocate);
    EXPECT_EQ(stun::decode(*allocate)->method, stun::method::kAllocate);
}

// A failed UDP relay ends the hold early: at 10 ms, well before 300, both streams allocate, and
// neither waits for the other's answer. The failed relay stays first in the list and the streams
// follow in the order of their attempts.
TEST_F(RelaySetupTest, FailedUdpRelayLetsBothStreamsAllocateAtOnce) {
    RelaySetup setup;
    setup.relay_config = kSetupRelay;
    setup.stream_hold_until = t0 + 300ms;
    setup.relays.push_back(udp_relay(false, t0));
    ASSERT_TRUE(setup.relays[0].client.failure());
    auto tcp = add_attempt(setup, RelayProtocol::Tcp, 0);
    auto tls = add_attempt(setup, RelayProtocol::Tls, 1);
    connect(tcp);
    connect(tls);
    connect_stream_relay(setup, t0 + 10ms);
    ASSERT_EQ(setup.relays.size(), 3u);
    EXPECT_EQ(setup.relays[1].index, 0u);
    EXPECT_EQ(setup.relays[2].index, 1u);
}

TEST_F(RelaySetupTest, ConnectorFailuresAreReportedOrDroppedSilently) {
    RelaySetup setup;
    setup.relay_config = kSetupRelay;
    auto tcp = add_attempt(setup, RelayProtocol::Tcp, 0);
    auto tls = add_attempt(setup, RelayProtocol::Tls, 1);
    (void)tcp.result.send(std::unexpected(std::string("TCP connect to 127.0.0.1:1: refused")));
    connect_stream_relay(setup, t0);
    ASSERT_EQ(setup.stream_attempts.size(), 1u) << "TLS is still connecting";
    EXPECT_EQ(logs.count("TURN over TCP unavailable: TCP connect to 127.0.0.1:1: refused"), 1u);
    // Dropping the sender without a result ends the attempt without a message, so the total stays
    // at the one TCP line.
    tls.result.reset();
    connect_stream_relay(setup, t0);
    EXPECT_TRUE(setup.stream_attempts.empty());
    EXPECT_EQ(logs.lines().size(), 1u);
}

} // namespace
} // namespace kt_transport
