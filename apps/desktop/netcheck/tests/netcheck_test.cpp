/*
 * Tests how network probes become three rows (server, stun, turn), each with a status and a
 * message key. The first tests hand made-up outcomes straight to network_rows; the StunTest cases
 * run stun_test over real sockets, on loopback and then in a forked child whose route ends in a
 * TUN device. The parameterized test goes the whole way: run_check starts coturn and a devserver,
 * builds a client and calls network_check. closed_udp_port and SilentServer supply the two basic
 * STUN failures, a refused port and silence, to both the narrow and the full tests. Cases whose
 * outside tools are not installed are skipped.
 */
#include "coturn.hpp"
#include "kt_desktop/api/account_commands.hpp"
#include "kt_desktop/api/api.hpp"
#include "kt_desktop/api/credential_store.hpp"
#include "kt_desktop/netcheck/netcheck.hpp"
#include "kt_test_support/child.hpp"
#include "kt_transport/turn.hpp"
#include "support/devserver.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <random>
#include <sched.h>
#include <span>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kt_desktop::netcheck {
namespace {

using namespace std::chrono_literals;

// Falls back to the plain detail when the row's text has no key, so a failed comparison prints
// what the row really said and no null pointer is followed.
std::string key_of(const checks::Check& row) {
    const auto* keyed = row.detail_text.as_keyed();
    return keyed != nullptr ? keyed->key : row.detail;
}

TEST(NetworkRows, Table) {
    const ProbeOutcome passed = Passed{};
    // The flag is left out here, so the firewall stays under suspicion; the stunBlocked cases
    // below depend on that.
    const ProbeOutcome silent = Failed{"no STUN answer"};
    // The cause was seen and it is not UDP being dropped (an ICMP port-unreachable, a relay's
    // refusal): the firewall is out of the question.
    const ProbeOutcome cleared = Failed{"a STUN host has nothing on its port", true};
    const ProbeOutcome skipped =
        NotTested{net_notice("skipLogin", "Not tested: sign-in required.")};
    // The results hold the server's answer time (nullopt when it did not answer), the STUN
    // outcome, the relay outcome and whether the relay is forced. Statuses and keys are in row
    // order: server, stun, turn.
    struct Case {
        const char* what;
        NetCheckResults results;
        std::array<const char*, 3> statuses;
        std::array<const char*, 3> keys;
    };
    // The STUN row is an error only when STUN was silent and the relay gave no sign of life
    // either. Silent plus a relay that passed or refused gives a warning, and so does a cleared
    // STUN failure beside a silent relay. A skipped relay test proves nothing, so silence then
    // still reads as blocked. Forcing the relay changes only the turn row, from warn to error.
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
        // Must stop the test on a mismatch, because the loop below indexes three rows.
        ASSERT_EQ(rows.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            // The extra parentheses are needed: the preprocessor does not treat braces as
            // grouping, so the commas of the array would otherwise split the macro's arguments.
            EXPECT_EQ(rows[i].id, (std::array{"server", "stun", "turn"}[i])) << c.what;
            EXPECT_EQ(rows[i].status, c.statuses[i]) << c.what << " row " << i;
            EXPECT_EQ(key_of(rows[i]), c.keys[i]) << c.what << " row " << i;
        }
    }
}

// The time is cut down, not rounded: 1999us gives "1". Cutting alone would turn 400us into 0, so
// the smallest value shown is 1. Longer times stay in milliseconds, as 1500 shows.
TEST(NetworkRows, ElapsedTimeInWholeMillisecondsAtLeastOne) {
    const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
        {400us, "1"}, {1999us, "1"}, {2ms, "2"}, {1500ms, "1500"}};
    for (const auto& [elapsed, ms] : cases) {
        const auto row = network_rows({elapsed, Passed{}, Passed{}, false})[0];
        // The two escaped bytes are a middle dot in UTF-8. The plain text and the keyed parameter
        // are checked separately, as both must carry the same number.
        EXPECT_EQ(row.detail, "Reachable \xC2\xB7 " + ms + " ms");
        EXPECT_EQ(row.detail_text.as_keyed()->params.at("ms"), ms);
    }
}

