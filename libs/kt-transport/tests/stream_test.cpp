/*
 * Checks the TURN stream path from framing to shutdown, mostly over real loopback connections to a
 * listener the tests own. open_relay_stream connects and starts a writer, fed by a bounded queue,
 * and a reader that hands complete messages to a channel, tagged with the relay's index; an empty
 * message marks the end. StreamThreadsOwner holds a test's threads, and its stop has to end them
 * even when the server is silent. The listener's backlog completes a connect before accept is
 * called, so one thread can play both ends.
 */
#include "kt_test_support/log_capture.hpp"
#include "kt_transport/stream.hpp"
#include "loopback.hpp"
#include "src/stream/tls.hpp"

#include <array>
#include <cerrno>
#include <gtest/gtest.h>
#include <thread>

namespace kt_transport {
namespace {

using namespace std::chrono_literals;

// The first two bits tell the formats apart: 00 is STUN, 01 is ChannelData, and a first byte of
// 0x80 is neither. Two bytes are too few to hold a length, so the answer is to wait for more,
// while a STUN length of 6 is refused because it must be a multiple of 4.
TEST(Stream, CutsStunAndChannelDataMessages) {
    using K = StreamFrame::Kind;
    struct Case {
        std::vector<uint8_t> bytes;
        K kind;
        size_t size;
    };
    // ChannelData with length 5: 4 header bytes plus 5 make 9, padded to 12 on a stream. Cut to 11
    // bytes, the frame still counts as incomplete although all its data is there.
    std::vector<uint8_t> channel{0x40, 0x00, 0x00, 0x05};
    channel.resize(12, 0xAA);
    // A STUN header is 20 bytes and its length field leaves them out, so the frame is 20 + 24 =
    // 44.
    std::vector<uint8_t> stun24{0x01, 0x01, 0x00, 24};
    stun24.resize(44, 0);
    const Case cases[] = {
        {channel, K::Message, 12},
        {std::vector<uint8_t>(channel.begin(), channel.end() - 1), K::NeedMore, 0},
        {stun24, K::Message, 44},
        {{0x01, 0x01, 0x00, 6}, K::Invalid, 0},
        {{0x80, 0x00, 0x00, 0x00}, K::Invalid, 0},
        {{0x40, 0x00}, K::NeedMore, 0},
        {{0x7F, 0xFF, 0x00, 0x00}, K::Message, 4},
    };
    for (const auto& c : cases) {
        auto f = next_stream_frame(c.bytes);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.size, c.size);
    }
}

// The port and the brackets around an IPv6 address are not part of the name a TLS session is
// created for. A name with a space is refused at creation, before a connection exists.
TEST(Stream, TlsServerNameDropsPortAndBrackets) {
    EXPECT_EQ(tls_server_name("turn.example.org:5349"), "turn.example.org");
    EXPECT_EQ(tls_server_name("[2001:db8::1]:5349"), "2001:db8::1");
    EXPECT_EQ(tls_server_name("host"), "host");
    auto bad = TlsSession::create("bad name!", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "bad name!: invalid DNS name");
}

std::vector<SocketAddr> fake_resolver(std::string_view server) {
    if (server == "both.test:1") {
        return {*SocketAddr::parse("[2001:db8::1]:1"), *SocketAddr::parse("192.0.2.1:1")};
    }
    if (server == "v6.test:1") {
        return {*SocketAddr::parse("[2001:db8::2]:1"), *SocketAddr::parse("[2001:db8::3]:1")};
    }
    return {};
}

TEST(Stream, ResolvesToTheFirstIpv4AddressElseTheFirstAddress) {
    auto previous = set_name_resolver_for_tests(fake_resolver);
    EXPECT_EQ(*resolve_turn_server("both.test:1"), *SocketAddr::parse("192.0.2.1:1"));
    EXPECT_EQ(*resolve_turn_server("v6.test:1"), *SocketAddr::parse("[2001:db8::2]:1"));
    StreamThreadsOwner threads;
    auto [tx, rx] = kt_core::Channel<RelayStreamData>::unbounded();
    auto failed = open_relay_stream(tx, "nowhere.test", RelayProtocol::Tcp, 0, *threads);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "nowhere.test: cannot resolve TURN server");
    set_name_resolver_for_tests(previous);
}

