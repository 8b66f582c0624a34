// Gathering against a real coturn on loopback: reflexive addresses and relays over UDP, TCP and
// TLS, with the relay forced, and data through the relay both ways.
#include "coturn.hpp"
#include "gather_figures.hpp"
#include "kt_test_support/log_capture.hpp"
#include "kt_transport/network.hpp"
#include "kt_webrtc/rtc.hpp"
#include "machine_address.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

namespace kt_transport {
namespace {

using namespace std::chrono_literals;
using kt_webrtc::CandidateKind;
using testing::Coturn;
using testing::report_took;

std::vector<uint8_t> payload_bytes(std::string_view s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Hands the relays what their servers send, as the transport loop does, and keeps the peer data.
struct Pump {
    // Borrowed, so the gathered state must outlive the pump.
    NetworkState& net;
    std::vector<std::pair<SocketAddr, std::vector<uint8_t>>> peer_data;

    // One round: let the relay clients do what is due, wait up to 5 ms for a single UDP datagram,
    // then empty the stream queue without waiting. Callers repeat it until what they wait for has
    // happened.
    void once() {
        const auto now = kt_core::Clock::now();
        refresh_relays(net.relays, now);
        if (auto d = net.udp_rx.recv_timeout(5ms)) {
            // A UDP datagram belongs to a relay only if both the receiving socket and the sender
            // match; others are ignored here.
            if (auto position = match_local_socket(net.relays, d->local, d->from)) {
                handle(net.relays[*position], d->data, now);
            }
        }
        while (auto m = net.relay_data_rx.try_recv()) {
            for (auto& r : net.relays) {
                // Stream data carries the relay's index, which need not be its position in the
                // list. An empty message marks the end of a stream and is no input for the client.
                if (r.index == m->relay && !m->bytes.empty()) {
                    handle(r, m->bytes, now);
                }
            }
        }
    }
    void handle(RelayEntry& relay, std::span<const uint8_t> message, Instant now) {
        auto outcome = relay.client.handle_input(now, message);
        // Handling input can queue a reply, such as the Allocate with credentials after a 401, so
        // the queue is sent at once; otherwise the exchange would stall until a later flush.
        relay.flush();
        if (auto* data = std::get_if<turn::PeerData>(&outcome)) {
            // The payload is copied, so that it outlives the message it was read from.
            peer_data.emplace_back(data->peer,
                                   std::vector<uint8_t>(data->data.begin(), data->data.end()));
        }
    }
};

// Without address translation the reflexive address equals the host address, so the answer must
// not add a second candidate for it.
TEST(GatherCoturn, HostWithoutNatIsAnsweredWithoutReflexiveCandidate) {
    if (!testing::non_loopback_v4()) {
        GTEST_SKIP() << "no non-loopback IPv4 address here";
    }
    Coturn server;
    ASSERT_TRUE(server.running());
    TransportConfig config;
    config.ipv6 = false;
    config.stun_servers = {server.udp_server()};
    const auto t0 = kt_core::Clock::now();
    auto net = gather_candidates(config);
    const auto took = kt_core::Clock::now() - t0;
    ASSERT_TRUE(net) << net.error().display();
    for (const auto& c : net->candidates) {
        EXPECT_EQ(c.kind, CandidateKind::Host);
    }
    EXPECT_TRUE(net->early_datagrams.empty());
    // The server saw the socket's own address: the probe counts as answered and gathering stops
    // waiting before its budget. Only a clock shows that, and a loaded machine stretches any
    // clock: the figure is shown, not required.
    report_took("answered by coturn", took);
}

// One row of the parameterised test; the name serves both as the test's suffix and in the reported
// time.
struct RelayCase {
    const char* name;
    RelayProtocol protocol;
    bool drop_incoming;
};

class GatherRelay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(GatherRelay, ForcedRelayLeavesOnlyTheRelayedCandidateAndCarriesData) {
    const auto& c = GetParam();
    Coturn server;
    ASSERT_TRUE(server.running());
    auto config = TransportConfig{};
    config.loopback_only = true;
    config.force_relay = true;
    config.drop_incoming = c.drop_incoming;
    // Starts with no server at all; the switch fills in exactly one, so an allocation can only
    // have come over the protocol under test.
    RelayConfig relay{"", Coturn::kUser, Coturn::kPassword, std::nullopt, std::nullopt};
    std::optional<TestTrust> trust;
    switch (c.protocol) {
    case RelayProtocol::Udp:
        relay.udp_server = server.udp_server();
        break;
    case RelayProtocol::Tcp:
        // coturn takes plain TCP on the same port number as UDP, hence the UDP address here.
        relay.tcp_server = server.udp_server();
        break;
    case RelayProtocol::Tls:
        relay.tls_server = server.tls_server();
        // The server's certificate comes from the test's own CA, so without this anchor the TLS
        // handshake would be refused.
        trust = TestTrust{server.ca_pem()};
        break;
    }
    config.relay = relay;

    // Capturing starts before gathering, because the lines checked further down are logged during
    // it.
    kt_test_support::LogCapture log;
    const auto t0 = kt_core::Clock::now();
    auto net = gather_candidates(config, trust);
    const auto took = kt_core::Clock::now() - t0;
    ASSERT_TRUE(net) << net.error().display();
    report_took(fmt::format("relay over {}", c.name), took);

    ASSERT_EQ(net->candidates.size(), 1u);
    const auto relayed = net->candidates[0];
    EXPECT_EQ(relayed.kind, CandidateKind::Relayed);
    ASSERT_EQ(net->relays.size(), 1u);
    EXPECT_TRUE(net->relays[0].candidate_added);
    EXPECT_EQ(net->relays[0].client.protocol(), c.protocol);
    EXPECT_EQ(relayed.related, net->relays[0].local_address());
    {
        // The penalties sit behind a mutex, held only for this block. The entry is looked up by
        // the relayed address, and at() throws if gathering recorded none. The expected value is
        // the protocol's number times 4000, so number 1 would give 4000 and number 2 gives 8000.
        std::lock_guard lock(net->relay_penalties->m);
        EXPECT_EQ(net->relay_penalties->penalties.at(relayed.addr),
                  static_cast<uint32_t>(c.protocol) * 4000);
    }
    const uint8_t kind = static_cast<uint8_t>(c.protocol);
    EXPECT_EQ(relay_protocol_of(net->relays, relayed.addr), kind);
    // The host socket is still there although its candidate is not offered; its address must not
    // be taken for a relay's.
    EXPECT_EQ(relay_protocol_of(net->relays, net->sockets.begin()->first), kDirectPath);
    EXPECT_EQ(log.count("relay forced but no TURN allocation: falling back to direct candidates"),
              0u);
    // The summary line is matched by its ending alone, so the text before it may change freely.
    bool summary = false;
    for (const auto& line : log.lines()) {
        summary = summary ||
                  line.message.ends_with(fmt::format("(relays: {} ready)", display(c.protocol)));
    }
    EXPECT_TRUE(summary);

    // Out through the relay to a peer, and the peer's answer back to the relayed address.
    auto peer = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    const SocketAddr peer_address = *peer->local_address();
    (void)peer->set_recv_timeout(20ms);
    Pump pump{*net, {}};
    std::optional<SocketAddr> seen_from;
    std::vector<uint8_t> buffer(2048);
    // One limit of five seconds covers both directions together, not five seconds each.
    const auto limit = kt_core::Clock::now() + 5s;
    while (!seen_from && kt_core::Clock::now() < limit) {
        // Sent again in every round: a datagram may be lost, and the server forwards nothing to a
        // peer before it has granted the permission, which needs the pump to run in between. The
        // peer may therefore receive several copies.
        send_datagram(*net, relayed.addr, peer_address, payload_bytes("to peer"));
        pump.once();
        // "to peer" has 7 characters; the buffer always holds 2048 bytes, so comparing its first 7
        // stays in bounds even after a shorter datagram.
        if (auto got = peer->recv_from(buffer);
            got && std::string(buffer.begin(), buffer.begin() + 7) == "to peer") {
            seen_from = got->from;
        }
    }
    ASSERT_TRUE(seen_from) << "nothing reached the peer";
    // The peer must see the relayed address as the sender, not the client's own socket.
    EXPECT_EQ(*seen_from, relayed.addr);
    while (pump.peer_data.empty() && kt_core::Clock::now() < limit) {
        (void)peer->send_to(payload_bytes("to us"), relayed.addr);
        // The answer is repeated for the same reason, so peer_data may end up with more than one
        // entry; only the first is checked.
        pump.once();
    }
    ASSERT_FALSE(pump.peer_data.empty());
    EXPECT_EQ(pump.peer_data[0].first, peer_address);
    EXPECT_EQ(pump.peer_data[0].second, payload_bytes("to us"));
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, GatherRelay,
    ::testing::Values(RelayCase{"Udp", RelayProtocol::Udp, false},
                      RelayCase{"Tcp", RelayProtocol::Tcp, false},
                      // Stream relays still carry traffic when UDP is switched off.
                      RelayCase{"TlsWithUdpDropped", RelayProtocol::Tls, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Counterpart to the TLS case above: the same switch that spares stream relays must stop a UDP
// one.
TEST(GatherCoturn, DropIncomingLeavesAUdpRelayUnanswered) {
    Coturn server;
    ASSERT_TRUE(server.running());
    TransportConfig config;
    config.loopback_only = true;
    config.drop_incoming = true;
    config.relay = RelayConfig{server.udp_server(), Coturn::kUser, Coturn::kPassword, std::nullopt,
                               std::nullopt};
    auto net = gather_candidates(config);
    ASSERT_TRUE(net);
    // The Allocate goes out from the relay client itself, but every answer is dropped on receipt.
    ASSERT_EQ(net->relays.size(), 1u);
    // The relay entry stays in the list without a candidate, and since the relay is not forced,
    // the host candidate is what remains.
    EXPECT_FALSE(net->relays[0].candidate_added);
    EXPECT_EQ(net->candidates.size(), 1u);
    EXPECT_EQ(net->candidates[0].kind, CandidateKind::Host);
}

TEST(GatherCoturn, UdpRelayMakesTheStreamRelaysUnnecessary) {
    Coturn server;
    ASSERT_TRUE(server.running());
    TransportConfig config;
    config.loopback_only = true;
    // All three servers are given, in the order UDP, then after the credentials TCP and TLS. Each
    // is reachable, so the stream relays are missing in the end by choice and not by failure.
    config.relay = RelayConfig{server.udp_server(), Coturn::kUser, Coturn::kPassword,
                               server.udp_server(), server.tls_server()};
    auto net = gather_candidates(config, TestTrust{server.ca_pem()});
    ASSERT_TRUE(net) << net.error().display();
    // Stream connections stand by for 300 ms while UDP may still come; it does, so they go.
    ASSERT_FALSE(net->relays.empty());
    EXPECT_EQ(net->relays[0].client.protocol(), RelayProtocol::Udp);
    EXPECT_TRUE(net->relays[0].candidate_added);
    EXPECT_EQ(net->relays.size(), 1u);
    // No connection attempt may be left pending either, or a stream relay could still turn up
    // later.
    EXPECT_TRUE(net->stream_attempts.empty());
    size_t relayed = 0;
    for (const auto& c : net->candidates) {
        relayed += c.kind == CandidateKind::Relayed ? 1 : 0;
    }
    EXPECT_EQ(relayed, 1u);
    EXPECT_EQ(net->candidates.size(), 2u); // not forced: the host candidate stays
}

TEST(GatherCoturn, RelayReadyAfterGatheringJoinsTheRunningAgent) {
    Coturn server;
    ASSERT_TRUE(server.running());
    TransportConfig config;
    config.loopback_only = true;
    // No relay is configured, so net->relays is empty and the entry added below is at position 0.
    auto net = gather_candidates(config);
    ASSERT_TRUE(net);
    kt_webrtc::Rtc rtc(kt_webrtc::RtcConfig{}, kt_core::Clock::now());
    // Shares the penalty table with the gathered state, so a relay that joins later is ranked by
    // the same rules as the gathered candidates.
    rtc.path().set_local_preference(make_local_preference(net->relay_penalties));
    for (const auto& c : net->candidates) {
        (void)rtc.sdp().add_local_candidate(c);
    }

    // An allocation that completes while the transport runs, on the gathered socket.
    const RelayConfig relay{server.udp_server(), Coturn::kUser, Coturn::kPassword, std::nullopt,
                            std::nullopt};
    // Built by hand on the socket that gathering opened, so the server's answers arrive through
    // net->udp_rx and the pump can match them to this relay. Its index is 5 while its position is
    // 0, which shows that add_relay_candidate goes by index.
    net->relays.emplace_back(TurnClient::allocate(server.address(), RelayProtocol::Udp, false,
                                                  relay, kt_core::Clock::now()),
                             udp_relay_transport(net->sockets.begin()->second, server.address()),
                             5);
    Pump pump{*net, {}};
    const auto limit = kt_core::Clock::now() + 3s;
    while (!net->relays[0].client.relayed_address() && kt_core::Clock::now() < limit) {
        pump.once();
    }
    auto relayed = net->relays[0].client.relayed_address();
    ASSERT_TRUE(relayed);

    kt_test_support::LogCapture log;
    // Of the three calls only the first may have an effect: the second meets a relay already
    // added, the third an index that no relay has. The single log line counted below proves it.
    add_relay_candidate(*net, 5, *relayed, &rtc);
    add_relay_candidate(*net, 5, *relayed, &rtc); // once only
    add_relay_candidate(*net, 6, *relayed, &rtc); // no such relay
    EXPECT_EQ(log.count("TURN relay over UDP ready after gathering: added to ICE"), 1u);
    EXPECT_EQ(net->candidates.size(), 1u); // the gathered list is history by now
    EXPECT_TRUE(net->relays[0].candidate_added);

    const auto& agent = rtc.path().local_candidates();
    // Kind and address are both compared, since the host candidate is in the agent's list as well.
    auto it = std::find_if(agent.begin(), agent.end(), [&](const Candidate& c) {
        return c.kind == CandidateKind::Relayed && c.addr == *relayed;
    });
    ASSERT_NE(it, agent.end());
    // First relayed IPv4 candidate of a UDP relay: no penalty.
    EXPECT_EQ(it->priority, kt_webrtc::candidate_priority(CandidateKind::Relayed, 16382, 1));
}

} // namespace
} // namespace kt_transport
