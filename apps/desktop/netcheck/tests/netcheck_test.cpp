#include "coturn.hpp"
#include "kt_desktop/api/account_commands.hpp"
#include "kt_desktop/api/api.hpp"
#include "kt_desktop/api/credential_store.hpp"
#include "kt_desktop/netcheck/netcheck.hpp"
#include "kt_test_support/child.hpp"
#include "kt_transport/turn.hpp"
#include "support/devserver.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>

namespace kt_desktop::netcheck {
namespace {

using namespace std::chrono_literals;

std::string key_of(const checks::Check& row) {
    const auto* keyed = row.detail_text.as_keyed();
    return keyed != nullptr ? keyed->key : row.detail;
}

TEST(NetworkRows, Table) {
    const ProbeOutcome passed = Passed{};
    const ProbeOutcome failed = Failed{"no STUN answer"};
    const ProbeOutcome skipped =
        NotTested{net_notice("skipLogin", "Not tested: sign-in required.")};
    struct Case {
        const char* what;
        NetCheckResults results;
        std::array<const char*, 3> statuses;
        std::array<const char*, 3> keys;
    };
    const Case cases[] = {
        {"all pass",
         {12ms, passed, passed, false},
         {"ok", "ok", "ok"},
         {"backend.net.serverOk", "backend.net.stunOk", "backend.net.turnOk"}},
        {"udp filtered, relay works",
         {12ms, failed, passed, false},
         {"ok", "warn", "ok"},
         {"backend.net.serverOk", "backend.net.stunRelay", "backend.net.turnOk"}},
        {"both fail",
         {12ms, failed, failed, false},
         {"ok", "error", "warn"},
         {"backend.net.serverOk", "backend.net.stunBlocked", "backend.net.turnDown"}},
        {"both fail, relay forced",
         {12ms, failed, failed, true},
         {"ok", "error", "error"},
         {"backend.net.serverOk", "backend.net.stunBlocked", "backend.net.turnForced"}},
        {"server down, signed out",
         {std::nullopt, skipped, skipped, false},
         {"error", "warn", "warn"},
         {"backend.net.serverDown", "backend.net.skipLogin", "backend.net.skipLogin"}},
    };
    for (const Case& c : cases) {
        const auto rows = network_rows(c.results);
        ASSERT_EQ(rows.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(rows[i].id, (std::array{"server", "stun", "turn"}[i])) << c.what;
            EXPECT_EQ(rows[i].status, c.statuses[i]) << c.what << " row " << i;
            EXPECT_EQ(key_of(rows[i]), c.keys[i]) << c.what << " row " << i;
        }
    }
}

TEST(NetworkRows, ElapsedTimeInWholeMillisecondsAtLeastOne) {
    const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
        {400us, "1"}, {1999us, "1"}, {2ms, "2"}, {1500ms, "1500"}};
    for (const auto& [elapsed, ms] : cases) {
        const auto row = network_rows({elapsed, Passed{}, Passed{}, false})[0];
        EXPECT_EQ(row.detail, "Reachable \xC2\xB7 " + ms + " ms");
        EXPECT_EQ(row.detail_text.as_keyed()->params.at("ms"), ms);
    }
}

TEST(PortRange, OnlyAUsableRange) {
    const std::tuple<std::uint16_t, std::uint16_t, PortRange> cases[] = {
        {0, 0, std::nullopt},
        {1000, 2000, std::nullopt},
        {50000, 49999, std::nullopt},
        {50000, 50010, std::pair<std::uint16_t, std::uint16_t>{50000, 50010}},
        {1024, 1024, std::pair<std::uint16_t, std::uint16_t>{1024, 1024}},
    };
    for (const auto& [min, max, expected] : cases) {
        settings::Settings s;
        s.udp_port_min = min;
        s.udp_port_max = max;
        EXPECT_EQ(port_range(s), expected) << min << ".." << max;
    }
}

TEST(StunTest, EmptyListIsNotTested) {
    const ProbeOutcome outcome = stun_test({}, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<NotTested>(outcome));
    EXPECT_EQ(std::get<NotTested>(outcome).why.as_keyed()->key, "backend.net.noStun");
}

// A port on loopback where nothing answers: a STUN test that gets no answer, as a firewall
// that drops UDP would leave it.
std::string silent_udp_server() {
    return fmt::format("127.0.0.1:{}", kt_test::free_port());
}

struct World {
    bool signed_in = true;
    bool good_secret = true;   // the devserver mints relay credentials with coturn's secret
    bool stun_blocked = false; // the server's STUN entry does not answer
    bool server_up = true;
    bool force_relay = false;
};

// coturn (STUN and TURN with a shared secret) and the devserver on loopback, and the check
// through a real account client. The built-in STUN list is replaced by the coturn, or by a
// silent port when the world blocks STUN: nothing leaves this machine.
std::vector<checks::Check> run_check(const World& world) {
    std::random_device rd;
    const std::string secret = fmt::format("{:08x}{:08x}{:08x}", rd(), rd(), rd());
    kt_transport::testing::Coturn coturn(kt_transport::testing::CoturnOptions{
        .extra_lines = {"use-auth-secret", "static-auth-secret=" + secret}});
    EXPECT_TRUE(coturn.running());
    kt_test::TempDir dir;
    const std::string secret_file = dir.path() + "/turn-secret";
    {
        std::ofstream f(secret_file);
        f << (world.good_secret ? secret : secret + "-wrong") << "\n";
    }
    ::chmod(secret_file.c_str(), 0600);
    const std::string stun = world.stun_blocked ? silent_udp_server() : coturn.udp_server();
    kt_test::DevServer server({"--turn-secret-file", secret_file, "--turn-url",
                               fmt::format("turn:{}?transport=udp", coturn.udp_server()), "--stun",
                               stun});
    EXPECT_TRUE(server.started()) << server.output();
    api::ApiOptions options;
    options.store = std::make_shared<api::MemoryCredentialStore>();
    const std::string base = world.server_up
                                 ? server.base_url()
                                 : fmt::format("http://127.0.0.1:{}", kt_test::free_port());
    std::shared_ptr<api::Api> client = std::move(*api::Api::create(base, options));
    if (world.signed_in && world.server_up) {
        auto me = api::register_account(*client, "net@example.test", "net password", "Net");
        EXPECT_TRUE(me) << me.error().message;
    }
    NetServices services;
    services.settings = [&] {
        settings::Settings s;
        s.force_relay = world.force_relay;
        return s;
    };
    services.health = [client] { return client->health(); };
    services.signed_in = [client] { return client->account().has_value(); };
    services.ice_servers = [client] { return client->ice_servers(); };
    services.default_stun = {stun};
    kt_transport::clear_nonce_cache_for_tests();
    return network_check(services);
}

struct WorldCase {
    const char* what;
    World world;
    std::array<const char*, 3> statuses;
    std::array<const char*, 3> keys;
};

class NetworkCheck : public ::testing::TestWithParam<WorldCase> {};

TEST_P(NetworkCheck, Rows) {
    if (!kt_test_support::on_path("turnserver") || !kt_test_support::on_path("node")) {
        GTEST_SKIP() << "coturn or node is not installed";
    }
    const WorldCase& c = GetParam();
    const auto rows = run_check(c.world);
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].status, c.statuses[i]) << c.what << " row " << rows[i].id;
        EXPECT_EQ(key_of(rows[i]), c.keys[i]) << c.what << " row " << rows[i].id;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, NetworkCheck,
    ::testing::Values(
        WorldCase{"all three ok",
                  {},
                  {"ok", "ok", "ok"},
                  {"backend.net.serverOk", "backend.net.stunOk", "backend.net.turnOk"}},
        WorldCase{"stun blocked",
                  {.stun_blocked = true},
                  {"ok", "warn", "ok"},
                  {"backend.net.serverOk", "backend.net.stunRelay", "backend.net.turnOk"}},
        WorldCase{"turn with a bad secret",
                  {.good_secret = false},
                  {"ok", "ok", "warn"},
                  {"backend.net.serverOk", "backend.net.stunOk", "backend.net.turnDown"}},
        WorldCase{"bad secret, relay forced",
                  {.good_secret = false, .force_relay = true},
                  {"ok", "ok", "error"},
                  {"backend.net.serverOk", "backend.net.stunOk", "backend.net.turnForced"}},
        WorldCase{"signed out",
                  {.signed_in = false},
                  {"ok", "ok", "warn"},
                  {"backend.net.serverOk", "backend.net.stunOk", "backend.net.skipLogin"}},
        WorldCase{"server down",
                  {.server_up = false},
                  {"error", "ok", "warn"},
                  {"backend.net.serverDown", "backend.net.stunOk", "backend.net.skipServer"}}));

} // namespace
} // namespace kt_desktop::netcheck
