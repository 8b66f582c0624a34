#include "kt_test_support/log_capture.hpp"
#include "kt_transport/sys.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
