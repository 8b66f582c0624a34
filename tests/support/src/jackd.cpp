#include "kt_test_support/jackd.hpp"

#include "kt_core/os_error.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kt_test_support {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kServerVariable = "JACK_DEFAULT_SERVER";
// A client must never start a server of its own behind the test's back.
constexpr const char* kNoStartVariable = "JACK_NO_START_SERVER";
// Where jackd keeps its socket and semaphores, and libjack its table of servers.
constexpr const char* kJackFolder = "/dev/shm";
// Six of libjack's eight server places, leaving two for a developer's own JACK; more test
// servers than that at once wait for a name.
constexpr int kNames = 6;
// A name is held only while a test runs; this bounds a wait behind servers that never end.
constexpr auto kNameWait = std::chrono::seconds(90);
// jackd needs well under a second on an idle machine; eight builds at once stretch that.
constexpr auto kStartLimit = std::chrono::seconds(20);
// Leaving libjack's table on SIGTERM takes jackd milliseconds; only a hang outlasts this.
constexpr auto kStopGrace = std::chrono::seconds(30);

std::string read_tail(const std::string& path, size_t limit) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > limit ? all.substr(all.size() - limit) : all;
}

} // namespace

void remove_jack_server_files(const std::string& folder, const std::string& server_name) {
    // jackd names its socket "jack_<server>_<uid>_<n>" and its semaphores
    // "jack_sem.<uid>_<server>_<what>"; matching the name between its separators keeps
    // "kt-test-1" from taking "kt-test-10"'s files.
    const std::string socket_prefix = "jack_" + server_name + "_";
    const std::string in_semaphore = "_" + server_name + "_";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string file = entry.path().filename().string();
        const bool semaphore =
            file.starts_with("jack_sem.") && file.find(in_semaphore) != std::string::npos;
        if (file.starts_with(socket_prefix) || semaphore) {
            std::filesystem::remove(entry.path(), error);
        }
    }
}

JackdServer::JackdServer(JackdOptions options) : options_(options) {
    const char* ci = std::getenv("CI");
    ci_ = ci != nullptr && std::string_view(ci) == "true";
    installed_ = on_path("jackd");
    if (!installed_) {
        why_ = "jackd is not installed";
        return;
    }
    if (!claim_name()) {
        return;
    }
    if (const char* previous = std::getenv(kServerVariable)) {
        previous_server_ = previous;
    }
    setenv(kServerVariable, name_.c_str(), 1);
    setenv(kNoStartVariable, "1", 1);
    start();
}

bool JackdServer::claim_name() {
    const auto deadline = Clock::now() + kNameWait;
    while (true) {
        for (int slot = 0; slot < kNames; ++slot) {
            const std::string lock_path =
                fmt::format("/tmp/kt-test-jackd.{}.{}.lock", geteuid(), slot);
            const int fd =
                ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                why_ = fmt::format("{}: {}", lock_path, kt_core::OsError::last().display());
                return false;
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                name_lock_ = fd;
                name_ = fmt::format("kt-test-{}", slot);
                log_path_ = fmt::format("/tmp/kt-test-jackd.{}.{}.log", geteuid(), slot);
                return true;
            }
            ::close(fd);
        }
        if (Clock::now() >= deadline) {
            why_ = fmt::format("all {} JACK test server names stayed in use for {} s", kNames,
                               kNameWait.count());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void JackdServer::start() {
    // Whatever a killed server of this name left; the name is ours, so none of it is in use.
    remove_jack_server_files(kJackFolder, name_);
    // Realtime scheduling keeps the dummy driver's cycles on time on a busy machine, but jackd
    // at times fails to start its realtime thread there ("Cannot start thread") and ends; a
    // server without it still carries every test's MIDI.
    if (start_once(true) || server_timed_out_) {
        return;
    }
    std::fprintf(stderr, "%s\nstarting it again without realtime scheduling\n", why_.c_str());
    start_once(false);
}

bool JackdServer::start_once(bool realtime) {
    ChildOptions child;
    // setpriv makes jackd stop with the thread that made it, however the test process ends.
    if (on_path("setpriv")) {
        child.argv = {"setpriv", "--pdeathsig", "TERM"};
    }
    child.argv.insert(child.argv.end(), {"jackd", "--name", name_, "--timeout", "5000"});
    if (!realtime) {
        child.argv.push_back("--no-realtime");
    }
    child.argv.insert(child.argv.end(), {"-d", "dummy", "-r", std::to_string(options_.rate), "-p",
                                         std::to_string(options_.period)});
    child.pipe_stdin = false;
    child.pipe_stdout = false;
    child.merge_stderr = true;
    // Read back only when it fails to start; a pipe nobody drains would stall it.
    child.stdout_file = log_path_;
    child.grace = std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace);
    child.keep_fds = {name_lock_};
    auto started = ChildProcess::spawn(std::move(child));
    if (!started) {
        why_ = "jackd: " + started.error();
        return false;
    }
    server_.emplace(std::move(*started));
    const auto deadline = Clock::now() + kStartLimit;
    while (Clock::now() < deadline) {
        if (auto ended = server_->wait(std::chrono::milliseconds(0))) {
            why_ = fmt::format("jackd{} ended while starting (exit {}{}); it said: {}",
                               realtime ? "" : " --no-realtime", ended->code ? "code " : "signal ",
                               ended->code ? *ended->code : ended->signal.value_or(0),
                               read_tail(log_path_, 600));
            stop_server();
            return false;
        }
        const auto probe = command({"jack_lsp"});
        if (probe && probe->status.success()) {
            running_ = true;
            watchdog_ = std::thread([this] { watch(); });
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why_ = fmt::format("jackd did not answer within {} s; it said: {}", kStartLimit.count(),
                       read_tail(log_path_, 600));
    // Stopped, but kept as tried: a server that hangs is not retried.
    stop_server();
    server_timed_out_ = true;
    return false;
}

void JackdServer::stop_server() {
    // SIGTERM first, with time to leave libjack's table; SIGKILL only past that.
    server_.reset();
    remove_jack_server_files(kJackFolder, name_);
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
    if (server_) {
        stop_server();
    }
    if (name_lock_ >= 0) {
        ::close(name_lock_);
    }
    if (name_.empty()) {
        return;
    }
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

std::string JackdServer::log_tail(std::size_t limit) const {
    return log_path_.empty() ? std::string() : read_tail(log_path_, limit);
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