TEST(PortRange, OnlyAUsableRange) {
    // Unset (0, 0), a lower end below 1024 and a reversed pair all yield no range. 1024 itself is
    // accepted, and so is a range of a single port.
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
    // Has to be an ASSERT: std::get on the next line throws if the outcome holds another
    // alternative.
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
    // Port 0 lets the kernel choose, and address() reads back what it chose. The socket must stay
    // open as long as the address is in use: once closed, the kernel would answer with a
    // port-unreachable and the silence would be gone.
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
    // The responder's address is known only from this line of output, so it must have appeared
    // before the text is searched; find would otherwise return npos and the offset computed from
    // it would mean nothing.
    ASSERT_TRUE(server.wait_output("devserver stun on "));
    const std::string out = server.output();
    const std::string marker = "devserver stun on ";
    const auto at = out.find(marker) + marker.size();
    const std::string responder = out.substr(at, out.find('\n', at) - at);
    SilentServer silent;

    // Both silence and cleared are a Failed outcome; they differ only in firewall_cleared, false
    // for silence and true for cleared.
    enum class Want { passed, silence, cleared };
    // One answering server is enough, even when it comes after a dead one. A name that does not
    // resolve counts as cleared, since a failed lookup says nothing about UDP being dropped; the
    // .invalid domain is reserved and has no real hosts.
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

// What the far end of the TUN device does with each UDP datagram routed into it.
enum class PathEnd : int { drop, host_refuses, middlebox_refuses };
// Set by the thread that runs the cases before each probe and read by the TUN thread for each
// datagram, hence atomic.
std::atomic<PathEnd> path_end{PathEnd::drop};

// Ones' complement of the ones' complement sum of big-endian 16-bit words; an odd last byte counts
// as the high half of a word. The bytes 00 01 F2 03 add up to 0xF204 and give 0x0DFB. The checksum
// field inside the bytes must still be zero when this runs.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    }
    if (bytes.size() % 2 != 0) {
        sum += static_cast<std::uint32_t>(bytes.back() << 8);
    }
    // Adds the carries back in. One pass may not do: 0x1FFFF folds to 0x10000, which still has a
    // carry, and only then to 1.
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// An ICMP port-unreachable (RFC 792) for the IPv4 datagram `sent`, from `from`.
std::vector<std::uint8_t> port_unreachable(std::span<const std::uint8_t> sent,
                                           std::span<const std::uint8_t, 4> from) {
    // The low four bits of the first byte are the header length in 32-bit words. The quote is that
    // header plus eight bytes, the UDP header, whose ports let the sender's kernel find the socket
    // to report to. A plain 20-byte header gives 5 * 4 + 8 = 28 bytes and a reply of 56.
    const std::size_t quoted = std::min<std::size_t>(sent.size(), (sent[0] & 0x0F) * 4 + 8);
    // Filled with zeros so that both checksum fields are zero while their sums are taken.
    std::vector<std::uint8_t> reply(20 + 8 + quoted, 0);
    // IP version 4 with a header of five words, the 20 bytes reserved above.
    reply[0] = 0x45;
    reply[2] = static_cast<std::uint8_t>(reply.size() >> 8);
    reply[3] = static_cast<std::uint8_t>(reply.size());
    reply[8] = 64; // time to live
    reply[9] = 1;  // ICMP
    // Bytes 12 to 15 are the source address, 16 to 19 the destination. This source is what tells a
    // refusal by the host from one by a box on the way.
    std::copy(from.begin(), from.end(), reply.begin() + 12);
    std::copy(sent.begin() + 12, sent.begin() + 16, reply.begin() + 16); // back to the sender
    // The IP checksum covers the header alone, so it can be filled in before the ICMP part is
    // written.
    const std::uint16_t ip_sum = internet_checksum(std::span(reply).first(20));
    reply[10] = static_cast<std::uint8_t>(ip_sum >> 8);
    reply[11] = static_cast<std::uint8_t>(ip_sum);
    reply[20] = 3; // destination unreachable
    reply[21] = 3; // port unreachable
    std::copy_n(sent.begin(), quoted, reply.begin() + 28);
    // The ICMP checksum covers the quoted bytes too, so it has to be taken after they are copied
    // in.
    const std::uint16_t icmp_sum = internet_checksum(std::span(reply).subspan(20));
    reply[22] = static_cast<std::uint8_t>(icmp_sum >> 8);
    reply[23] = static_cast<std::uint8_t>(icmp_sum);
    return reply;
}

// The far end of the TUN device, on a thread of the child for its whole life.
void serve_path_end(int tun) {
    static constexpr std::array<std::uint8_t, 4> kMiddlebox{10, 200, 0, 254};
    std::array<std::uint8_t, 2048> packet{};
    for (;;) {
        // A read from a TUN device returns one whole packet, which starts at its IP header because
        // the device is opened with IFF_NO_PI.
        const ssize_t n = ::read(tun, packet.data(), packet.size());
        // 28 bytes are the smallest IPv4 and UDP headers together. The length is tested first:
        // after a failed or short read the other two tests would look at bytes left from an
        // earlier packet.
        if (n < 28 || (packet[0] >> 4) != 4 || packet[9] != 17) {
            continue; // not UDP over IPv4 (router solicitations and the like)
        }
        const auto sent = std::span(packet).first(static_cast<std::size_t>(n));
        const PathEnd end = path_end.load();
        if (end == PathEnd::drop) {
            continue;
        }
        // The destination of the datagram, that is the STUN host; using it as the reply's source
        // makes the refusal look like the host's own.
        const std::span<const std::uint8_t, 4> host(packet.data() + 16, 4);
        const auto reply =
            port_unreachable(sent, end == PathEnd::host_refuses ? host : std::span(kMiddlebox));
        (void)!::write(tun, reply.data(), reply.size());
    }
}

// What reaches a STUN host beyond the loopback device, in a network namespace of our own whose
// route to 10.200.0.0/24 leads into a TUN device that this test serves: datagrams dropped on the
// way (a firewall that drops), refused by the STUN host itself (it is up, its STUN server is
// not), or refused by a box on the way (a firewall that rejects). Only the host's own refusal
// clears the firewall. Needs unprivileged user namespaces and the ip tool; the child process
// runs the cases and reports each in one bit of its exit status.
TEST(StunTest, WhatLiesOnThePathDecidesTheRow) {
    if (!kt_test_support::on_path("ip")) {
        GTEST_SKIP() << "the ip tool is not installed";
    }
    struct PathCase {
        const char* what;
        PathEnd end;
        const char* status;
        const char* key;
    };
    // The last two cases send the same ICMP message and differ only in its source address, yet one
    // must warn and the other must be an error.
    static constexpr PathCase kCases[] = {
        {"dropped on the way", PathEnd::drop, "error", "backend.net.stunBlocked"},
        {"refused by the STUN host", PathEnd::host_refuses, "warn", "backend.net.stunNoServer"},
        {"refused by a box on the way", PathEnd::middlebox_refuses, "error",
         "backend.net.stunBlocked"},
    };
    // Must not equal a possible failure mask. Three cases use bits 0 to 2, at most 7; with seven
    // cases the mask could reach 77 and a failure would pass for a skip.
    constexpr int kSkip = 77;
    // Read before the namespace changes: inside a new user namespace without a mapping, getuid no
    // longer returns the real id.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // The namespaces belong to a child so that the other tests keep their network. A new user
    // namespace also requires a single-threaded process, which a child is right after fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit only. Returning would run the remaining tests a second time
    // in the copy, and exit would flush output buffers inherited from the parent.
    if (child == 0) {
        const auto write = [](const char* path, const std::string& text) {
            std::ofstream f(path);
            f << text;
            // The kernel accepts or rejects a mapping when the bytes are written, so the stream
            // must be flushed before its state tells anything.
            return static_cast<bool>(f.flush());
        };
        // The order matters: an unprivileged process may write gid_map only after setgroups is
        // denied. Each map has one line, such as "0 1000 1", which makes the user root inside the
        // namespace and so able to set up its network.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 ||
            !write("/proc/self/setgroups", "deny") ||
            !write("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
            !write("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
            ::_exit(kSkip);
        }
        const int tun = ::open("/dev/net/tun", O_RDWR);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        // The structure starts zeroed and the last byte is never written, so the name stays
        // terminated.
        std::strncpy(ifr.ifr_name, "kt0", IFNAMSIZ - 1);
        // TUNSETIFF creates kt0, so it has to come before the ip commands, which inherit this
        // namespace. The /24 address brings the route to the probed host with it.
        if (tun < 0 || ::ioctl(tun, TUNSETIFF, &ifr) != 0 ||
            std::system("ip link set lo up && ip addr add 10.200.0.1/24 dev kt0 && "
                        "ip link set kt0 up") != 0) {
            ::_exit(kSkip);
        }
        // Started only once the device is up, and detached because its loop has no end; _exit
        // takes it down.
        std::thread(serve_path_end, tun).detach();
        int failures = 0;
        for (std::size_t i = 0; i < std::size(kCases); ++i) {
            // Set before the probe sends anything, so its datagrams meet the end this case wants.
            path_end = kCases[i].end;
            const ProbeOutcome stun = stun_test({"10.200.0.2:3478"}, std::nullopt);
            // The relay outcome is held at a failure that clears nothing, so the STUN row depends
            // on the STUN outcome alone. Index 1 is that row.
            const auto row =
                network_rows({1ms, stun, Failed{"no answer from the relay"}, false})[1];
            if (row.status != kCases[i].status || key_of(row) != kCases[i].key) {
                // Failures in the first and third case give 1 + 4 = 5, which the parent takes
                // apart again below.
                failures |= 1 << i;
            }
        }
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so it fails the test here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkip) {
        GTEST_SKIP() << "no user and network namespace of our own here";
    }
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        EXPECT_EQ(WEXITSTATUS(status) & (1 << i), 0)
            << kCases[i].what << ": not " << kCases[i].status << " " << kCases[i].key;
    }
}

// The STUN entry of the server's ICE list.
enum class StunEntry { coturn, devserver_own, closed_port, silent };

// The defaults describe a setup where everything works; a case names just what it breaks.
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
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return rows.
    EXPECT_TRUE(coturn.running());
    kt_test::TempDir dir;
    const std::string secret_file = dir.path() + "/turn-secret";
    {
        // The inner block closes the file before the devserver is started with it. With the wrong
        // secret the relay refuses the minted credentials, while plain STUN needs none and still
        // answers.
        std::ofstream f(secret_file);
        f << (world.good_secret ? secret : secret + "-wrong") << "\n";
    }
    ::chmod(secret_file.c_str(), 0600);
    // Lives until the function returns, so its port stays bound and silent throughout the check.
    SilentServer silent;
    std::vector<std::string> args = {"--turn-secret-file", secret_file, "--turn-url",
                                     fmt::format("turn:{}?transport=udp", coturn.udp_server())};
    switch (world.stun) {
    case StunEntry::coturn:
        args.insert(args.end(), {"--stun", coturn.udp_server()});
        break;
    // No --stun argument: the entry is then the devserver's own responder.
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
    // A server that is down is played by an address where nothing listens; coturn keeps running,
    // so the STUN row can still be ok.
    const std::string base = world.server_up
                                 ? server.base_url()
                                 : fmt::format("http://127.0.0.1:{}", kt_test::free_port());
    std::shared_ptr<api::Api> client = std::move(*api::Api::create(base, options));
    // Registering needs a reachable server, so a world whose server is down is also signed out.
    // Its turn row is still expected to name the server, not the sign-in, as the reason for
    // skipping.
    if (world.signed_in && world.server_up) {
        auto me = api::register_account(*client, "net@example.test", "net password", "Net");
        EXPECT_TRUE(me) << me.error().message;
    }
    NetServices services;
    // Captures world by reference, which holds because services is used only within this call. The
    // other callbacks share ownership of the client.
    services.settings = [&] {
        settings::Settings s;
        s.force_relay = world.force_relay;
        return s;
    };
    services.health = [client] { return client->health(); };
    services.signed_in = [client] { return client->account().has_value(); };
    services.ice_servers = [client] { return client->ice_servers(); };
    // Keeps STUN testable when there is no list from the server, as in the signed-out and
    // server-down cases.
    services.default_stun = {coturn.udp_server()};
    // Each world starts a coturn of its own, so a nonce remembered from an earlier one must not be
    // used against it.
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

// Two pairs show how the rows influence each other. A silent STUN server is only a warning even
// with a bad secret, because the relay's refusal itself came back over UDP. The same bad secret is
// a warning for the turn row normally and an error once the relay is forced.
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
