#include "kt_test_support/jackd.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace kt_test_support {

namespace {

constexpr const char* kServerVariable = "JACK_DEFAULT_SERVER";
// A client must never start a server of its own behind the test's back.
constexpr const char* kNoStartVariable = "JACK_NO_START_SERVER";
// jackd needs well under a second on an idle machine; eight builds at once stretch that.
constexpr auto kStartLimit = std::chrono::seconds(20);

} // namespace

JackdServer::JackdServer(JackdOptions options) : options_(options) {
    static std::atomic<int> counter{0};
    name_ = "kt-test-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
    if (!on_path("jackd")) {
        why_ = "jackd is not installed";
        return;
    }
    if (const char* previous = std::getenv(kServerVariable)) {
        previous_server_ = previous;
    }
    setenv(kServerVariable, name_.c_str(), 1);
    setenv(kNoStartVariable, "1", 1);

    ChildOptions child;
    child.argv = {"jackd",
                  "--name",
                  name_,
                  "--timeout",
                  "5000",
                  "-d",
                  "dummy",
                  "-r",
                  std::to_string(options.rate),
                  "-p",
                  std::to_string(options.period)};
    child.pipe_stdin = false;
    child.pipe_stdout = false;
    child.discard_output = true;
    child.grace = std::chrono::seconds(5);
    auto started = ChildProcess::spawn(std::move(child));
    if (!started) {
        why_ = "jackd: " + started.error();
        return;
    }
    server_.emplace(std::move(*started));
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (server_->wait(std::chrono::milliseconds(0))) {
            why_ = "jackd ended while starting";
            server_.reset();
            return;
        }
        const auto probe = command({"jack_lsp"});
        if (probe && probe->status.success()) {
            running_ = true;
            watchdog_ = std::thread([this] { watch(); });
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why_ = "jackd did not answer within 20 s";
    server_.reset();
}

JackdServer::~JackdServer() {
    if (watchdog_.joinable()) {
        {
            std::lock_guard lock(watch_mutex_);
            stopping_ = true;
        }
        watch_cv_.notify_all();
        watchdog_.join();
    }
    server_.reset();
    if (previous_server_) {
        setenv(kServerVariable, previous_server_->c_str(), 1);
    } else {
        unsetenv(kServerVariable);
    }
}

void JackdServer::watch() {
    std::unique_lock lock(watch_mutex_);
    if (watch_cv_.wait_for(lock, options_.hang_limit, [this] { return stopping_; })) {
        return;
    }
    std::fprintf(stderr, "JACK test still running after %lld s: stacks follow\n",
                 static_cast<long long>(options_.hang_limit.count()));
    for (const pid_t pid : {getpid(), server_->pid()}) {
        ChildOptions gdb;
        gdb.argv = {"gdb", "-p", std::to_string(pid), "-batch", "-ex", "thread apply all bt"};
        gdb.merge_stderr = true;
        const auto out = run_command(std::move(gdb), std::chrono::seconds(60));
        const std::string text = out ? out->output : "gdb: " + out.error();
        std::fprintf(stderr, "---- pid %d ----\n%s\n", int(pid), text.c_str());
    }
    std::abort();
}

std::expected<CommandResult, std::string>
JackdServer::command(std::vector<std::string> argv) const {
    ChildOptions options;
    options.argv = std::move(argv);
    options.merge_stderr = true;
    options.env = {std::string(kServerVariable) + "=" + name_,
                   std::string(kNoStartVariable) + "=1"};
    return run_command(std::move(options), std::chrono::seconds(10));
}

} // namespace kt_test_support
