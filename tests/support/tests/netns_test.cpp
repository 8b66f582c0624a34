/*
 * Sends real UDP datagrams across a NetLab link to check that it carries traffic, can be silenced
 * and delayed, and is gone once the lab is. The link tests get a Pair from make_pair() and call
 * its echo(), which gives a round-trip time or nothing, so one call serves both as a reachability
 * check and as a measurement. Where the namespaces cannot be set up, a test skips with the reason
 * instead of failing.
 */
#include "kt_test_support/netns.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using namespace std::chrono_literals;
using kt_test_support::NetLab;

namespace {

sockaddr_in v4(const std::string& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Port 0 lets the kernel pick a free port.
bool bind_to(int fd, const std::string& address, uint16_t port) {
    auto a = v4(address, port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// False on timeout or error, with text left as it was. On success `from` holds the sender, which
// echo() uses as the address for its reply. A datagram longer than 256 bytes is cut to that
// length.
bool receive(int fd, std::chrono::milliseconds timeout, std::string& text, sockaddr_in& from) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
        return false;
    }
    char buf[256];
    // recvfrom reads this as the room in `from` before it writes the real length back, so it must
    // be set first.
    socklen_t len = sizeof from;
    auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        return false;
    }
    text.assign(buf, static_cast<size_t>(n));
    return true;
}

// One datagram from `a` to `b` and its echo back; the measured round trip when both arrive.
std::optional<std::chrono::microseconds> echo(int a, int b, const std::string& b_address,
                                              uint16_t b_port) {
    auto to = v4(b_address, b_port);
    // Taken before the send, so the delay of both directions is counted.
    auto sent = std::chrono::steady_clock::now();
    ::sendto(a, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::string text;
    sockaddr_in from{};
    // Each direction has 400 ms of its own: a silent link costs that long before nullopt, and a
    // delay under test must stay well below it.
    if (!receive(b, 400ms, text, from) || text != "ping") {
        return std::nullopt;
    }
    ::sendto(b, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    if (!receive(a, 400ms, text, from) || text != "pong") {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 sent);
}

// Members are destroyed in reverse order, so both sockets close before the lab goes. make_pair()
// fills them by position.
struct Pair {
    NetLab lab;
    kt_test_support::Link link;
    kt_core::UniqueFd a;
    kt_core::UniqueFd b;
    static constexpr uint16_t kPort = 40000;
    std::optional<std::chrono::microseconds> echo() {
        // The leading :: is needed, as the member echo() hides the free function of the same name.
        return ::echo(a.get(), b.get(), link.b.address, kPort);
    }
};

// Two namespaces joined by one link with a UDP socket bound at each end, or the reason why not.
std::expected<Pair, std::string> make_pair() {
    auto hosts = kt_test_support::two_hosts(1);
    if (!hosts) {
        return std::unexpected(hosts.error());
    }
    const auto& link = hosts->links[0];
    auto a = hosts->lab.socket_in(hosts->a, AF_INET, SOCK_DGRAM);
    auto b = hosts->lab.socket_in(hosts->b, AF_INET, SOCK_DGRAM);
    if (!a || !b) {
        // Asks for the error of a socket that failed; when both did, a's is reported.
        return std::unexpected(a ? b.error() : a.error());
    }
    // A socket stays in the namespace it was created in, so these binds see the lab's addresses
    // although the test process itself is outside.
    if (!bind_to(a->get(), link.a.address, Pair::kPort) ||
        !bind_to(b->get(), link.b.address, Pair::kPort)) {
        return std::unexpected("bind in namespace failed");
    }
    // Moving the lab out leaves hosts->links alone, so the reference `link` is still good to copy
    // from here.
    return Pair{std::move(hosts->lab), link, std::move(*a), std::move(*b)};
}

TEST(NetLab, LinkCarriesGoesSilentAndComesBack) {
    auto pair = make_pair();
    if (!pair) {
        GTEST_SKIP() << "no network namespaces here: " << pair.error();
    }
    // Shows that the link works first, so that the missing echo below can be put down to the
    // silence.
    EXPECT_TRUE(pair->echo());
    ASSERT_TRUE(pair->lab.set_silent(pair->link, true));
    EXPECT_FALSE(pair->echo());
    ASSERT_TRUE(pair->lab.set_silent(pair->link, false));
    EXPECT_TRUE(pair->echo());
}

TEST(NetLab, NamespacesAreIsolatedFromTheTestsOwn) {
    auto pair = make_pair();
    if (!pair) {
        GTEST_SKIP() << "no network namespaces here: " << pair.error();
    }
    // The test process's namespace has no route to the lab's addresses.
    kt_core::UniqueFd outside(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // With port 0 a port already in use cannot be the cause of the failure: the address is simply
    // not local here.
    EXPECT_FALSE(bind_to(outside.get(), pair->link.a.address, 0));
}

TEST(NetLab, NetemDelaysTheLink) {
    auto pair = make_pair();
    if (!pair) {
        GTEST_SKIP() << "no network namespaces here: " << pair.error();
    }
    if (!pair->lab.netem_available()) {
        GTEST_SKIP() << "the kernel has no netem qdisc";
    }
    // One end is shaped, so a round trip meets the delay once: 60 ms for the ping, next to nothing
    // for the pong, hence the lower bound of 60 ms and not 120.
    ASSERT_TRUE(pair->lab.shape(pair->link.a, {.delay = 60ms}));
    auto rtt = pair->echo();
    ASSERT_TRUE(rtt);
    EXPECT_GE(*rtt, 60ms);
    // Silence and its end keep the shaping the end had.
    ASSERT_TRUE(pair->lab.set_silent(pair->link, true));
    ASSERT_TRUE(pair->lab.set_silent(pair->link, false));
    rtt = pair->echo();
    ASSERT_TRUE(rtt);
    EXPECT_GE(*rtt, 60ms);
}

TEST(NetLab, NamespacesGoWithTheLab) {
    std::string name;
    {
        auto lab = NetLab::create();
        if (!lab) {
            GTEST_SKIP() << "no network namespaces here: " << lab.error();
        }
        auto ns = lab->add_namespace();
        ASSERT_TRUE(ns) << ns.error();
        name = *ns;
    }
    auto list = kt_test_support::run_command({"ip", "netns", "list"}, 5s);
    ASSERT_TRUE(list);
    // The name is searched with what may follow it, a space before an id or the end of the line,
    // so that a longer name starting with the same text does not match.
    EXPECT_EQ(list->output.find(name + " "), std::string::npos) << list->output;
    EXPECT_EQ(list->output.find(name + "\n"), std::string::npos) << list->output;
}

} // namespace
