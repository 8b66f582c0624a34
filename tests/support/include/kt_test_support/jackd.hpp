#pragma once
// A private JACK server for one test process: `jackd -d dummy` under a server name of its own, so
// that tests running side by side (and a developer's own JACK) never meet. Clients of the test
// process find it through JACK_DEFAULT_SERVER, which the constructor sets; JACK tools run through
// command() find it the same way. The destructor stops the server.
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

    // Runs a JACK tool (jack_lsp, jack_connect …) against this server.
    std::expected<CommandResult, std::string> command(std::vector<std::string> argv) const;

private:
    JackdOptions options_;
    std::optional<ChildProcess> server_;
    std::string name_;
    std::string why_;
    std::optional<std::string> previous_server_;
    bool running_ = false;

    void watch();
    std::mutex watch_mutex_;
    std::condition_variable watch_cv_;
    bool stopping_ = false;
    std::thread watchdog_;
};

} // namespace kt_test_support
