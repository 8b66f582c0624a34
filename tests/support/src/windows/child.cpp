// Children on Windows: CreateProcessW with the standard handles on anonymous pipes, in a job
// object that ends whatever the child started along with it. An anonymous pipe cannot be waited
// on with a deadline, so a thread of the child's own reads stdout into a buffer that read_line
// waits on.

#include "kt_test_support/child.hpp"

#include "kt_core/os_error.hpp"

#include <algorithm>
#include <condition_variable>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <windows.h>

namespace kt_test_support {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// One argument as the C runtime's parser splits the command line back: quoted when it holds a
// space, a tab or a quote or is empty; backslashes doubled only before a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) {
        line += L' ';
    }
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The environment block the child gets: ours, minus `unset`, plus `set` in order. Windows
// compares names without regard to case.
std::wstring environment_block(const ChildOptions& o) {
    auto upper = [](std::wstring name) {
        std::transform(name.begin(), name.end(), name.begin(), ::towupper);
        return name;
    };
    std::map<std::wstring, std::wstring> vars;
    auto put = [&](const std::wstring& entry) {
        // Entries such as "=C:=C:\dir" hold the name's own '=' first.
        const auto eq = entry.find(L'=', 1);
        vars[upper(entry.substr(0, eq))] = entry;
    };
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
        put(e);
    }
    FreeEnvironmentStringsW(block);
    for (const auto& name : o.unset_env) {
        vars.erase(upper(widen(name)));
    }
    for (const auto& entry : o.env) {
        put(widen(entry));
    }
    std::wstring out;
    for (const auto& [name, entry] : vars) {
        out += entry;
        out += L'\0';
    }
    out += L'\0';
    return out;
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        reset(std::exchange(other.h_, nullptr));
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr) {
            CloseHandle(h_);
        }
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

// A handle the child inherits, for a file opened by name ("NUL" discards).
Handle inheritable_file(const std::string& name, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return Handle(CreateFileW(widen(name).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A pipe whose `child_end` (0: read, 1: write) alone is inherited.
bool make_pipe(Handle& read, Handle& write, int child_end) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) {
        return false;
    }
    read.reset(r);
    write.reset(w);
    SetHandleInformation(child_end == 0 ? w : r, HANDLE_FLAG_INHERIT, 0);
    return true;
}

} // namespace

struct ChildProcess::Windows {
    Handle process;
    Handle job;
    Handle in;
    // What the reader thread has read; `eof` once the pipe has no writer left.
    struct Output {
        std::mutex mutex;
        std::condition_variable changed;
        std::string bytes;
        bool eof = false;
    };
    std::shared_ptr<Output> output = std::make_shared<Output>();
    std::thread reader;

    ~Windows() {
        if (reader.joinable()) {
            reader.join();
        }
    }
};

std::expected<ChildProcess, std::string> ChildProcess::spawn(ChildOptions options) {
    if (options.argv.empty()) {
        return std::unexpected("no program given");
    }
    if (!options.keep_fds.empty()) {
        return std::unexpected("keep_fds: descriptors are handed on by POSIX children only");
    }
    Handle in_read, in_write, out_read, out_write, err;
    if ((options.pipe_stdin && !make_pipe(in_read, in_write, 0)) ||
        (options.pipe_stdout && !make_pipe(out_read, out_write, 1))) {
        return std::unexpected(
            fmt::format("pipe: {}", kt_core::windows_error_display(GetLastError())));
    }
    if (!options.pipe_stdin) {
        in_read = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
    }
    if (!options.pipe_stdout && !options.stdout_file.empty()) {
        out_write = inheritable_file(options.stdout_file, GENERIC_WRITE, CREATE_ALWAYS);
        if (!out_write) {
            return std::unexpected(fmt::format("{}: {}", options.stdout_file,
                                               kt_core::windows_error_display(GetLastError())));
        }
    } else if (!options.pipe_stdout && options.discard_output) {
        out_write = inheritable_file("NUL", GENERIC_WRITE, OPEN_EXISTING);
    }
    const bool stdout_redirected = options.pipe_stdout || !options.stdout_file.empty();
    HANDLE err_handle = GetStdHandle(STD_ERROR_HANDLE);
    if (options.merge_stderr && stdout_redirected) {
        err_handle = out_write.get();
    } else if (options.discard_output) {
        err = inheritable_file("NUL", GENERIC_WRITE, OPEN_EXISTING);
        err_handle = err.get();
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read.get();
    startup.hStdOutput = out_write ? out_write.get() : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = err_handle;

    std::wstring command_line;
    for (const auto& arg : options.argv) {
        append_argument(command_line, widen(arg));
    }
    std::wstring environment = environment_block(options);
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        return std::unexpected(
            fmt::format("job object: {}", kt_core::windows_error_display(GetLastError())));
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

    PROCESS_INFORMATION info{};
    // Suspended until it is in the job, so that nothing it starts escapes the job.
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                        environment.data(), nullptr, &startup, &info)) {
        return std::unexpected(fmt::format("spawn {}: {}", options.argv[0],
                                           kt_core::windows_error_display(GetLastError())));
    }
    Handle thread(info.hThread);
    Handle process(info.hProcess);
    AssignProcessToJobObject(job.get(), process.get());
    ResumeThread(thread.get());

    ChildProcess child;
    child.win_ = std::make_unique<Windows>();
    child.win_->process = std::move(process);
    child.win_->job = std::move(job);
    child.win_->in = std::move(in_write);
    child.pid_ = static_cast<pid_t>(info.dwProcessId);
    child.eof_ = !options.pipe_stdout;
    child.stdin_piped_ = options.pipe_stdin;
    child.grace_ = options.grace;
    if (options.pipe_stdout) {
        // Our copy of the write end goes now, so that the pipe ends when the child's does.
        out_write.reset();
        child.win_->reader = std::thread(
            [output = child.win_->output, pipe = std::make_shared<Handle>(std::move(out_read))] {
                char chunk[8192];
                DWORD n = 0;
                while (ReadFile(pipe->get(), chunk, sizeof chunk, &n, nullptr) && n > 0) {
                    std::lock_guard lock(output->mutex);
                    output->bytes.append(chunk, n);
                    output->changed.notify_all();
                }
                std::lock_guard lock(output->mutex);
                output->eof = true;
                output->changed.notify_all();
            });
    }
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
    *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        stop();
        win_ = std::move(other.win_);
        pid_ = std::exchange(other.pid_, -1);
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

