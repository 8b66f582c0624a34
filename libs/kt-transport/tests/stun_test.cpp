#include "kt_transport/stun.hpp"

#include <gtest/gtest.h>
#include <set>

namespace kt_transport {
namespace {

using namespace std::chrono_literals;
namespace stun = kt_webrtc::stun;

TEST(Stun, TransactionIdsAreRandomAndDistinct) {
    std::set<TransactionId> seen;
    for (int i = 0; i < 1000; ++i) {
        seen.insert(new_transaction_id());
    }
    EXPECT_EQ(seen.size(), 1000u);
}

std::vector<uint8_t> binding_success(const TransactionId& id,
                                     const std::vector<stun::Attribute>& attributes,
                                     uint16_t type = 0x0101) {
    stun::Message m;
    m.method = stun::method::kBinding;
    m.cls = stun::Class::Success;
    m.transaction_id = id;
    m.attributes = attributes;
    auto bytes = *stun::encode(m);
    bytes[0] = static_cast<uint8_t>(type >> 8);
    bytes[1] = static_cast<uint8_t>(type);
    return bytes;
}

TEST(Stun, ParsesTheMappedAddressOfABindingSuccess) {
    auto id = new_transaction_id();
    auto a = *SocketAddr::parse("203.0.113.5:40000");
    auto b = *SocketAddr::parse("[2001:db8::1]:7");
    stun::Attribute plain{stun::attr::kMappedAddress, stun::encode_address(b, false, id)};
    stun::Attribute xored{stun::attr::kXorMappedAddress, stun::encode_address(a, true, id)};
    stun::Attribute other{stun::attr::kSoftware, {'x', 'y', 'z'}};
    auto v6_value = stun::encode_address(b, true, id);
    v6_value.resize(12);
    stun::Attribute short_v6{stun::attr::kXorMappedAddress, v6_value};
    struct Case {
        std::vector<uint8_t> message;
        std::optional<SocketAddr> want;
    };
    const Case cases[] = {
        {binding_success(id, {xored, plain}), a},
        {binding_success(id, {plain, xored}), a},
        {binding_success(id, {other, plain}), b},
        {binding_success(id, {short_v6}), std::nullopt},
        {binding_success(new_transaction_id(), {xored}), std::nullopt},
        {binding_success(id, {xored}, 0x0111), std::nullopt}, // Binding error response
        {std::vector<uint8_t>(19, 0), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_stun_response(c.message, id), c.want);
    }
    // An attribute running past the declared length spoils the whole message.
    auto cut = binding_success(id, {other, xored});
    cut[3] -= 4;
    EXPECT_EQ(parse_stun_response(cut, id), std::nullopt);
}

TEST(Stun, ParsesTurnUrls) {
    struct Case {
        const char* url;
        std::optional<std::pair<RelayProtocol, std::string>> want;
    };
    using P = std::pair<RelayProtocol, std::string>;
    const Case cases[] = {
        {"turn:turn.example.org:3478?transport=tcp",
         P{RelayProtocol::Tcp, "turn.example.org:3478"}},
        {"turns:[2001:db8::1]", P{RelayProtocol::Tls, "[2001:db8::1]:5349"}},
        {"turn:192.0.2.1", P{RelayProtocol::Udp, "192.0.2.1:3478"}},
        {"turn:host:+3478", P{RelayProtocol::Udp, "host:3478"}},
        {"  turn:host:1\t", P{RelayProtocol::Udp, "host:1"}},
        {"turn:host?x=1&transport=TCP", P{RelayProtocol::Tcp, "host:3478"}},
        {"turns:host?transport=tcp", P{RelayProtocol::Tls, "host:5349"}},
        {"turn:host:9?transport=udp", P{RelayProtocol::Udp, "host:9"}},
        {"turns:host?transport=udp", std::nullopt},
        {"turn:host?transport=sctp", std::nullopt},
        {"turn:host:", std::nullopt},
        {"turn:host:65536", std::nullopt},
        {"turn:host:-1", std::nullopt},
        {"turn:[2001:db8::1", std::nullopt},
        {"turn:[::1]x", std::nullopt},
        {"turn:a/b", std::nullopt},
        {"turn:", std::nullopt},
        {"turns:", std::nullopt},
        {"stun:host", std::nullopt},
        {"TURN:host", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_turn_url(c.url), c.want) << c.url;
    }
}

int g_lookups = 0;
std::vector<SocketAddr> counting_resolver(std::string_view server) {
    ++g_lookups;
    if (server == "stun.test:3478") {
        return {*SocketAddr::parse("[2001:db8::3]:3478"), *SocketAddr::parse("192.0.2.3:3478")};
    }
    if (server == "same.test:3478") {
        return {*SocketAddr::parse("192.0.2.3:3478")};
    }
    if (server == "v6only.test:3478") {
        return {*SocketAddr::parse("[2001:db8::6]:3478")};
    }
    return {};
}

TEST(Stun, ResolvesThroughACacheInOrderWithoutDuplicates) {
    auto previous = set_name_resolver_for_tests(counting_resolver);
    g_lookups = 0;
    std::vector<std::string> servers{"stun.test:3478", "missing.test:1", "same.test:3478"};
    auto first = resolve_servers(servers);
    EXPECT_EQ(first, (std::vector<SocketAddr>{*SocketAddr::parse("[2001:db8::3]:3478"),
                                              *SocketAddr::parse("192.0.2.3:3478")}));
    EXPECT_EQ(g_lookups, 3);
    EXPECT_EQ(resolve_servers(servers), first);
    EXPECT_EQ(g_lookups, 4) << "only the failed name is asked again";

    // An IPv4 socket with only IPv6 servers sends nothing and answers at once.
    auto socket = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    std::vector<std::string> v6only{"v6only.test:3478"};
    auto start = kt_core::Clock::now();
    EXPECT_EQ(stun_binding_check(*socket, v6only, 1500ms), std::nullopt);
    EXPECT_LT(kt_core::Clock::now() - start, 100ms);
    set_name_resolver_for_tests(previous);
}

TEST(Stun, BindingCheckRepeatsItsRequestAndIgnoresOtherAnswers) {
    auto server = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    auto client = *UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    std::vector<std::string> servers{server->local_address()->to_string()};
    auto mapped = *SocketAddr::parse("203.0.113.9:1234");
    std::thread responder([&] {
        std::array<uint8_t, 1500> buf{};
        (void)server->set_recv_timeout(2s);
        for (int i = 0; i < 2; ++i) {
            auto got = server->recv_from(buf);
            if (!got) {
                return;
            }
            auto request = *stun::decode(std::span(buf).first(got->size));
            EXPECT_EQ(got->size, 20u);
            if (i == 0) {
                // Another transaction's answer, then silence: the check sends again at 250 ms.
                auto stray = binding_success(new_transaction_id(), {});
                (void)server->send_to(stray, got->from);
                continue;
            }
            stun::Attribute xored{stun::attr::kXorMappedAddress,
                                  stun::encode_address(mapped, true, request.transaction_id)};
            (void)server->send_to(binding_success(request.transaction_id, {xored}), got->from);
        }
    });
    auto start = kt_core::Clock::now();
    EXPECT_EQ(stun_binding_check(*client, servers, 1500ms), mapped);
    EXPECT_GE(kt_core::Clock::now() - start, 240ms);
    responder.join();
}

} // namespace
} // namespace kt_transport
