/*
 * Runs a private PulseAudio daemon with one null sink, its configuration, socket and log all in a
 * fresh temporary directory. The constructor writes the configuration, spawns the daemon and waits
 * until its socket accepts connections; failures are left in error_ instead of being thrown.
 * Clients reach the server through environment variables, set either in this process or in a child
 * such as the parec recorder. Destruction stops the daemon and then removes the directory.
 */
#include "kt_test_support/pulse.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kt_test_support {

namespace {

bool accepts_connections(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the array holds leaves the zeroed last byte in place, so the path
    // stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

} // namespace

PulseServer::PulseServer(PulseOptions options) : options_(std::move(options)) {
    char pattern[] = "/tmp/kt-pulse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    // Set only once the directory exists: a non-empty dir_ is what tells the destructor that there
    // is something to remove.
    dir_ = pattern;
    {
        // The inner scope closes the file, and so flushes it, before the daemon starts and reads
        // it.
        std::ofstream config(dir_ + "/default.pa");
        config << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir_
               << "/native\n"
               << "load-module module-null-sink sink_name=" << options_.sink_name
               << " rate=" << options_.rate << " channels=2 format=float32le"
               << " sink_properties=device.description=" << options_.description << "\n"
               << "set-default-sink " << options_.sink_name << "\n";
    }
    ChildOptions child;
    child.argv = {"pulseaudio",
                  "-n",
                  "-F",
                  dir_ + "/default.pa",
                  "--daemonize=no",
                  "--exit-idle-time=-1",
                  "--use-pid-file=no",
                  "--disable-shm=yes",
                  "--log-target=stderr",
                  "--log-level=error"};
    // Its own home and runtime directory: no cookie, state or socket of anyone else's.
    child.env = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_};
    child.unset_env = {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
    // With its output in a file and not a pipe, nobody has to drain the daemon's log while the
    // tests run.
    child.pipe_stdin = false;
    child.pipe_stdout = false;
    child.stdout_file = dir_ + "/daemon.log";
    child.merge_stderr = true;
    child.grace = std::chrono::milliseconds(2000);
    auto started = ChildProcess::spawn(std::move(child));
    if (!started) {
        error_ = "pulseaudio: " + started.error();
        return;
    }
    daemon_.emplace(std::move(*started));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // A successful connect is the sign of readiness, as a socket file can exist before anyone
    // listens on it. Each probe closes its connection at once.
    while (!accepts_connections(dir_ + "/native")) {
        if (std::chrono::steady_clock::now() > deadline) {
            error_ = "pulseaudio did not listen within 15 s";
            daemon_.reset();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PulseServer::~PulseServer() {
    // libpulse creates its runtime directory when it is missing: a later client call in this
    // process must not bring the removed one back.
    const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
    // The variables are cleared only while they still name this directory, so a server that called
    // use_in_this_process later keeps its settings.
    if (!dir_.empty() && runtime != nullptr && dir_ == runtime) {
        unsetenv("PULSE_RUNTIME_PATH");
        unsetenv("PULSE_SERVER");
    }
    // The daemon has to end before its directory goes, or it could still be writing files there
    // during the removal.
    daemon_.reset();
    if (!dir_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

void PulseServer::use_in_this_process() const {
    setenv("PULSE_SERVER", server().c_str(), 1);
    // libpulse would otherwise look for a cookie and a per-user runtime directory of the caller's.
    setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
}

std::vector<std::string> PulseServer::child_env() const {
    return {"PULSE_SERVER=" + server(), "PULSE_RUNTIME_PATH=" + dir_, "HOME=" + dir_};
}

std::expected<ChildProcess, std::string>
PulseServer::record_monitor(const std::string& file, unsigned rate, unsigned latency_ms) const {
    ChildOptions options;
    options.argv = {"parec",
                    "--device=" + monitor(),
                    "--format=float32le",
                    "--rate=" + std::to_string(rate),
                    "--channels=2",
                    "--raw",
                    "--latency-msec=" + std::to_string(latency_ms)};
    options.env = child_env();
    options.pipe_stdin = false;
    options.pipe_stdout = false;
    options.stdout_file = file;
    auto parec = ChildProcess::spawn(options);
    if (!parec) {
        return parec;
    }
    // 1000 rounds of 10 ms make up the 10 s named in the error below.
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        if (std::filesystem::file_size(file, ec) > 0) {
            return parec;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::unexpected("parec recorded nothing from " + monitor() + " in 10 s");
}

bool PulseServer::make_realtime() const {
    if (!daemon_) {
        return false;
    }
    std::error_code ec;
    bool all = true;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(daemon_->pid()) / "task";
    // On Linux the scheduling policy belongs to a single thread, so each entry of the task
    // directory, named by its thread id, is set on its own.
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        sched_param param{};
        param.sched_priority = 5; // what the daemon asks for its device threads
        // The call stands to the left of &&, so the remaining threads are still tried after one
        // has failed.
        all = sched_setscheduler(std::stoi(task.path().filename().string()), SCHED_FIFO, &param) ==
                  0 &&
              all;
    }
    // A task directory that cannot be listed sets ec, which makes the result false even though no
    // thread failed.
    return all && !ec;
}

void PulseServer::kill() {
    // SIGKILL goes out before the reset, so the daemon gets no chance to shut down in order. The
    // directory stays until destruction, and a second call finds no daemon and does nothing.
    if (daemon_) {
        ::kill(daemon_->pid(), SIGKILL);
        daemon_.reset();
    }
}

} // namespace kt_test_support