// Nothing reads from the queue, so the first kRelayStreamQueue sends fill it and the last three
// are dropped with a line each. Once the receiver is gone the count has to stay at 3.
TEST(Stream, FullQueueDropsWithOneLineEach) {
    kt_test_support::LogCapture logs;
    auto [tx, rx] = kt_core::Channel<std::vector<uint8_t>>::bounded(kRelayStreamQueue);
    RelayStream stream(tx, {}, {});
    const std::vector<uint8_t> message{1, 2, 3, 4};
    for (size_t i = 0; i < kRelayStreamQueue + 3; ++i) {
        stream.send(message);
    }
    EXPECT_EQ(logs.count("TURN stream congested: packet dropped"), 3u);
    rx.reset();
    stream.send(message); // the writer is gone: dropped silently
    EXPECT_EQ(logs.count("TURN stream congested: packet dropped"), 3u);
}

// A plain TCP listener on loopback standing in for the TURN server.
struct Listener {
    Listener() : fd(testing::listen_tcp_loopback(port)) {}
    ~Listener() { testing::close_socket(fd); }
    testing::Handle accept() const { return testing::accept_one(fd); }
    std::string server() const { return "127.0.0.1:" + std::to_string(port); }
    // Has to be declared before fd: members are initialised in declaration order, and
    // listen_tcp_loopback writes the chosen port here while fd is initialised. The other way
    // round, the = 0 would wipe it.
    uint16_t port = 0;
    testing::Handle fd;
};

void write_all(testing::Handle fd, const std::vector<uint8_t>& b) {
    ASSERT_EQ(testing::send_bytes(fd, b), static_cast<long>(b.size()));
}

TEST(Stream, DeliversWholeMessagesInOrderThenOneEndMarker) {
    Listener listener;
    StreamThreadsOwner threads;
    auto [tx, rx] = kt_core::Channel<RelayStreamData>::unbounded();
    auto stream = open_relay_stream(tx, listener.server(), RelayProtocol::Tcp, 5, *threads);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->server().to_string(), listener.server());
    auto peer = listener.accept();

    stream->send(std::vector<uint8_t>{0x40, 0x00, 0x00, 0x01, 9, 0, 0, 0});
    std::array<uint8_t, 8> echo{};
    ASSERT_EQ(testing::receive_bytes(peer, echo), 8);

    // 20 + 4 = 24 bytes of STUN, followed by ChannelData of 4 + 2 bytes padded to 8. The peer
    // sends 10 bytes, then the other 14 together with those 8 and 3 bytes of a further message, so
    // the reader must both join a split message and cut apart joined ones.
    std::vector<uint8_t> stun{0x01, 0x01, 0x00, 0x04, 0x21, 0x12, 0xA4, 0x42};
    stun.resize(24, 7);
    std::vector<uint8_t> channel{0x40, 0x01, 0x00, 0x02, 1, 2, 0, 0};
    // One message split over two sends, then two and a half in one.
    write_all(peer, std::vector<uint8_t>(stun.begin(), stun.begin() + 10));
    // Gives the reader time to take the first 10 bytes alone; sent back to back, TCP could deliver
    // both parts together.
    std::this_thread::sleep_for(20ms);
    std::vector<uint8_t> rest(stun.begin() + 10, stun.end());
    rest.insert(rest.end(), channel.begin(), channel.end());
    rest.insert(rest.end(), stun.begin(), stun.begin() + 3);
    write_all(peer, rest);
    auto first = rx.recv_timeout(2s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->relay, 5u);
    EXPECT_EQ(first->bytes, stun);
    auto second = rx.recv_timeout(2s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->bytes, channel);
    testing::close_socket(peer);
    auto end = rx.recv_timeout(2s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->bytes.empty()) << "the incomplete tail is not delivered";
    EXPECT_FALSE(rx.recv_timeout(100ms));
}

