/*
 * Starts helper processes, each in a process group of its own, talks to them over optional pipes
 * and ends the group when the owning object goes. spawn() and fork() fill in the pid, the parent's
 * pipe ends and a pidfd. Reads share one buffer that fill() tops up, while wait() is the one place
 * that reaps a child and records its status. Once that status is set or the pid is -1, no more
 * signals go out, so a reused pid is not hit. Deadlines use the steady clock, which changes of the
 * wall clock don't move.
 */
#include "kt_test_support/child.hpp"

#include "kt_core/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace kt_test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at both ends: a deadline already passed gives 0, so poll() returns at once instead of
// taking a negative value as "wait forever", and a distant one is cut to 1,000,000 ms so that the
// cast to int cannot overflow. Callers that loop simply ask again.
int ms_until(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// Leaves -1 behind, so a second call does nothing and cannot close a number that has been reused
// since.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

ExitStatus decode(const siginfo_t& info) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
    } else {
        // For a child ended by a signal, si_status holds the signal number rather than an exit
        // code, so one of the two fields is set and the other stays empty.
        s.signal = info.si_status;
    }
    return s;
}

// The environment as the child sees it: ours, minus `unset`, plus `set` in order.
std::vector<std::string> child_environment(const ChildOptions& o) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    auto put = [&](const std::string& entry) {
        // An entry without '=' gives npos, and substr then takes the whole entry as the name.
        auto eq = entry.find('=');
        auto name = entry.substr(0, eq);
        if (!vars.contains(name)) {
            order.push_back(name);
        }
        // A later value replaces an earlier one but keeps its place: A=1, B=2, then A=3 comes out
        // as A=3, B=2.
        vars[name] = entry;
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        put(*e);
    }
    for (const auto& name : o.unset_env) {
        // The name stays in `order`; the last loop skips names that have no value left.
        vars.erase(name);
    }
    for (const auto& entry : o.env) {
        put(entry);
    }
    std::vector<std::string> out;
    for (const auto& name : order) {
        if (auto it = vars.find(name); it != vars.end()) {
            out.push_back(it->second);
        }
    }
    return out;
}

