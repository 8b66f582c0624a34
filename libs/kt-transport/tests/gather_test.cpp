// Gathering on this machine's own addresses: sockets and their receive threads, the send path,
// the time budget, and server-reflexive discovery against a small STUN responder of the test's.
#include "gather_figures.hpp"
#include "kt_core/log.hpp"
#include "kt_rt/mmcss.hpp"
#include "kt_test_support/log_capture.hpp"
#include "kt_transport/network.hpp"
#include "machine_address.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

#ifndef _WIN32
// Thread classes are read from the kernel by thread id here; Windows has no such view.
#include "kt_test_support/thread_class.hpp"
#endif

namespace kt_transport {
namespace {

using namespace std::chrono_literals;
using kt_webrtc::CandidateKind;
using testing::report_took;
namespace stun = kt_webrtc::stun;

SocketAddr parse_addr(std::string_view text) {
    return *SocketAddr::parse(text);
}

TransportConfig loopback_only() {
    TransportConfig config;
    config.loopback_only = true;
    return config;
}

std::vector<uint8_t> bytes(std::string_view s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The next datagram a peer socket receives, or nothing within `wait`.
std::optional<std::pair<SocketAddr, std::vector<uint8_t>>> receive(const UdpSocket& socket,
                                                                   kt_core::Duration wait = 2s) {
    (void)socket.set_recv_timeout(wait);
    std::vector<uint8_t> buffer(4096);
    auto got = socket.recv_from(buffer);
    if (!got) {
        return std::nullopt;
    }
    buffer.resize(got->size);
    return std::pair{got->from, std::move(buffer)};
}

std::optional<std::string> gathered_line(kt_test_support::LogCapture& log) {
    for (const auto& line : log.lines()) {
        if (line.message.starts_with("gathered ")) {
            return line.message;
        }
    }
    return std::nullopt;
}

struct TimedGathering {
    std::expected<NetworkState, TransportError> net;
    kt_core::Duration took;
};

// Gathers on a loopback port that a peer keeps sending to until gathering returns. A wait loop
// that runs at all takes some of it into early_datagrams; one that returns at once, before it
// reads anything, leaves all of it in the queue, however slowly the machine turns.
TimedGathering gather_under_peer_traffic(TransportConfig config) {
    uint16_t port = 0;
    {
        auto probe = *UdpSocket::bind(parse_addr("127.0.0.1:0"));
        port = probe->local_address()->port;
    }
    config.udp_port_range = std::pair{port, port};
    const SocketAddr local{parse_addr("127.0.0.1:0").ip, port, 0, 0};
    auto peer = *UdpSocket::bind(parse_addr("127.0.0.1:0"));
    std::atomic<bool> gathered{false};
    std::thread sender([&] {
        while (!gathered) {
            (void)peer->send_to(bytes("early"), local);
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto t0 = kt_core::Clock::now();
    auto net = gather_candidates(config);
    const auto took = kt_core::Clock::now() - t0;
    gathered = true;
    sender.join();
    return {std::move(net), took};
}

TEST(Gather, LoopbackOnlyGivesOneHostCandidateAtOnce) {
    kt_test_support::LogCapture log;
    auto [net, took] = gather_under_peer_traffic(loopback_only());
    ASSERT_TRUE(net) << net.error().display();
    ASSERT_EQ(net->candidates.size(), 1u);
    const auto& host = net->candidates[0];
    EXPECT_EQ(host.kind, CandidateKind::Host);
    EXPECT_EQ(host.addr.ip.to_string(), "127.0.0.1");
    EXPECT_NE(host.addr.port, 0);
    ASSERT_EQ(net->sockets.size(), 1u);
    EXPECT_TRUE(net->sockets.contains(host.addr));
    EXPECT_TRUE(net->relays.empty());
    // Nothing to wait for (no STUN, no relay): the peer's datagrams all stay queued.
    EXPECT_TRUE(net->early_datagrams.empty());
    report_took("loopback only", took);
    auto line = gathered_line(log);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("gathered 1 candidates in ")) << *line;
    EXPECT_TRUE(line->ends_with(" ms (relays: none)")) << *line;
}

TEST(Gather, LoopbackIpv6AddsASecondSocket) {
    if (!UdpSocket::bind(parse_addr("[::1]:0"))) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    auto config = loopback_only();
    config.loopback_ipv6 = true;
    auto net = gather_candidates(config);
    ASSERT_TRUE(net) << net.error().display();
    ASSERT_EQ(net->candidates.size(), 2u);
    EXPECT_EQ(net->candidates[0].addr.ip.to_string(), "127.0.0.1");
    EXPECT_EQ(net->candidates[1].addr.ip.to_string(), "::1");
    EXPECT_EQ(net->sockets.size(), 2u);
}

// Three consecutive ports, all held by the test.
std::pair<uint16_t, std::vector<std::shared_ptr<UdpSocket>>> hold_three_ports() {
    for (uint16_t base = 41000; base < 61000; base = static_cast<uint16_t>(base + 97)) {
        std::vector<std::shared_ptr<UdpSocket>> held;
        for (uint16_t i = 0; i < 3; ++i) {
            if (auto s = UdpSocket::bind(SocketAddr{parse_addr("127.0.0.1:0").ip,
                                                    static_cast<uint16_t>(base + i), 0, 0})) {
                held.push_back(*s);
            }
        }
        if (held.size() == 3) {
            return {base, std::move(held)};
        }
    }
    ADD_FAILURE() << "no free ports";
    return {};
}

TEST(Gather, PortRangeIsHonouredAndAFullRangeLeavesNoInterface) {
    auto [base, held] = hold_three_ports();
    auto config = loopback_only();
    config.udp_port_range = std::pair{static_cast<uint16_t>(base + 2), base}; // given backwards

    auto none = gather_candidates(config);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "no usable network interface");

    held[1].reset();
    auto net = gather_candidates(config);
    ASSERT_TRUE(net) << net.error().display();
    ASSERT_EQ(net->candidates.size(), 1u);
    EXPECT_EQ(net->candidates[0].addr.port, base + 1);
}

struct Peer {
    std::shared_ptr<UdpSocket> socket = *UdpSocket::bind(parse_addr("127.0.0.1:0"));
    SocketAddr address = *socket->local_address();
};

TEST(Gather, DatagramsTravelThroughTheReceiveThreadsAndSendDatagram) {
    auto net = gather_candidates(loopback_only());
    ASSERT_TRUE(net);
    const SocketAddr local = net->candidates[0].addr;
    Peer peer;

    ASSERT_TRUE(peer.socket->send_to(bytes("hello"), local));
    auto got = net->udp_rx.recv_timeout(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->local, local);
    EXPECT_EQ(got->from, peer.address);
    EXPECT_EQ(got->data, bytes("hello"));
    return_buffer(net->buffer_pool, std::move(got->data));

    // Withdrawn addresses send nothing; an unknown source of the same family falls back to a
    // socket of that family. The peer sees the datagrams that went out, in order.
    net->invalidated.push_back(local);
    send_datagram(*net, local, peer.address, bytes("withdrawn"));
    net->invalidated.clear();
    send_datagram(*net, parse_addr("[::1]:7"), peer.address, bytes("no IPv6 socket"));
    send_datagram(*net, parse_addr("127.0.0.1:7"), peer.address, bytes("fallback"));
    send_datagram(*net, local, peer.address, bytes("direct"));
    for (const char* expected : {"fallback", "direct"}) {
        auto back = receive(*peer.socket);
        ASSERT_TRUE(back) << expected;
        EXPECT_EQ(back->first, local);
        EXPECT_EQ(back->second, bytes(expected));
    }
}

#ifndef _WIN32
// A guest's click reaches the host's transport thread through a receive thread; on a busy
// machine an ordinary one waited up to a second before it read the datagram.
TEST(Gather, ReceiveThreadsRunInTheTransportThreadsClass) {
    const auto transport_class =
        kt_test_support::class_granted([] { return kt_rt::join_mmcss("Pro Audio", false); });
    if (transport_class == kt_test_support::thread_class_of(gettid())) {
        GTEST_SKIP() << "this machine raises no thread's priority";
    }
    // Earlier tests' receive threads, of the same name, may still be on their way out (and back
    // in their old class): only the threads this gathering starts count.
    const auto earlier = kt_test_support::threads_named("kt-udp-");
    auto net = gather_candidates(loopback_only());
    ASSERT_TRUE(net);
    const SocketAddr local = net->candidates[0].addr;
    Peer peer;
    // A datagram through it: the thread is past its start.
    ASSERT_TRUE(peer.socket->send_to(bytes("hello"), local));
    ASSERT_TRUE(net->udp_rx.recv_timeout(30s));
    std::vector<pid_t> started;
    for (const pid_t tid : kt_test_support::threads_named("kt-udp-")) {
        if (std::ranges::find(earlier, tid) == earlier.end()) {
            started.push_back(tid);
        }
    }
    ASSERT_EQ(started.size(), net->sockets.size());
    for (const pid_t tid : started) {
        EXPECT_EQ(kt_test_support::thread_class_of(tid), transport_class);
    }
}
#endif

TEST(Gather, OversizedDatagramsAreLostNotCut) {
    auto net = gather_candidates(loopback_only());
    ASSERT_TRUE(net);
    const SocketAddr local = net->candidates[0].addr;
    Peer peer;
    struct Case {
        size_t size;
        bool delivered;
    };
    const Case cases[] = {{2048, true}, {2049, false}, {3000, false}, {1, true}};
    for (const auto& c : cases) {
        std::vector<uint8_t> data(c.size, 0xAB);
        ASSERT_TRUE(peer.socket->send_to(data, local));
    }
    for (const auto& c : cases) {
        if (!c.delivered) {
            continue;
        }
        auto got = net->udp_rx.recv_timeout(2s);
        ASSERT_TRUE(got) << c.size;
        EXPECT_EQ(got->data.size(), c.size);
    }
    EXPECT_FALSE(net->udp_rx.recv_timeout(100ms));
}

TEST(Gather, DropIncomingNeitherDeliversNorSends) {
    auto config = loopback_only();
    config.drop_incoming = true;
    auto net = gather_candidates(config);
    ASSERT_TRUE(net);
    const SocketAddr local = net->candidates[0].addr;
    Peer peer;
    ASSERT_TRUE(peer.socket->send_to(bytes("ignored"), local));
    send_datagram(*net, local, peer.address, bytes("not sent"));
    EXPECT_FALSE(net->udp_rx.recv_timeout(300ms));
    EXPECT_FALSE(receive(*peer.socket, 200ms));
}

TEST(Gather, ReceiveThreadLetsGoOfItsSocketAfterTheState) {
    SocketAddr local;
    {
        auto net = gather_candidates(loopback_only());
        ASSERT_TRUE(net);
        local = net->candidates[0].addr;
        EXPECT_FALSE(UdpSocket::bind(local)); // held by the transport
    }
    // The thread notices at its next 250 ms receive time-out and closes the socket.
    const auto limit = kt_core::Clock::now() + 3s;
    bool rebound = false;
    while (!rebound && kt_core::Clock::now() < limit) {
        rebound = UdpSocket::bind(local).has_value();
        if (!rebound) {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(rebound);
}

// Once the transport runs, a flood from an address it does not know never enters the queue
// (only STUN-shaped datagrams do, which may be ICE checks), and a flood from a known address
// fills the queue to its bound and no further. Before, every datagram was queued with its
// 2 KiB buffer on an unbounded queue.
TEST(Gather, ReceiveQueueIsBoundedAndClosedToStrangers) {
    auto net = gather_candidates(loopback_only());
    ASSERT_TRUE(net);
    const SocketAddr local = net->candidates[0].addr;
    Peer stranger;
    Peer known;
    ReceiveFilter& filter = *net->receive_filter;
    filter.close_to_strangers();
    filter.admit(known.address);

    const std::vector<uint8_t> dtls(100, 0x17);
    constexpr int kFlood = 2000;
    for (int i = 0; i < kFlood; ++i) {
        ASSERT_TRUE(stranger.socket->send_to(dtls, local));
    }
    stun::Message check;
    check.method = stun::method::kBinding;
    check.cls = stun::Class::Request;
    const auto check_bytes = *stun::encode(check);
    ASSERT_TRUE(stranger.socket->send_to(check_bytes, local));
    ASSERT_TRUE(known.socket->send_to(bytes("known"), local));

    // The stranger's check waits in its own small queue, apart from the known source's data.
    auto first = net->stranger_rx.recv_timeout(2s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->from, stranger.address);
    EXPECT_EQ(first->data, check_bytes);
    auto second = net->udp_rx.recv_timeout(2s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->from, known.address);
    EXPECT_EQ(second->data, bytes("known"));
    // The kernel may lose some of the flood on the way; none of what arrived was queued.
    EXPECT_GT(filter.dropped_strangers(), 0u);
    EXPECT_LE(filter.dropped_strangers(), static_cast<uint64_t>(kFlood));

    // Nobody reads the queue now. Sent in slices so that the socket's own buffer keeps up.
    const auto limit = kt_core::Clock::now() + 10s;
    while (filter.dropped_full() == 0 && kt_core::Clock::now() < limit) {
        for (int i = 0; i < 256; ++i) {
            (void)known.socket->send_to(dtls, local);
        }
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_GT(filter.dropped_full(), 0u);
    // What the socket still holds is read (and dropped) before the queue is counted, or the
    // count would make room for it: the drop count must stand still first.
    const auto settle = kt_core::Clock::now() + 20s;
    for (uint64_t before = 0; before != filter.dropped_full() && kt_core::Clock::now() < settle;) {
        before = filter.dropped_full();
        std::this_thread::sleep_for(500ms);
    }
    size_t queued = 0;
    while (auto d = net->udp_rx.try_recv()) {
        ++queued;
    }
    EXPECT_EQ(queued, kReceiveQueueDatagrams);
}

// A UDP server that never answers: holds a relay or a probe pending.
struct SilentServer {
    std::shared_ptr<UdpSocket> socket;
    SocketAddr address;
    explicit SilentServer(std::string_view bind = "127.0.0.1:0")
        : socket(*UdpSocket::bind(parse_addr(bind))), address(*socket->local_address()) {}
    std::vector<std::vector<uint8_t>> drain() {
        std::vector<std::vector<uint8_t>> out;
        (void)socket->set_recv_timeout(1ms);
        std::vector<uint8_t> buffer(2048);
        while (auto got = socket->recv_from(buffer)) {
            out.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(got->size));
        }
        return out;
    }
};

TEST(Gather, PeerDataDuringGatheringIsKeptForTheLoop) {
    // The wait loop reads the queue only until its budget ends, and a loaded machine may give it
    // no turn before then: gathering is repeated until the loop has read some of the peer's
    // datagrams. The deadline only bounds a hang.
    constexpr size_t kSent = 5;
    bool read_by_wait_loop = false;
    const auto give_up = kt_core::Clock::now() + 60s;
    for (int attempt = 1; !read_by_wait_loop && kt_core::Clock::now() < give_up; ++attempt) {
        SCOPED_TRACE(fmt::format("attempt {}", attempt));
        auto [base, held] = hold_three_ports();
        held.clear();
        SilentServer turn;
        auto config = loopback_only();
        config.udp_port_range = std::pair{base, base};
        config.relay = RelayConfig{turn.address.to_string(), "u", "p", std::nullopt, std::nullopt};
        const SocketAddr local{parse_addr("127.0.0.1:0").ip, base, 0, 0};

        kt_test_support::LogCapture log;
        Peer peer;
        std::atomic<bool> gathered{false};
        bool peer_sent = false;
        std::thread sender([&] {
            // The Allocate leaves from the gathering socket once the wait loop runs: from then
            // on the port is open and nothing the peer sends is lost on the way.
            (void)turn.socket->set_recv_timeout(10ms);
            std::vector<uint8_t> buffer(2048);
            while (!gathered) {
                if (turn.socket->recv_from(buffer)) {
                    for (size_t i = 0; i < kSent; ++i) {
                        (void)peer.socket->send_to(bytes(fmt::format("early {}", i)), local);
                    }
                    peer_sent = true;
                    return;
                }
            }
        });
        const auto t0 = kt_core::Clock::now();
        auto net = gather_candidates(config);
        const auto took = kt_core::Clock::now() - t0;
        gathered = true;
        sender.join();
        const size_t allocates = (peer_sent ? 1 : 0) + turn.drain().size();

        ASSERT_TRUE(net) << net.error().display();
        // The pending relay keeps gathering waiting for the whole budget.
        EXPECT_GE(took, 390ms);
        if (!peer_sent) {
            continue; // the relay's address was resolved too late for an Allocate
        }
        ASSERT_EQ(net->relays.size(), 1u);
        EXPECT_FALSE(net->relays[0].candidate_added);
        auto line = gathered_line(log);
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->ends_with("(relays: UDP pending)")) << *line;
        // And no longer: the Allocate is repeated 200 ms after the first, then 400 ms after that,
        // so a 400 ms wait sends it twice at most, however slowly the loop turned.
        EXPECT_LE(allocates, 2u);

        // Every datagram is kept, in order: first those the wait loop read, then those it left
        // in the queue for the transport's loop.
        auto kept = std::move(net->early_datagrams);
        const size_t taken_while_gathering = kept.size();
        const auto limit = kt_core::Clock::now() + 30s;
        while (kept.size() < kSent && kt_core::Clock::now() < limit) {
            if (auto d = net->udp_rx.recv_timeout(1s)) {
                kept.push_back(std::move(*d));
            }
        }
        ASSERT_EQ(kept.size(), kSent);
        for (size_t i = 0; i < kSent; ++i) {
            EXPECT_EQ(kept[i].local, local) << i;
            EXPECT_EQ(kept[i].from, peer.address) << i;
            EXPECT_EQ(kept[i].data, bytes(fmt::format("early {}", i))) << i;
        }
        EXPECT_FALSE(net->udp_rx.try_recv());
        read_by_wait_loop = taken_while_gathering > 0;
    }
    EXPECT_TRUE(read_by_wait_loop) << "the wait loop never read the peer's datagrams";
}

TEST(Gather, ForcedRelayWithoutAllocationEndsTheAttempt) {
    struct Case {
        const char* name;
        bool with_silent_relay;
        kt_core::Duration at_least;
    };
    // A pending relay stretches the wait to 3 s when it is forced; without one there is
    // nothing to wait for. Either way no direct candidate may reach the peer.
    const Case cases[] = {{"no relay configured", false, 0ms},
                          {"relay never answers", true, 2900ms}};
    for (const auto& c : cases) {
        SilentServer turn;
        auto config = loopback_only();
        config.force_relay = true;
        if (c.with_silent_relay) {
            config.relay =
                RelayConfig{turn.address.to_string(), "u", "p", std::nullopt, std::nullopt};
        }
        kt_test_support::LogCapture log;
        auto [net, took] = gather_under_peer_traffic(config);
        ASSERT_FALSE(net) << c.name;
        EXPECT_EQ(net.error().display(), "relay forced but no TURN allocation") << c.name;
        EXPECT_GE(took, c.at_least) << c.name;
        report_took(fmt::format("forced relay, {}", c.name), took);
        EXPECT_EQ(log.count("relay forced but no TURN allocation: connection not attempted"), 1u)
            << c.name;
    }
}

// Answers every Binding request with a fixed mapped address, as a server behind NAT would see
// it; records the transaction ids.
class StunResponder {
public:
    StunResponder(SocketAddr bind, std::optional<SocketAddr> mapped)
        : socket_(*UdpSocket::bind(bind)), mapped_(mapped) {
        address = *socket_->local_address();
        (void)socket_->set_recv_timeout(20ms);
        thread_ = std::thread([this] { run(); });
    }
    ~StunResponder() {
        stop_ = true;
        thread_.join();
    }
    std::vector<TransactionId> ids() {
        std::lock_guard lock(m_);
        return ids_;
    }
    SocketAddr address;

private:
    void run() {
        std::vector<uint8_t> buffer(2048);
        while (!stop_) {
            auto got = socket_->recv_from(buffer);
            if (!got) {
                continue;
            }
            auto request = stun::decode(std::span(buffer).first(got->size));
            if (!request || request->method != stun::method::kBinding) {
                continue;
            }
            {
                std::lock_guard lock(m_);
                ids_.push_back(request->transaction_id);
            }
            if (!mapped_) {
                continue;
            }
            stun::Message response;
            response.method = stun::method::kBinding;
            response.cls = stun::Class::Success;
            response.transaction_id = request->transaction_id;
            response.add_xor_address(stun::attr::kXorMappedAddress, *mapped_);
            (void)socket_->send_to(*stun::encode(response), got->from);
        }
    }

    std::shared_ptr<UdpSocket> socket_;
    std::optional<SocketAddr> mapped_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<TransactionId> ids_;
    std::thread thread_;
};

TEST(Gather, ServerReflexiveAddressFromAnsweredProbe) {
    auto local = testing::non_loopback_v4();
    if (!local) {
        GTEST_SKIP() << "no non-loopback IPv4 address here";
    }
    const SocketAddr mapped = parse_addr("203.0.113.9:40000");
    StunResponder server(*local, mapped);
    TransportConfig config;
    config.ipv6 = false;
    config.stun_servers = {server.address.to_string(), server.address.to_string()};
    const auto t0 = kt_core::Clock::now();
    auto net = gather_candidates(config);
    const auto took = kt_core::Clock::now() - t0;
    ASSERT_TRUE(net) << net.error().display();

    std::vector<Candidate> srflx;
    for (const auto& c : net->candidates) {
        if (c.kind == CandidateKind::ServerReflexive) {
            srflx.push_back(c);
        }
    }
    // Every socket is answered with the same address: one candidate.
    ASSERT_EQ(srflx.size(), 1u);
    EXPECT_EQ(srflx[0].addr, mapped);
    ASSERT_TRUE(srflx[0].related);
    EXPECT_TRUE(net->sockets.contains(*srflx[0].related));
    EXPECT_NE(srflx[0].related->ip.to_string(), "127.0.0.1");
    EXPECT_TRUE(net->early_datagrams.empty()); // responses are consumed, not kept
    report_took("answered probes", took);
}

TEST(Gather, UnansweredProbeRepeatsItsRequestUntilTheBudgetEnds) {
    auto local = testing::non_loopback_v4();
    if (!local) {
        GTEST_SKIP() << "no non-loopback IPv4 address here";
    }
    // A loaded machine may give the wait loop too few turns within its budget to send anything
    // twice: gathering is repeated until every probe has repeated its request. The deadline only
    // bounds a hang.
    bool repeated = false;
    const auto give_up = kt_core::Clock::now() + 60s;
    for (int attempt = 1; !repeated && kt_core::Clock::now() < give_up; ++attempt) {
        SCOPED_TRACE(fmt::format("attempt {}", attempt));
        StunResponder server(*local, std::nullopt);
        TransportConfig config;
        config.ipv6 = false;
        config.loopback = true; // a loopback socket too, which must not probe
        config.stun_servers = {server.address.to_string(), "[2001:db8::1]:3478"};
        const auto t0 = kt_core::Clock::now();
        auto net = gather_candidates(config);
        const auto took = kt_core::Clock::now() - t0;
        ASSERT_TRUE(net);
        EXPECT_GE(took, 390ms);
        for (const auto& c : net->candidates) {
            EXPECT_NE(c.kind, CandidateKind::ServerReflexive);
        }

        // One request more from each probing socket, after gathering's own: once the server has
        // read these, it has read all of gathering's.
        stun::Message last;
        last.method = stun::method::kBinding;
        last.cls = stun::Class::Request;
        last.transaction_id.fill(0xEE);
        size_t probes = 0;
        for (const auto& [socket_local, socket] : net->sockets) {
            if (!socket_local.ip.is_loopback()) {
                ASSERT_TRUE(socket->send_to(*stun::encode(last), server.address));
                ++probes;
            }
        }
        std::map<TransactionId, int> per_probe;
        const auto limit = kt_core::Clock::now() + 30s;
        while (per_probe[last.transaction_id] < static_cast<int>(probes) &&
               kt_core::Clock::now() < limit) {
            std::this_thread::sleep_for(10ms);
            per_probe.clear();
            for (const auto& id : server.ids()) {
                ++per_probe[id];
            }
        }
        ASSERT_EQ(per_probe[last.transaction_id], static_cast<int>(probes));
        per_probe.erase(last.transaction_id);

        // One probe per non-loopback socket, each repeating one id: at once, then every 100 ms
        // while the clock is under 400 ms, so four times at most however slowly the loop turned.
        EXPECT_EQ(per_probe.size(), probes);
        repeated = true;
        for (const auto& [id, count] : per_probe) {
            EXPECT_LE(count, 4);
            repeated = repeated && count >= 2;
        }
    }
    EXPECT_TRUE(repeated) << "no gathering sent a probe's request twice";
}

} // namespace
} // namespace kt_transport
