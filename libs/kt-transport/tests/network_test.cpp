// Address selection, local preferences, port ranges and relay matching: the pure and
// socket-level pieces of gathering, without a server.
#include "kt_transport/config.hpp"
#include "kt_transport/network.hpp"
#include "relay_harness.hpp"

#include <gtest/gtest.h>
#include <random>

namespace kt_transport {
namespace {

using kt_webrtc::CandidateKind;

IpAddr ip(std::string_view text) {
    return *IpAddr::parse(text);
}

SocketAddr addr(std::string_view text) {
    return *SocketAddr::parse(text);
}

std::vector<std::string> texts(const std::vector<IpAddr>& ips) {
    std::vector<std::string> out;
    for (const auto& i : ips) {
        out.push_back(i.to_string());
    }
    return out;
}

// Each row compares the exact sequence. IPv4 comes before IPv6, interface order is kept within a
// family, and loopback addresses appear last, when the config asks for them or when nothing else
// is left.
TEST(SelectLocalAddresses, FiltersAndOrdersInterfaceAddresses) {
    const std::vector<InterfaceAddress> machine = {
        {"eth0", ip("2a01:4f8::1")}, // IPv6 listed first still comes after every IPv4
        {"eth0", ip("192.168.1.20")},
        {"lo", ip("127.0.0.1")},
        {"lo", ip("::1")},
        {"eth0", ip("169.254.3.4")},
        {"eth0", ip("2001:db8::5")},
        {"eth0", ip("2002:c000:204::1")},
        {"eth0", ip("2001:0:4136:e378::1")},
        {"eth0", ip("fe80::1")},
        {"eth0", ip("fd00::2")},
        {"eth0", ip("2a01:4f8::2")}, // second global address of eth0
        {"wlan0", ip("10.0.0.7")},
        {"wlan0", ip("2600:1::9")},
    };
    const std::vector<InterfaceAddress> nothing_usable = {
        {"lo", ip("127.0.0.1")}, {"eth0", ip("169.254.1.1")}, {"eth0", ip("fe80::2")}};

    struct Case {
        const char* name;
        std::vector<InterfaceAddress> interfaces;
        TransportConfig config;
        std::vector<std::string> expected;
    };
    TransportConfig no_v6;
    no_v6.ipv6 = false;
    TransportConfig loopback;
    loopback.loopback = true;
    TransportConfig only;
    only.loopback_only = true;
    TransportConfig only_both = only;
    only_both.loopback_ipv6 = true;
    TransportConfig v6_loopback;
    v6_loopback.loopback_ipv6 = true;
    const Case cases[] = {
        {"defaults", machine, {}, {"192.168.1.20", "10.0.0.7", "2a01:4f8::1", "2600:1::9"}},
        {"ipv6 off", machine, no_v6, {"192.168.1.20", "10.0.0.7"}},
        {"loopback",
         machine,
         loopback,
         {"192.168.1.20", "10.0.0.7", "2a01:4f8::1", "2600:1::9", "127.0.0.1"}},
        {"loopback only ignores interfaces", machine, only, {"127.0.0.1"}},
        {"loopback only with ::1", machine, only_both, {"127.0.0.1", "::1"}},
        {"::1 without 127.0.0.1",
         machine,
         v6_loopback,
         {"192.168.1.20", "10.0.0.7", "2a01:4f8::1", "2600:1::9", "::1"}},
        {"nothing usable falls back to 127.0.0.1", nothing_usable, {}, {"127.0.0.1"}},
        {"empty list", {}, {}, {"127.0.0.1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(texts(select_local_addresses(c.config, c.interfaces)), c.expected) << c.name;
    }
}

Candidate candidate(CandidateKind kind, std::string_view address,
                    std::optional<std::string_view> related = std::nullopt) {
    Candidate c;
    c.kind = kind;
    c.addr = addr(address);
    c.base = c.addr;
    if (related) {
        c.related = addr(*related);
    }
    return c;
}

// Expected values start from a figure per kind: 65535 for host, 49151 for peer-reflexive, 32767
// for server-reflexive, 16383 for relayed. IPv4 takes off 1 and each earlier candidate of the same
// kind 2, so the second IPv4 host gets 65535 - 1 - 2 = 65532. A relay also loses its table entry,
// which for TLS gives 16382 - 8000 = 8382, and 1000 more when its related address is of another
// family.
TEST(LocalPreference, RanksByKindFamilyCountAndRelayPenalty) {
    RelayPenalties penalties;
    penalties.penalties[addr("198.51.100.1:5000")] = 8000;  // TLS relay
    penalties.penalties[addr("198.51.100.2:5000")] = 4000;  // TCP relay
    penalties.penalties[addr("198.51.100.3:5000")] = 0;     // UDP relay
    // 16382 - 20000 would wrap around in unsigned arithmetic; the expected result stops at 1.
    penalties.penalties[addr("198.51.100.4:5000")] = 20000; // more than the preference
    penalties.penalties[addr("192.168.1.20:5000")] = 8000;  // a host address is never penalised
    struct Case {
        const char* name;
        Candidate candidate;
        uint32_t same_kind;
        uint32_t expected;
    };
    const Case cases[] = {
        {"first IPv6 host", candidate(CandidateKind::Host, "[2a01::1]:5000"), 0, 65535},
        {"first IPv4 host", candidate(CandidateKind::Host, "192.168.1.20:5000"), 0, 65534},
        {"second IPv4 host", candidate(CandidateKind::Host, "192.168.1.21:5000"), 1, 65532},
        {"server-reflexive", candidate(CandidateKind::ServerReflexive, "203.0.113.1:1"), 0, 32766},
        {"peer-reflexive IPv6", candidate(CandidateKind::PeerReflexive, "[2a01::2]:1"), 0, 49151},
        {"TLS relay", candidate(CandidateKind::Relayed, "198.51.100.1:5000", "10.0.0.1:9"), 0,
         8382},
        {"TCP relay", candidate(CandidateKind::Relayed, "198.51.100.2:5000", "10.0.0.1:9"), 0,
         12382},
        {"UDP relay", candidate(CandidateKind::Relayed, "198.51.100.3:5000", "10.0.0.1:9"), 0,
         16382},
        {"relay of another family",
         candidate(CandidateKind::Relayed, "198.51.100.9:5000", "[2a01::1]:9"), 0, 15382},
        {"penalty larger than the preference",
         candidate(CandidateKind::Relayed, "198.51.100.4:5000", "10.0.0.1:9"), 0, 1},
        {"relay not in the table", candidate(CandidateKind::Relayed, "198.51.100.5:5000"), 1,
         16380},
        {"same address, other port",
         candidate(CandidateKind::Relayed, "198.51.100.1:5001", "10.0.0.1:9"), 0, 16382},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_preference(c.candidate, c.same_kind, penalties), c.expected) << c.name;
    }
}

// The function must hold the shared table itself and not a copy, since a penalty added after it
// was made has to show in the next call: 16382 - 4000 = 12382.
TEST(LocalPreference, InstalledFunctionSeesLaterPenalties) {
    auto penalties = std::make_shared<RelayPenalties>();
    auto preference = make_local_preference(penalties);
    auto relayed = candidate(CandidateKind::Relayed, "198.51.100.1:5000", "10.0.0.1:9");
    EXPECT_EQ(preference(relayed, 0), 16382u);
    {
        std::lock_guard lock(penalties->m);
        penalties->penalties[relayed.addr] = 4000;
    }
    EXPECT_EQ(preference(relayed, 0), 12382u);
}

// `count` consecutive ports on 127.0.0.1, all bound (and so held) by the caller.
struct HeldPorts {
    uint16_t first = 0;
    std::vector<std::shared_ptr<UdpSocket>> sockets;
};

// Picks a random start and binds port after port. One taken port abandons the attempt, and leaving
// the iteration drops the sockets bound so far, which frees their ports. With a start of at most
// 60000, short runs stay below 65536. After 200 attempts the test is marked failed and an empty
// result with first 0 comes back.
HeldPorts hold_port_run(uint16_t count) {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> base(20000, 60000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        HeldPorts held;
        held.first = static_cast<uint16_t>(base(rng));
        for (uint16_t i = 0; i < count; ++i) {
            auto s = UdpSocket::bind(
                SocketAddr{ip("127.0.0.1"), static_cast<uint16_t>(held.first + i), 0, 0});
            if (!s) {
                break;
            }
            held.sockets.push_back(*s);
        }
        if (held.sockets.size() == count) {
            return held;
        }
    }
    ADD_FAILURE() << "no run of free ports";
    return {};
}

// Of the ports a to a+3 just a+2 is free, so the ascending search has to fail twice before it
// succeeds, and the reversed pair {d, a} must end at the same port.
TEST(BindUdpInRange, TriesPortsInAscendingOrderWhicheverWayTheRangeIsGiven) {
    auto held = hold_port_run(4);
    const uint16_t a = held.first;
    const uint16_t d = static_cast<uint16_t>(a + 3);
    held.sockets[2].reset(); // a+2 free, a and a+1 taken, a+3 taken

    for (auto range : {std::pair{a, d}, std::pair{d, a}}) {
        // The socket bound here goes away at the end of the iteration, which leaves a+2 free again
        // for the reversed range.
        auto socket = bind_udp_in_range(ip("127.0.0.1"), range);
        ASSERT_TRUE(socket) << socket.error().display();
        EXPECT_EQ((*socket)->local_address()->port, a + 2);
    }
}

TEST(BindUdpInRange, EveryPortTakenGivesTheLastError) {
    // Stays alive through the call, so all three ports, given high to low, refuse the bind.
    auto held = hold_port_run(3);
    auto socket = bind_udp_in_range(ip("127.0.0.1"),
                                    std::pair{static_cast<uint16_t>(held.first + 2), held.first});
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().code, EADDRINUSE);
}

TEST(BindUdpInRange, WithoutRangeTheSystemPicks) {
    auto socket = bind_udp_in_range(ip("127.0.0.1"), std::nullopt);
    ASSERT_TRUE(socket);
    EXPECT_NE((*socket)->local_address()->port, 0);
}

// A turn: URL without a transport parameter counts as UDP, one with transport=tcp as TCP, and
// turns: as TLS; the stun: entry and the unparsable one are passed over. c.example therefore
// replaces the server given as first argument, and d, e and f lose to earlier entries of their
// protocol.
TEST(RelayConfigFromUrls, FirstUrlOfEachProtocolWins) {
    auto config =
        relay_config_from_urls("relay.example:3478",
                               {"turn:a.example:1?transport=tcp", "stun:x.example", "not a url",
                                "turns:b.example:2", "turn:c.example:3", "turn:d.example:4",
                                "turn:e.example:5?transport=tcp", "turns:f.example:6"},
                               "user", "secret");
    EXPECT_EQ(config.udp_server, "c.example:3");
    EXPECT_EQ(config.tcp_server, "a.example:1");
    EXPECT_EQ(config.tls_server, "b.example:2");
    EXPECT_EQ(config.username, "user");
    EXPECT_EQ(config.credential, "secret");

    // With no usable URL the first argument remains the UDP server and no stream relay is
    // configured.
    auto bare = relay_config_from_urls("relay.example:3478", {"bogus"}, "u", "p");
    EXPECT_EQ(bare.udp_server, "relay.example:3478");
    EXPECT_FALSE(bare.tcp_server);
    EXPECT_FALSE(bare.tls_server);
}

// Clients that never reach a server: enough to tell which relay a datagram belongs to.
RelayEntry udp_relay(std::shared_ptr<UdpSocket> socket, const SocketAddr& server,
                     RelayProtocol protocol, uint32_t index) {
    auto log = std::make_shared<testing::RecordingTransport::Log>();
    auto transport = std::make_unique<testing::RecordingTransport>(
        udp_relay_transport(std::move(socket), server), log);
    RelayConfig config{"unused:1", "u", "p", std::nullopt, std::nullopt};
    return RelayEntry(TurnClient::allocate(server, protocol, protocol != RelayProtocol::Udp, config,
                                           kt_core::Clock::now()),
                      std::move(transport), index);
}

// A match needs both halves: the local address is that of the relay's socket and the source is the
// relay's server. The result is a position in the vector, so (la, server) gives 1 and not 0, the
// place of the TCP entry.
TEST(MatchLocalSocket, NeedsTheRelaysSocketAndServerAndSkipsStreamRelays) {
    auto a = *UdpSocket::bind(addr("127.0.0.1:0"));
    auto b = *UdpSocket::bind(addr("127.0.0.1:0"));
    auto server_socket = *UdpSocket::bind(addr("127.0.0.1:0"));
    const SocketAddr server = *server_socket->local_address();
    const SocketAddr other = addr("127.0.0.1:9");
    const SocketAddr la = *a->local_address();
    const SocketAddr lb = *b->local_address();

    std::vector<RelayEntry> relays;
    // A stream relay over the same socket and server comes first and must be passed over.
    relays.push_back(udp_relay(a, server, RelayProtocol::Tcp, 0));
    relays.push_back(udp_relay(a, server, RelayProtocol::Udp, 1));
    relays.push_back(udp_relay(b, server, RelayProtocol::Udp, 2));

    struct Case {
        SocketAddr local;
        SocketAddr from;
        std::optional<size_t> expected;
    };
    const Case cases[] = {
        {la, server, 1},
        {lb, server, 2},
        {la, other, std::nullopt},
        {server, la, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_local_socket(relays, c.local, c.from), c.expected)
            << c.local.to_string() << " from " << c.from.to_string();
    }
    // la is the socket's own address, not a relayed one, so the lookup falls to the direct path.
    EXPECT_EQ(relay_protocol_of(relays, la), kDirectPath); // no relay has an address yet
}

} // namespace
} // namespace kt_transport