// The pointers lead into the strings of `texts`, so that vector must outlive the result and stay
// unchanged. The closing null is how the spawn call finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(ChildOptions options) {
    if (options.argv.empty()) {
        return std::unexpected("no program given");
    }
    // A child that dies while we write to it must fail the write, not kill the test.
    ::signal(SIGPIPE, SIG_IGN);

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    auto cleanup = [&] {
        for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) {
            close_fd(*fd);
        }
    };
    // Close-on-exec keeps these ends out of other children started meanwhile; a stray copy of a
    // write end would hold back end of file. The child's own copies on 0 and 1 come from dup2,
    // which clears the flag.
    if ((options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
        (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0)) {
        // Taken before cleanup(), whose close calls could change errno.
        auto e = kt_core::OsError::last().display();
        cleanup();
        return std::unexpected(fmt::format("pipe: {}", e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipe_stdin) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
        // The child then reads end of file at once instead of sharing the test's own stdin.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // The first match wins: pipe, then file, then /dev/null. With none of them the child keeps the
    // test's stdout.
    if (options.pipe_stdout) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else if (!options.stdout_file.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, options.stdout_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else if (options.discard_output) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    // A descriptor duplicated onto itself loses close-on-exec in the child only.
    for (const int fd : options.keep_fds) {
        posix_spawn_file_actions_adddup2(&actions, fd, fd);
    }
    const bool stdout_redirected = options.pipe_stdout || !options.stdout_file.empty();
    // File actions run in the order they were added, so descriptor 1 must already point at its
    // final target when it is copied to 2. With a piped stdout and discard_output but no merge,
    // just stderr is dropped and the pipe still works.
    if (options.merge_stderr && stdout_redirected) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else if (options.discard_output) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that stopping it also stops whatever it started.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t empty;
    sigemptyset(&empty);
    // Blocked and ignored signals survive an exec. The empty mask and the defaults below keep the
    // child from inheriting the test's settings, such as the SIGPIPE ignored above, and let
    // SIGTERM from stop() take effect.
    posix_spawnattr_setsigmask(&attr, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The group, mask and default signals set above count for nothing unless their flags are given
    // here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    auto argv_texts = options.argv;
    auto env_texts = child_environment(options);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    pid_t pid = -1;
    // Returns the error number instead of setting errno, which is why the message below is built
    // from rc.
    int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends must be closed here too: while the parent held out[1], reading would not
    // reach end of file, and while it held in[0], writing to a dead child would not fail.
    close_fd(in[0]);
    close_fd(out[1]);
    if (rc != 0) {
        cleanup();
        return std::unexpected(
            fmt::format("spawn {}: {}", options.argv[0], kt_core::OsError{rc}.display()));
    }

    ChildProcess child;
    child.pid_ = pid;
    child.in_ = std::exchange(in[1], -1);
    child.out_ = std::exchange(out[0], -1);
    // Without a stdout pipe the stream counts as ended, so reads return at once and do not poll.
    child.eof_ = !options.pipe_stdout;
    child.stdin_piped_ = options.pipe_stdin;
    child.grace_ = options.grace;
    // If the call fails this is -1, and wait() falls back to short sleeps.
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return child;
}

// The child runs `body` and leaves through _exit with its result, so the test's exit handlers and
// static destructors do not run a second time. No pipes are made, so there is no output to read
// back.
std::expected<ChildProcess, std::string> ChildProcess::fork(std::move_only_function<int()> body,
                                                            std::chrono::milliseconds grace) {
    // Buffered output would otherwise be written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::unexpected(fmt::format("fork: {}", kt_core::OsError::last().display()));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::_exit(body());
    }
    // Said on both sides, so that the group exists whichever process runs first.
    ::setpgid(pid, pid);
    ChildProcess child;
    child.pid_ = pid;
    child.eof_ = true;
    child.grace_ = grace;
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return child;
}

// Assignment begins with stop(), so this relies on initial member values that mean "no child, no
// descriptors".
ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
    *this = std::move(other);
}

// Stops the child held so far, which can block for its grace periods, then takes over the other's.
// The source is left without pid or descriptors, so its destructor has nothing to end.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        in_ = std::exchange(other.in_, -1);
        out_ = std::exchange(other.out_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        eof_ = other.eof_;
        stdin_piped_ = other.stdin_piped_;
        buffer_ = std::move(other.buffer_);
        status_ = std::exchange(other.status_, std::nullopt);
        grace_ = other.grace_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    stop();
}

// With a grace of 2 s, a child with piped stdin gets 2 s after its stdin closes, 2 s more after
// SIGTERM, then SIGKILL and a wait of at most 5 s. Without that pipe, closing stdin tells the
// child nothing, so SIGTERM comes at once. The status stays readable through wait() afterwards.
void ChildProcess::stop() {
    close_fd(in_);
    if (pid_ > 0 && !status_) {
        // A polite end first (most of our children stop when stdin closes), then the group.
        if (!stdin_piped_ || !wait(grace_)) {
            signal(SIGTERM);
            if (!wait(grace_)) {
                signal(SIGKILL);
                wait(std::chrono::milliseconds(5000));
            }
        }
    }
    close_fd(out_);
    close_fd(pidfd_);
    pid_ = -1;
}

// Loops because a pipe may accept just part of the text, and blocks while it is full. On false,
// some of the text may already have been delivered.
bool ChildProcess::write(std::string_view text) {
    while (!text.empty()) {
        if (in_ < 0) {
            return false;
        }
        auto n = ::write(in_, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool ChildProcess::write_line(std::string_view line) {
    return write(std::string(line) + "\n");
}

void ChildProcess::close_stdin() {
    close_fd(in_);
}

// Does one poll and at most one read. False can mean a timeout, an interrupted poll or the end of
// the stream; eof_ tells the last from the others.
bool ChildProcess::fill(Clock::time_point deadline) {
    if (eof_) {
        return false;
    }
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, ms_until(deadline));
    if (r <= 0) {
        return false;
    }
    char chunk[8192];
    auto n = ::read(out_, chunk, sizeof chunk);
    // A hang-up also wakes poll() and then reads as 0 bytes. That happens once no process holds
    // the write end, including those the child started.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

// With "ab\ncd" in the buffer this returns "ab" and keeps "cd" for the next call.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            auto line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (!fill(deadline)) {
            // At the end of the stream an unterminated rest counts as a line. After a timeout it
            // stays buffered instead, so a later call can complete it.
            if (eof_ && !buffer_.empty()) {
                return std::exchange(buffer_, std::string{});
            }
            if (eof_ || Clock::now() >= deadline) {
                return std::nullopt;
            }
        }
    }
}

// Returns what arrived by the end of the stream or the deadline, including anything read_line()
// left over; the result alone does not tell which of the two came first.
std::string ChildProcess::read_all(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!eof_ && Clock::now() < deadline) {
        fill(deadline);
    }
    return std::exchange(buffer_, std::string{});
}

// Empty means still running at the timeout, or no child at all. A timeout of 0 checks once without
// waiting. When the child has ended, the rest of its group is killed too, and later calls return
// the stored status.
std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_ || pid_ <= 0) {
        return status_;
    }
    auto deadline = Clock::now() + timeout;
    while (true) {
        // Zeroed because waitid() also returns 0 under WNOHANG when nothing has ended; the si_pid
        // test then sees 0 and not the child.
        siginfo_t info{};
        // Observe the end without reaping, so that the group id stays reserved while the rest
        // of the group is stopped.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            status_ = decode(info);
            return status_;
        }
        int left = ms_until(deadline);
        if (left == 0) {
            return std::nullopt;
        }
        // A pidfd becomes readable when its process ends, so the wait ends promptly; without one,
        // the state is checked at least about every 10 ms.
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
        }
    }
}

// The negative pid addresses the whole group. This member hides the C function of the same name,
// hence the `::signal` in spawn().
void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, sig);
    }
}

bool on_path(std::string_view program) {
    const auto executable = [](const std::string& file) {
        struct stat st {};
        // Folders can carry the execute bit too, so a regular file is asked for as well.
        return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               ::access(file.c_str(), X_OK) == 0;
    };
    if (program.empty()) {
        return false;
    }
    // A name with a slash is taken as a path and PATH is not searched, as exec does.
    if (program.find('/') != std::string_view::npos) {
        return executable(std::string(program));
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        // PATH "/a::/b" tries /a, then the working folder, then /b. For the last entry colon is
        // npos, and substr takes all that is left.
        std::string_view dir = dirs.substr(0, colon);
        // An empty entry is the working folder.
        const std::string candidate =
            fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, program);
        if (executable(candidate)) {
            return true;
        }
        if (colon == std::string_view::npos) {
            return false;
        }
        dirs.remove_prefix(colon + 1);
    }
}

} // namespace kt_test_support