TEST(Stream, BytesThatAreNeitherStunNorChannelDataCloseTheStream) {
    kt_test_support::LogCapture logs;
    Listener listener;
    StreamThreadsOwner threads;
    auto [tx, rx] = kt_core::Channel<RelayStreamData>::unbounded();
    auto stream = open_relay_stream(tx, listener.server(), RelayProtocol::Tcp, 1, *threads);
    ASSERT_TRUE(stream);
    auto peer = listener.accept();
    write_all(peer, {0x80, 0, 0, 0});
    auto end = rx.recv_timeout(2s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->bytes.empty());
    EXPECT_EQ(logs.count("TURN stream: not a STUN/ChannelData message, closing"), 1u);
    testing::close_socket(peer);
}

TEST(Stream, ConnectFailureNamesTheAddress) {
    uint16_t port;
    {
        // Closing this listener at the end of the block leaves a port on which nothing listens, so
        // the connect is refused.
        Listener closed;
        port = closed.port;
    }
    StreamThreadsOwner threads;
    auto [tx, rx] = kt_core::Channel<RelayStreamData>::unbounded();
    auto failed =
        open_relay_stream(tx, "127.0.0.1:" + std::to_string(port), RelayProtocol::Tcp, 0, *threads);
    ASSERT_FALSE(failed);
    // Winsock's refusal reads as the same errno value.
#ifdef _WIN32
    const std::string refused = kt_core::OsError{ECONNREFUSED}.display();
#else
    const std::string refused = "Connection refused (os error 111)";
#endif
    EXPECT_EQ(failed.error(), "TCP connect to 127.0.0.1:" + std::to_string(port) + ": " + refused);
}

} // namespace
} // namespace kt_transport

namespace kt_transport {
namespace {

TEST(Stream, ConnectorHandsOverTheStreamOrClosesItWhenNobodyWaits) {
    Listener listener;
    StreamThreadsOwner threads;
    auto [data_tx, data_rx] = kt_core::Channel<RelayStreamData>::unbounded();
    {
        auto [result_tx, result_rx] = kt_core::Channel<ConnectorResult>::bounded(1);
        // Runs on the test's own thread, so the result is already in the channel when it returns
        // and try_recv is enough.
        relay_connector_main(data_tx, result_tx, listener.server(), RelayProtocol::Tcp, 2,
                             threads.get());
        auto got = result_rx.try_recv();
        ASSERT_TRUE(got);
        ASSERT_TRUE(*got);
        EXPECT_EQ((*got)->server().to_string(), listener.server());
        testing::close_socket(listener.accept());
    }
    auto [result_tx, result_rx] = kt_core::Channel<ConnectorResult>::bounded(1);
    // With the receiver gone the finished stream has no taker and must be closed. The peer's
    // receive then returns 0, while the 2 s limit turns a connection left open into -1 instead of
    // a hang.
    result_rx.reset();
    relay_connector_main(data_tx, result_tx, listener.server(), RelayProtocol::Tcp, 3,
                         threads.get());
    auto peer = listener.accept();
    testing::set_receive_timeout(peer, 2s);
    std::array<uint8_t, 1> byte{};
    EXPECT_EQ(testing::receive_bytes(peer, byte, false), 0) << "closed at once";
    testing::close_socket(peer);
}

} // namespace
} // namespace kt_transport

