#pragma once
// A child process for tests: its stdin and stdout on pipes, its lines read with a deadline, and
// the whole process group stopped when the object goes, so that a failed assertion never leaves
// a server or a peer running behind it. On Windows (src/windows/) the process and whatever it
// starts share a job object, which stands in for the group; fork and signals are POSIX's alone.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kt_test_support {

struct ChildOptions {
    // argv[0] is looked up on PATH when it holds no slash.
    std::vector<std::string> argv;
    // "NAME=value" entries set on top of the inherited environment (a later entry wins).
    std::vector<std::string> env;
    // Entries removed from the inherited environment, by name.
    std::vector<std::string> unset_env;
    bool pipe_stdin = true;
    bool pipe_stdout = true;
    // stderr joins stdout (the pipe or stdout_file); otherwise it stays the test's own.
    bool merge_stderr = false;
    // Without pipe_stdout: stdout goes to this file, created or emptied first, for a test that
    // reads a chatty child's log only at the end (a pipe nobody drains would stall the child).
    std::string stdout_file;
    // Output nobody reads goes to /dev/null instead of the test's own: stdout when neither
    // piped nor sent to a file, stderr when not merged.
    bool discard_output = false;
    // How long the destructor waits after closing a piped stdin, and after SIGTERM before
    // SIGKILL.
    std::chrono::milliseconds grace{1000};
    // Descriptors of ours, close-on-exec as all should be, that this child alone keeps open
    // (a lock the child must hold for as long as it lives).
    std::vector<int> keep_fds;
};

// How a child ended: exactly one of the two is set.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool success() const { return code == 0; }
};

class ChildProcess {
public:
    static std::expected<ChildProcess, std::string> spawn(ChildOptions options);
#ifndef _WIN32
    // Runs `body` in a forked copy of the test process, in a process group of its own, for a
    // test that needs a second process of its own code. The child leaves with what `body`
    // returns, unless it ends itself first. Nothing is piped: the body keeps every descriptor
    // the test opened, and uses what it needs. Stopping it on drop works as for spawn(), with
    // `grace` before SIGKILL.
    static std::expected<ChildProcess, std::string>
    fork(std::move_only_function<int()> body,
         std::chrono::milliseconds grace = std::chrono::milliseconds(1000));
#endif

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const {
        return pid_;
    }
#ifndef _WIN32
    // For a caller that polls the child's output together with its own descriptors; read what
    // poll reports through read_line(0ms).
    int stdout_fd() const {
        return out_;
    }
#endif
    // The child closed its stdout (what it wrote before may still be buffered).
    bool stdout_closed() const {
        return eof_;
    }

    // Writes all of `text`; false once the child's stdin is closed or gone.
    bool write(std::string_view text);
    bool write_line(std::string_view line);
    void close_stdin();

    // The next complete line of stdout without its newline, or none when the deadline passes or
    // the child closed its stdout first (a last line without newline is still returned).
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Reads lines until one satisfies `match`; every line read, the match included, is appended
    // to `seen` when given. None on deadline or end of output.
    template <typename Pred>
    std::optional<std::string> read_until(Pred match, std::chrono::milliseconds timeout,
                                          std::vector<std::string>* seen = nullptr);
    // Everything the child writes until it closes stdout or the deadline passes.
    std::string read_all(std::chrono::milliseconds timeout);

    // Waits for the child to end; none when it is still running at the deadline.
    std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
#ifdef _WIN32
    // Ends the child and everything it started, as SIGKILL to its group would.
    void kill();
#else
    // Sends `sig` to the child's process group.
    void signal(int sig);
#endif

private:
    ChildProcess() = default;
    bool fill(std::chrono::steady_clock::time_point deadline);
    void stop();

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool eof_ = false;
    bool stdin_piped_ = false;
    std::string buffer_;
    std::optional<ExitStatus> status_;
    std::chrono::milliseconds grace_{1000};
    int pidfd_ = -1;
#ifdef _WIN32
    struct Windows;
    std::unique_ptr<Windows> win_;
#endif
};

template <typename Pred>
std::optional<std::string> ChildProcess::read_until(Pred match, std::chrono::milliseconds timeout,
                                                    std::vector<std::string>* seen) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
        if (!line) {
            return std::nullopt;
        }
        if (seen != nullptr) {
            seen->push_back(*line);
        }
        if (match(*line)) {
            return line;
        }
    }
}

// Runs a command to its end and returns its exit status with stdout and stderr joined; an
// error text when it could not be started or outlived `timeout` (it is then killed).
struct CommandResult {
    ExitStatus status;
    std::string output;
};
std::expected<CommandResult, std::string> run_command(std::vector<std::string> argv,
                                                      std::chrono::milliseconds timeout);
// The same with the caller's options (environment, stderr kept apart or discarded): stdin is
// /dev/null and stdout is always what is returned.
std::expected<CommandResult, std::string> run_command(ChildOptions options,
                                                      std::chrono::milliseconds timeout);

// Whether PATH holds an executable of that name, as a shell's `command -v` finds programs;
// asked without starting a shell.
bool on_path(std::string_view program);

} // namespace kt_test_support
