#include "kt_test_support/log_capture.hpp"
#include "kt_transport/sys.hpp"
#include "loopback.hpp"

#include <cerrno>
#include <gtest/gtest.h>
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

#ifndef _WIN32
// The bandwidth estimation reads arrival times: a receive thread that runs late must hand on
// when the datagram came, not when it was read. (Winsock's plain receive gives no stamp.)
TEST(Sys, ADatagramReadLateCarriesTheTimeItArrived) {
    auto a = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    auto b = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    const auto before_send = kt_core::Clock::now();
    std::vector<uint8_t> data{1, 2, 3};
    ASSERT_TRUE(a->send_to(data, *b->local_address()));
    ASSERT_TRUE(testing::readable_within(b->fd(), 30s));
    const auto arrived_by = kt_core::Clock::now();
    // Read well after it arrived.
    std::this_thread::sleep_for(100ms);
    std::array<uint8_t, 16> buffer{};
    auto got = b->recv_from(buffer);
    ASSERT_TRUE(got);
    EXPECT_LE(got->at, arrived_by);
    EXPECT_GT(got->at, before_send - 1s);
}
#endif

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

#ifdef _WIN32
// Windows takes the traffic-class options and ignores them: marking must say it did not happen,
// so that the transport logs its one line and carries on unmarked.
TEST(Sys, DscpIsRefusedRatherThanIgnored) {
    auto v4 = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    auto marked = set_dscp(v4->fd(), kt_webrtc::Family::V4, kAudioVideoDscp);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().code, EOPNOTSUPP);
}
#else
TEST(Sys, DscpMarksTheTrafficClassOfEitherFamily) {
    auto v4 = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    ASSERT_TRUE(set_dscp(v4->fd(), kt_webrtc::Family::V4, kAudioVideoDscp));
    EXPECT_EQ(testing::int_option(v4->fd(), IPPROTO_IP, IP_TOS), kAudioVideoDscp << 2);
    auto v6 = UdpSocket::bind(*SocketAddr::parse("[::1]:0"));
    if (!v6) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    ASSERT_TRUE(set_dscp((*v6)->fd(), kt_webrtc::Family::V6, kAudioVideoDscp));
    EXPECT_EQ(testing::int_option((*v6)->fd(), IPPROTO_IPV6, IPV6_TCLASS), kAudioVideoDscp << 2);
}
#endif

TEST(Sys, BufferSizesObtainedAreLogged) {
    kt_test_support::LogCapture logs;
    auto s = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    set_socket_buffers(s->fd(), kReceiveBufferBytes, kSendBufferBytes);
    const int rcv = testing::int_option(s->fd(), SOL_SOCKET, SO_RCVBUF);
    const int snd = testing::int_option(s->fd(), SOL_SOCKET, SO_SNDBUF);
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
