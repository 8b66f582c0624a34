// The relay credentials of "/ice" against a real coturn: the test starts turnserver on loopback
// with use-auth-secret and the devserver with the same secret, then allocates a relay with the
// credentials through turnutils_uclient. Credentials never reach the test output.

#include "kt_desktop/api/account_commands.hpp"
#include "kt_desktop/api/api.hpp"
#include "kt_test_support/child.hpp"
#include "support/devserver.hpp"

#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace kt_desktop::api;

// Whether something listens on 127.0.0.1:port over UDP.
bool udp_bound(int port) {
    std::ifstream table("/proc/net/udp");
    const std::string want = fmt::format("0100007F:{:04X}", port);
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(want) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Runs one turnserver for as long as the object lives. It has no destructor of its own: ending the
// process is left to the ChildProcess it holds.
class TurnServer {
public:
    TurnServer(const std::string& dir, const std::string& secret, int port, int relay_min) {
        const std::string conf = dir + "/turnserver.conf";
        {
            // The inner block closes the file, so the whole configuration is on disk before
            // turnserver reads it.
            std::ofstream f(conf);
            f << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\n"
              << "listening-port=" << port << "\nmin-port=" << relay_min
              << "\nmax-port=" << relay_min + 40 << "\nuse-auth-secret\n"
              << "static-auth-secret=" << secret << "\nrealm=kestrune.test\n"
              << "no-tls\nno-dtls\nno-cli\nno-multicast-peers\nallow-loopback-peers\n"
              << "userdb=" << dir << "/turndb\npidfile=" << dir << "/turnserver.pid\n"
              << "log-file=" << dir << "/turnserver.log\nsimple-log\n";
        }
        // The configuration contains the shared secret, so it is left accessible to its owner
        // alone.
        chmod(conf.c_str(), 0600);
        kt_test_support::ChildOptions options;
        options.argv = {"turnserver", "-c", conf};
        options.pipe_stdin = false;
        options.pipe_stdout = false;
        options.discard_output = true;
        // It ends on SIGTERM; the wait for it is only a bound.
        options.grace = std::chrono::seconds(10);
        if (auto started = kt_test_support::ChildProcess::spawn(std::move(options))) {
            server_.emplace(std::move(*started));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls until the port is bound, since a started process does not listen at once. A failed
        // spawn skips the wait, and the check is repeated afterwards because the loop may also
        // have ended at the deadline.
        while (server_ && !udp_bound(port) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ready_ = server_ && udp_bound(port);
    }
    bool ready() const { return ready_; }

private:
    std::optional<kt_test_support::ChildProcess> server_;
    bool ready_ = false;
};

std::string random_secret() {
    std::random_device rd;
    // Four 32-bit values padded to eight digits each always give 32 hexadecimal digits, new for
    // each run.
    return fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
}

TEST(Turn, IceCredentialsAllocateOnCoturn) {
    if (!kt_test_support::on_path("turnserver") || !kt_test_support::on_path("turnutils_uclient")) {
        GTEST_SKIP() << "coturn is not installed (turnserver, turnutils_uclient)";
    }
    // Declared before both servers, so it is destroyed after them: their files stay in place while
    // they run.
    kt_test::TempDir dir;
    const std::string secret = random_secret();
    const std::string secret_file = dir.path() + "/turn-secret";
    {
        // Closing the file at the end of the block writes the secret out before the devserver is
        // given its path.
        std::ofstream f(secret_file);
        f << secret << "\n";
    }
    chmod(secret_file.c_str(), 0600);

    const int port = kt_test::free_port();
    const int relay_min = kt_test::free_port();
    TurnServer turn(dir.path(), secret, port, relay_min);
    ASSERT_TRUE(turn.ready()) << "turnserver did not start on 127.0.0.1:" << port;

    const std::string turn_url = fmt::format("turn:127.0.0.1:{}?transport=udp", port);
    kt_test::DevServer server({"--turn-secret-file", secret_file, "--turn-url", turn_url, "--stun",
                               fmt::format("stun:127.0.0.1:{}", port)});
    ASSERT_TRUE(server.started()) << server.output();

    ApiOptions options;
    options.store = std::make_shared<MemoryCredentialStore>();
    auto api = std::move(*Api::create(server.base_url(), options));
    // Relay credentials are given only to a signed-in account, so one is registered first.
    auto me = register_account(*api, "relay@example.test", "relay password", "Relay");
    ASSERT_TRUE(me) << me.error().message;
    auto ice = api->ice_servers();
    ASSERT_TRUE(ice) << ice.error().message;
    ASSERT_TRUE(ice->turn);
    EXPECT_EQ(ice->stun, std::vector<std::string>{fmt::format("stun:127.0.0.1:{}", port)});
    EXPECT_EQ(ice->turn->urls, std::vector<std::string>{turn_url});
    EXPECT_EQ(ice->turn->server, fmt::format("127.0.0.1:{}", port));
    // The account id ends the username, after a colon. coturn keeps no such user: it recomputes
    // the password from this username and the shared secret, so both servers must hold the same
    // one.
    EXPECT_TRUE(ice->turn->username.ends_with(":" + me->id));
    EXPECT_EQ(server.output().find(ice->turn->credential), std::string::npos);

    // The exit code, or -1 when the client did not exit normally.
    auto allocate = [&](const std::string& credential) {
        kt_test_support::ChildOptions options;
        // One client sends a single message of 100 bytes. "-y" takes no value, so the last address
        // is the server to contact.
        options.argv = {"turnutils_uclient",
                        "-u",
                        ice->turn->username,
                        "-w",
                        credential,
                        "-p",
                        std::to_string(port),
                        "-n",
                        "1",
                        "-m",
                        "1",
                        "-l",
                        "100",
                        "-e",
                        "127.0.0.1",
                        "-y",
                        "127.0.0.1"};
        options.discard_output = true;
        // A bound for a client that hangs, which is a failure either way.
        auto result = kt_test_support::run_command(std::move(options), std::chrono::seconds(60));
        // A client that could not be run must fail the test explicitly: -1 alone would satisfy the
        // check below that a wrong credential is refused.
        if (!result) {
            ADD_FAILURE() << "turnutils_uclient: " << result.error();
            return -1;
        }
        return result->status.code.value_or(-1);
    };
    EXPECT_EQ(allocate(ice->turn->credential), 0) << "coturn refused the minted credentials";
    // Changing the first character to 'B' if it is 'A', and to 'A' otherwise, always gives a
    // different credential of the same length. Its refusal shows that the earlier success depended
    // on the credential.
    std::string wrong = ice->turn->credential;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    EXPECT_NE(allocate(wrong), 0) << "coturn took a credential it should refuse";
}

} // namespace
