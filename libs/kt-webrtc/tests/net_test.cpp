/*
 * Pins down how address text is parsed, printed in canonical form and sorted into address classes,
 * for IPv4 and IPv6 alike.
 */
#include "kt_webrtc/net.hpp"

#include <gtest/gtest.h>

using kt_webrtc::IpAddr;
using kt_webrtc::SocketAddr;

TEST(Net, AddressTextRoundTrips) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"192.0.2.1:32853", "192.0.2.1:32853"},
        {"[2001:db8:1234:5678:11:2233:4455:6677]:1", "[2001:db8:1234:5678:11:2233:4455:6677]:1"},
        {"[::1]:5000", "[::1]:5000"},
        {"[2001:0db8:0:0:0:0:0:1]:9", "[2001:db8::1]:9"},
        {"[::ffff:1.2.3.4]:7", "[::ffff:102:304]:7"},
        {"[fe80::1:0:0:1]:2", "[fe80::1:0:0:1]:2"},
    };
    for (const auto& c : cases) {
        auto a = SocketAddr::parse(c.in);
        ASSERT_TRUE(a) << c.in;
        EXPECT_EQ(a->to_string(), c.out);
    }
    // These include an octet over 255, a port over 65535, a missing port and a second "::".
    for (const char* bad : {"1.2.3:4", "1.2.3.256:1", "1.2.3.4", "1.2.3.4:70000", "[::1:2", "::1:5",
                            "[1::2::3]:4", "[1:2:3:4:5:6:7:8:9]:1", "", "[]:1", "a.b.c.d:1"}) {
        EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
    }
}

TEST(Net, AddressClasses) {
    auto ip = [](const char* t) { return *IpAddr::parse(t); };
    EXPECT_TRUE(ip("169.254.3.4").is_link_local());
    EXPECT_TRUE(ip("fe80::1").is_link_local());
    EXPECT_TRUE(ip("224.0.0.1").is_multicast());
    EXPECT_TRUE(ip("ff02::1").is_multicast());
    EXPECT_TRUE(ip("0.0.0.0").is_unspecified());
    EXPECT_TRUE(ip("::").is_unspecified());
    EXPECT_TRUE(ip("255.255.255.255").is_broadcast());
    EXPECT_TRUE(ip("127.0.0.1").is_loopback());
    EXPECT_TRUE(ip("::1").is_loopback());
    EXPECT_FALSE(ip("192.168.1.20").is_link_local());
    EXPECT_FALSE(ip("2001:db8::5").is_multicast());
}
