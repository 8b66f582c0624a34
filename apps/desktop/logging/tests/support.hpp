#pragma once

#include "kt_core/log.hpp"
#include "kt_test_support/child.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrune_lib::logging::test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "kt-logging-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) {
            std::abort();
        }
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline size_t count_lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

inline std::chrono::system_clock::time_point at(std::chrono::sys_days day,
                                                std::chrono::nanoseconds since_midnight = {}) {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(day + since_midnight);
}

inline fs::file_time_type file_time(std::chrono::system_clock::time_point time) {
    return std::chrono::file_clock::from_sys(time);
}

// Puts back the sink that was installed before the test installed the log's.
class SinkRestore {
public:
    SinkRestore() : previous_(kt_core::log::current_sink()) {}
    ~SinkRestore() { kt_core::log::set_sink(previous_); }

private:
    std::shared_ptr<kt_core::log::Sink> previous_;
};

// The status in waitpid's form, which the tests read with WIFEXITED and WTERMSIG.
inline int wait_status(const kt_test_support::ExitStatus& status) {
    return status.code ? (*status.code & 0xff) << 8 : status.signal.value_or(0) & 0x7f;
}

struct ChildLog {
    int status = 0;
    std::string text;
};

// Runs `body` in a child process whose log file is a pipe the test holds shut: the writer thread
// fills it and then stalls, so lines are still queued when the child ends. `body` writes one
// byte to the descriptor it is given just before it ends the process. The test then gives the
// child a moment to die with lines still queued (a child that waits for its writer is still
// alive after it), and only then reads what the child wrote.
inline ChildLog run_with_stalled_log(const fs::path& log_path,
                                     const std::function<void(int)>& body) {
    using namespace std::chrono_literals;
    int notify[2];
    if (::pipe(notify) != 0 || ::mkfifo(log_path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "pipe or fifo";
        return {};
    }
    // Opened before the child exists, so the child's writer never waits for a reader.
    const int log_fd = ::open(log_path.c_str(), O_RDONLY | O_NONBLOCK);
    auto child = kt_test_support::ChildProcess::fork([&] {
        ::close(notify[0]);
        ::close(log_fd);
        body(notify[1]);
        return 99;
    });
    ::close(notify[1]);
    if (!child) {
        ADD_FAILURE() << child.error();
        ::close(notify[0]);
        ::close(log_fd);
        return {};
    }
    char byte = 0;
    [[maybe_unused]] const ssize_t got = ::read(notify[0], &byte, 1);
    ::close(notify[0]);
    std::optional<kt_test_support::ExitStatus> ended = child->wait(500ms);
    ::fcntl(log_fd, F_SETFL, ::fcntl(log_fd, F_GETFL) & ~O_NONBLOCK);
    ChildLog result;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(log_fd, buffer, sizeof buffer)) > 0) {
        result.text.append(buffer, static_cast<size_t>(n));
    }
    ::close(log_fd);
    if (!ended) {
        // Still alive: it waits for its writer, which the read above has let go on.
        ended = child->wait(std::chrono::minutes(1));
    }
    result.status = ended ? wait_status(*ended) : -1;
    return result;
}

inline void notify_parent(int fd) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t sent = ::write(fd, &byte, 1);
}

} // namespace kestrune_lib::logging::test
