#pragma once
// A private JACK server for one test process: `jackd -d dummy` under a server name of its own, so
// that tests running side by side (and a developer's own JACK) never meet. Clients of the test
// process find it through JACK_DEFAULT_SERVER, which the constructor sets; JACK tools run through
// command() find it the same way. The destructor stops the server.
//
// libjack keeps one machine-wide table of servers with eight places, and a server that is
// killed outright never gives its place back; only a later server of the same name takes it
// over. So the names come from a small fixed set, each held through a lock file that jackd
// itself keeps open: a name is free again only once its last server is gone, and the next
// server under it reclaims whatever a killed one left. jackd is asked to stop (SIGTERM) and
// given time to leave the table before it is killed, and it stops when the thread that made it
// ends, so that a test process that dies does not leave a server running behind it.
//
// A test that holds the server longer than `hang_limit` is taken as hung inside the JACK library
// (its calls have no time limit of their own): the stacks of the test process and of jackd are
// printed, then the test aborts, so that a hang shows where it sits instead of a bare timeout.

#include "kt_test_support/child.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kt_test_support {

struct JackdOptions {
    unsigned rate = 48000;
    unsigned period = 256;
    std::chrono::seconds hang_limit{60};
};

class JackdServer {
public:
    explicit JackdServer(JackdOptions options = {});
    ~JackdServer();
    JackdServer(const JackdServer&) = delete;
    JackdServer& operator=(const JackdServer&) = delete;

    // False when jackd is missing or did not come up; why() says which.
    bool running() const { return running_; }
    const std::string& why() const { return why_; }
    const std::string& name() const { return name_; }
    const JackdOptions& options() const { return options_; }
    // jackd's process, for a test that ends it the hard way; -1 when not running.
    pid_t pid() const { return server_ ? server_->pid() : -1; }

    // Whether a server that did not come up fails the test rather than skipping it: where jackd
    // is installed and the run is CI's (CI=true), a skip would pass unseen.
    bool required() const { return installed_ && ci_; }

    // The end of what jackd has printed so far (clients it dropped, xruns), for a failure's
    // message.
    std::string log_tail(std::size_t limit = 2000) const;

    // Runs a JACK tool (jack_lsp, jack_connect …) against this server.
    std::expected<CommandResult, std::string> command(std::vector<std::string> argv) const;

private:
    JackdOptions options_;
    std::optional<ChildProcess> server_;
    std::string name_;
    std::string why_;
    std::optional<std::string> previous_server_;
    bool running_ = false;
    bool installed_ = false;
    bool ci_ = false;
    bool server_timed_out_ = false;
    int name_lock_ = -1;
    std::string log_path_;

    bool claim_name();
    void start();
    bool start_once(bool realtime);
    void stop_server();
    void watch();
    std::mutex watch_mutex_;
    std::condition_variable watch_cv_;
    bool stopping_ = false;
    std::thread watchdog_;
};

// Removes what a JACK server of that name keeps in `folder` (its socket and semaphores), for a
// server that ended without cleaning up; names of other servers are left alone.
void remove_jack_server_files(const std::string& folder, const std::string& server_name);

} // namespace kt_test_support

// For a GoogleTest test or SetUp: goes on when `server` runs, skips when it does not, and fails
// instead when required() says a skip would hide the fault.
#define KT_REQUIRE_JACKD(server)                                                                   \
    do {                                                                                           \
        if (!(server).running()) {                                                                 \
            if ((server).required()) {                                                             \
                GTEST_FAIL() << "jackd is installed but the test's server did not come up: "       \
                             << (server).why();                                                    \
            }                                                                                      \
            GTEST_SKIP() << "no JACK server for this test: " << (server).why();                    \
        }                                                                                          \
    } while (false)