void ChildProcess::stop() {
    if (!win_) {
        return;
    }
    win_->in.reset();
    if (!status_) {
        // A polite end first (most of our children stop when stdin closes), then the job.
        if (!stdin_piped_ || !wait(grace_)) {
            kill();
            wait(std::chrono::milliseconds(5000));
        }
    }
    // Ends anything the child left behind holding the pipe, so that the reader sees its end.
    win_->job.reset();
    win_.reset();
    pid_ = -1;
}

bool ChildProcess::write(std::string_view text) {
    while (!text.empty()) {
        if (!win_ || !win_->in) {
            return false;
        }
        DWORD n = 0;
        if (!WriteFile(win_->in.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) ||
            n == 0) {
            return false;
        }
        text.remove_prefix(n);
    }
    return true;
}

bool ChildProcess::write_line(std::string_view line) {
    return write(std::string(line) + "\n");
}

void ChildProcess::close_stdin() {
    if (win_) {
        win_->in.reset();
    }
}

bool ChildProcess::fill(Clock::time_point deadline) {
    if (eof_ || !win_) {
        return false;
    }
    auto& output = *win_->output;
    std::unique_lock lock(output.mutex);
    output.changed.wait_until(lock, deadline, [&] { return !output.bytes.empty() || output.eof; });
    if (output.bytes.empty()) {
        eof_ = output.eof;
        return false;
    }
    buffer_ += std::exchange(output.bytes, std::string{});
    return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            auto line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            // Windows programs end their lines with CR LF.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        if (!fill(deadline)) {
            if (eof_ && !buffer_.empty()) {
                return std::exchange(buffer_, std::string{});
            }
            if (eof_ || Clock::now() >= deadline) {
                return std::nullopt;
            }
        }
    }
}

std::string ChildProcess::read_all(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!eof_ && Clock::now() < deadline) {
        fill(deadline);
    }
    return std::exchange(buffer_, std::string{});
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_ || !win_) {
        return status_;
    }
    const auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
    if (WaitForSingleObject(win_->process.get(), static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(win_->process.get(), &code);
    // What it started goes with it, as its group does on Linux.
    TerminateJobObject(win_->job.get(), 1);
    status_ = ExitStatus{static_cast<int>(code), std::nullopt};
    return status_;
}

void ChildProcess::kill() {
    if (win_ && !status_) {
        TerminateJobObject(win_->job.get(), 1);
    }
}

bool on_path(std::string_view program) {
    if (program.empty()) {
        return false;
    }
    wchar_t found[MAX_PATH];
    // SearchPath looks in the program's folder and the working folder before PATH, as
    // CreateProcess does.
    const DWORD n = SearchPathW(nullptr, widen(program).c_str(), L".exe", MAX_PATH, found, nullptr);
    if (n == 0 || n >= MAX_PATH) {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(found);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

} // namespace kt_test_support
