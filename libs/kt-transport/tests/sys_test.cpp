#include "kt_test_support/log_capture.hpp"
#include "kt_transport/sys.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace kt_transport {
namespace {

using namespace std::chrono_literals;

TEST(Sys, OversizedDatagramIsLostNotCut) {
    auto a = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    auto b = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    std::vector<uint8_t> big(3000, 0xAB);
    std::vector<uint8_t> small{1, 2, 3};
    ASSERT_TRUE(a->send_to(big, *b->local_address()));
    ASSERT_TRUE(a->send_to(small, *b->local_address()));
    std::array<uint8_t, 2048> buffer{};
    (void)b->set_recv_timeout(1s);
    auto first = b->recv_from(buffer);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, EMSGSIZE);
    auto second = b->recv_from(buffer);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size, 3u);
    EXPECT_EQ(second->from, *a->local_address());
}

// The bandwidth estimation reads arrival times: a receive thread that runs late must hand on
// when the datagram came, not when it was read.
TEST(Sys, ADatagramReadLateCarriesTheTimeItArrived) {
    auto a = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    auto b = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    const auto before_send = kt_core::Clock::now();
    std::vector<uint8_t> data{1, 2, 3};
    ASSERT_TRUE(a->send_to(data, *b->local_address()));
    pollfd ready{b->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30'000), 1);
    const auto arrived_by = kt_core::Clock::now();
    // Read well after it arrived.
    std::this_thread::sleep_for(100ms);
    std::array<uint8_t, 16> buffer{};
    auto got = b->recv_from(buffer);
    ASSERT_TRUE(got);
    EXPECT_LE(got->at, arrived_by);
    EXPECT_GT(got->at, before_send - 1s);
}

TEST(Sys, TheKernelsStampBecomesAnInstantUnlessTheClockWasStepped) {
    const auto now = kt_core::Clock::now();
    struct Case {
        const char* what;
        std::chrono::nanoseconds age;
        kt_core::Instant expected;
    };
    const Case cases[] = {
        {"arrived 3 ms ago", 3ms, now - 3ms},
        {"arrived just now", 0ns, now},
        {"waited ten seconds in a full buffer", 10s, now - 10s},
        {"the clock was stepped back", -2ms, now},
        {"the clock was stepped forward", 1h, now},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(arrival_instant(c.age, now), c.expected) << c.what;
    }
}

TEST(Sys, ReceiveTimeOutIsSetAndRestored) {
    auto s = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    EXPECT_EQ(*s->recv_timeout(), std::nullopt);
    ASSERT_TRUE(s->set_recv_timeout(250ms));
    auto set = *s->recv_timeout();
    ASSERT_TRUE(set);
    // The kernel keeps it in scheduler ticks.
    EXPECT_GE(*set, 250ms);
    EXPECT_LT(*set, 270ms);
    std::array<uint8_t, 16> buffer{};
    auto start = kt_core::Clock::now();
    EXPECT_FALSE(s->recv_from(buffer));
    EXPECT_GE(kt_core::Clock::now() - start, 200ms);
    ASSERT_TRUE(s->set_recv_timeout(std::nullopt));
    EXPECT_EQ(*s->recv_timeout(), std::nullopt);
}

TEST(Sys, DscpMarksTheTrafficClassOfEitherFamily) {
    auto v4 = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    ASSERT_TRUE(set_dscp(v4->fd(), kt_webrtc::Family::V4, kAudioVideoDscp));
    int tos = 0;
    socklen_t len = sizeof tos;
    ::getsockopt(v4->fd(), IPPROTO_IP, IP_TOS, &tos, &len);
    EXPECT_EQ(tos, kAudioVideoDscp << 2);
    auto v6 = UdpSocket::bind(*SocketAddr::parse("[::1]:0"));
    if (!v6) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    ASSERT_TRUE(set_dscp((*v6)->fd(), kt_webrtc::Family::V6, kAudioVideoDscp));
    ::getsockopt((*v6)->fd(), IPPROTO_IPV6, IPV6_TCLASS, &tos, &len);
    EXPECT_EQ(tos, kAudioVideoDscp << 2);
}

TEST(Sys, BufferSizesObtainedAreLogged) {
    kt_test_support::LogCapture logs;
    auto s = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    set_socket_buffers(s->fd(), kReceiveBufferBytes, kSendBufferBytes);
    int rcv = 0;
    socklen_t len = sizeof rcv;
    ::getsockopt(s->fd(), SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    int snd = 0;
    ::getsockopt(s->fd(), SOL_SOCKET, SO_SNDBUF, &snd, &len);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "kt_transport::sys");
    EXPECT_EQ(lines[0].message,
              fmt::format("socket buffers: asked 8388608 receive and 4194304 send bytes, got {} "
                          "and {}",
                          rcv, snd));
}

} // namespace
} // namespace kt_transport
