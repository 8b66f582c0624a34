#pragma once
// A private JACK server for one test process: `jackd -d dummy` under a server name of its own, so
// that tests running side by side (and a developer's own JACK) never meet. Clients of the test
// process find it through JACK_DEFAULT_SERVER, which the constructor sets; JACK tools run through
// command() find it the same way. The destructor stops the server.

#include "kt_test_support/child.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kt_test_support {

struct JackdOptions {
    unsigned rate = 48000;
    unsigned period = 256;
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
};

} // namespace kt_test_support
