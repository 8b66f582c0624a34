#include "coturn.hpp"
#include "kt_desktop/api/account_commands.hpp"
#include "kt_desktop/api/api.hpp"
#include "kt_desktop/api/credential_store.hpp"
#include "kt_desktop/netcheck/netcheck.hpp"
#include "kt_test_support/child.hpp"
#include "kt_transport/turn.hpp"
#include "support/devserver.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kt_desktop::netcheck {
namespace {

using namespace std::chrono_literals;

std::string key_of(const checks::Check& row) {
    const auto* keyed = row.detail_text.as_keyed();
    return keyed != nullptr ? keyed->key : row.detail;
}

TEST(NetworkRows, Table) {
    const ProbeOutcome passed = Passed{};
    const ProbeOutcome silent = Failed{"no STUN answer"};
    // The cause was seen and it is not UDP being dropped (an ICMP port-unreachable, a relay's
    // refusal): the firewall is out of the question.
    const ProbeOutcome cleared = Failed{"a STUN host has nothing on its port", true};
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
        // The relay test runs over UDP: its answer proves UDP passes.
        {"stun silent, relay allocated",
         {12ms, silent, passed, false},
         {"ok", "warn", "ok"},
         {"backend.net.serverOk", "backend.net.stunNoServer", "backend.net.turnOk"}},
        {"stun silent, relay refused the credentials",
         {12ms, silent, cleared, false},
         {"ok", "warn", "warn"},
         {"backend.net.serverOk", "backend.net.stunNoServer", "backend.net.turnDown"}},
        {"no stun server on the port, relay silent",
         {12ms, cleared, silent, false},
         {"ok", "warn", "warn"},
         {"backend.net.serverOk", "backend.net.stunNoServer", "backend.net.turnDown"}},
        {"both silent",
         {12ms, silent, silent, false},
         {"ok", "error", "warn"},
         {"backend.net.serverOk", "backend.net.stunBlocked", "backend.net.turnDown"}},
        {"both silent, relay forced",
         {12ms, silent, silent, true},
         {"ok", "error", "error"},
         {"backend.net.serverOk", "backend.net.stunBlocked", "backend.net.turnForced"}},
        {"stun silent, no relay to learn from",
         {12ms, silent, skipped, false},
         {"ok", "error", "warn"},
         {"backend.net.serverOk", "backend.net.stunBlocked", "backend.net.skipLogin"}},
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

// A port on loopback where nothing listens: the kernel answers with an ICMP port-unreachable.
std::string closed_udp_port() {
    return fmt::format("127.0.0.1:{}", kt_test::free_port());
}

// A bound socket that never answers: from outside, a STUN server that is down behind a firewall
// that drops, or a path that drops everything, look the same.
struct SilentServer {
    std::shared_ptr<kt_transport::UdpSocket> socket =
        *kt_transport::UdpSocket::bind(*kt_webrtc::SocketAddr::parse("127.0.0.1:0"));
    std::string address() const { return socket->local_address()->to_string(); }
};

// What the STUN test says of each kind of STUN server, over real loopback sockets. The
// devserver's own responder stands for one that answers.
TEST(StunTest, TellsTheCauseApart) {
    if (!kt_test_support::on_path("node")) {
        GTEST_SKIP() << "node is not installed";
    }
    kt_test::DevServer server;
    ASSERT_TRUE(server.started()) << server.output();
    ASSERT_TRUE(server.wait_output("devserver stun on "));
    const std::string out = server.output();
    const std::string marker = "devserver stun on ";
    const auto at = out.find(marker) + marker.size();
    const std::string responder = out.substr(at, out.find('\n', at) - at);
    SilentServer silent;

    enum class Want { passed, silence, cleared };
    const std::tuple<const char*, std::vector<std::string>, Want> cases[] = {
        {"the devserver's responder", {responder}, Want::passed},
        {"a silent one after a closed port", {closed_udp_port(), responder}, Want::passed},
        {"a bound socket that never answers", {silent.address()}, Want::silence},
        {"nothing listening on the port", {closed_udp_port()}, Want::cleared},
        {"a name that does not resolve", {"stun.kestrune.invalid:3478"}, Want::cleared},
    };
    for (const auto& [what, servers, want] : cases) {
        const ProbeOutcome outcome = stun_test(servers, std::nullopt);
        if (want == Want::passed) {
            EXPECT_TRUE(std::holds_alternative<Passed>(outcome)) << what;
            continue;
        }
        const auto* failed = std::get_if<Failed>(&outcome);
        ASSERT_NE(failed, nullptr) << what;
        EXPECT_EQ(failed->firewall_cleared, want == Want::cleared)
            << what << ": " << failed->reason;
    }
}

// Every datagram dropped on the way, as a firewall that drops does: a network namespace of our
// own whose only route leads into a TUN device nobody reads. Needs unprivileged user namespaces
// and the ip tool; the child process does the whole test and reports through its exit status.
TEST(StunTest, DroppedUdpIsBlamedOnTheFirewall) {
    if (!kt_test_support::on_path("ip")) {
        GTEST_SKIP() << "the ip tool is not installed";
    }
    constexpr int kSkip = 77;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto write = [](const char* path, const std::string& text) {
            std::ofstream f(path);
            f << text;
            return static_cast<bool>(f.flush());
        };
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 ||
            !write("/proc/self/setgroups", "deny") ||
            !write("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
            !write("/proc/self/gid_map", fmt::format("0 {} 1", gid)) ||
            std::system("ip link set lo up && ip tuntap add mode tun name kt0 && "
                        "ip addr add 10.200.0.1/24 dev kt0 && ip link set kt0 up") != 0) {
            ::_exit(kSkip);
        }
        const ProbeOutcome stun = stun_test({"10.200.0.2:3478"}, std::nullopt);
        const auto row = network_rows({1ms, stun, Failed{"no answer from the relay"}, false})[1];
        ::_exit(row.status == "error" && key_of(row) == "backend.net.stunBlocked" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkip) {
        GTEST_SKIP() << "no user and network namespace of our own here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "dropped UDP did not give the firewall row";
}

// The STUN entry of the server's ICE list.
enum class StunEntry { coturn, devserver_own, closed_port, silent };

struct World {
    bool signed_in = true;
    bool good_secret = true; // the devserver mints relay credentials with coturn's secret
    StunEntry stun = StunEntry::coturn;
    bool server_up = true;
    bool force_relay = false;
};

// coturn (STUN and TURN with a shared secret) and the devserver on loopback, and the check
// through a real account client. The built-in STUN list is replaced by the coturn: nothing
// leaves this machine.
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
    SilentServer silent;
    std::vector<std::string> args = {"--turn-secret-file", secret_file, "--turn-url",
                                     fmt::format("turn:{}?transport=udp", coturn.udp_server())};
    switch (world.stun) {
    case StunEntry::coturn:
        args.insert(args.end(), {"--stun", coturn.udp_server()});
        break;
    case StunEntry::devserver_own:
        break;
    case StunEntry::closed_port:
        args.insert(args.end(), {"--stun", closed_udp_port()});
        break;
    case StunEntry::silent:
        args.insert(args.end(), {"--stun", silent.address()});
        break;
    }
    kt_test::DevServer server(args);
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
    services.default_stun = {coturn.udp_server()};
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
        WorldCase{"the devserver's own stun",
                  {.stun = StunEntry::devserver_own},
                  {"ok", "ok", "ok"},
                  {"backend.net.serverOk", "backend.net.stunOk", "backend.net.turnOk"}},
        WorldCase{"no stun server on the entry's port",
                  {.stun = StunEntry::closed_port},
                  {"ok", "warn", "ok"},
                  {"backend.net.serverOk", "backend.net.stunNoServer", "backend.net.turnOk"}},
        WorldCase{"a silent stun server while the relay answers over udp",
                  {.stun = StunEntry::silent},
                  {"ok", "warn", "ok"},
                  {"backend.net.serverOk", "backend.net.stunNoServer", "backend.net.turnOk"}},
        WorldCase{"a silent stun server, the relay refuses the credentials",
                  {.good_secret = false, .stun = StunEntry::silent},
                  {"ok", "warn", "warn"},
                  {"backend.net.serverOk", "backend.net.stunNoServer", "backend.net.turnDown"}},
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