namespace kt_transport {
namespace {

// A server that takes the connection and then neither reads nor writes: the writer fills the
// socket's buffers and blocks in send, the reader blocks in receive. Dropping the stream alone
// cannot end either; the stop must, or they would outlive the transport for as long as the
// server stays silent.
TEST(StreamThreads, StopEndsAWriterBlockedOnAServerThatStopsReading) {
    Listener listener;
    StreamThreadsOwner threads;
    auto [tx, rx] = kt_core::Channel<RelayStreamData>::unbounded();
    {
        // The stream handle dies at the end of this block, but its queued chunks remain for the
        // writer, which is therefore still blocked when stop is called.
        auto stream = open_relay_stream(tx, listener.server(), RelayProtocol::Tcp, 4, *threads);
        ASSERT_TRUE(stream) << stream.error();
        // 1024 × 64 KiB = 64 MiB queued, far beyond what loopback sockets buffer.
        const std::vector<uint8_t> chunk(65536, 0x40);
        for (size_t i = 0; i < kRelayStreamQueue; ++i) {
            stream->send(chunk);
        }
    }
    auto peer = listener.accept();
    // Stop returns what is still running, so an empty result means that the writer and the reader
    // have both ended. left.front() is evaluated just when the expectation fails, and then the
    // list has an entry.
    auto left = (*threads).stop(100ms, 30s);
    EXPECT_TRUE(left.empty()) << "left running: " << left.front();
    auto end = rx.recv_timeout(30s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->bytes.empty());
    testing::close_socket(peer);
}

// The connector in its TLS handshake with a server that never answers: the stop cuts it short
// rather than leaving it to the handshake's own time-out.
TEST(StreamThreads, StopCutsAConnectorShortInItsHandshake) {
    Listener listener;
    StreamThreadsOwner threads;
    auto [data_tx, data_rx] = kt_core::Channel<RelayStreamData>::unbounded();
    auto [result_tx, result_rx] = kt_core::Channel<ConnectorResult>::bounded(1);
    auto started = (*threads).spawn("kt-turn-TLS", [data = data_tx, result = std::move(result_tx),
                                                    server = listener.server(),
                                                    set = threads.get()]() mutable {
        relay_connector_main(std::move(data), std::move(result), std::move(server),
                             RelayProtocol::Tls, 0, std::move(set));
    });
    ASSERT_TRUE(started) << started.error();
    auto peer = listener.accept();
    // Its ClientHello has come: the connector now waits for the answer.
    std::array<uint8_t, 5> record{};
    // A TLS record header is 5 bytes. Reading it proves that the connector is past the connect and
    // inside the handshake, so the stop meets the wait and not an earlier step.
    ASSERT_EQ(testing::receive_bytes(peer, record), 5);
    EXPECT_EQ(record[0], 0x16) << "a handshake record";
    auto left = (*threads).stop(0ms, 30s);
    EXPECT_TRUE(left.empty()) << "left running: " << left.front();
    // The connector still reports after being stopped. The cut connection looks to it like one the
    // server closed, hence the error text, although the peer's socket stays open until the last
    // line.
    auto result = result_rx.recv_timeout(30s);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(),
              "TLS handshake with " + listener.server() + ": connection closed by the server");
    testing::close_socket(peer);
}

// Once stopped, nothing new starts: a connector that finishes after its transport has gone
// neither connects nor starts a writer and a reader that nobody would wait for.
TEST(StreamThreads, AStoppedSetStartsNothing) {
    Listener listener;
    StreamThreadsOwner threads;
    EXPECT_TRUE((*threads).stop().empty());
    bool ran = false;
    auto spawned = (*threads).spawn("kt-turn-TCP", [&ran] { ran = true; });
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), "transport closed");
    auto [tx, rx] = kt_core::Channel<RelayStreamData>::unbounded();
    // Both protocols have to fail before connecting. The listener would show a pending connection
    // even without an accept, so a zero wait on it is enough.
    for (auto protocol : {RelayProtocol::Tcp, RelayProtocol::Tls}) {
        auto stream = open_relay_stream(tx, listener.server(), protocol, 0, *threads);
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error(), "transport closed");
    }
    EXPECT_FALSE(testing::readable_within(listener.fd, 0ms)) << "no connection was made";
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace kt_transport
