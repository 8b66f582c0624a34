#pragma once
// A child process with its stdin and stdout on pipes, read line by line with a deadline.

#include <chrono>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> args;
            for (auto& a : argv) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Child() {
        if (to_ >= 0) {
            close(to_);
        }
        if (from_ >= 0) {
            close(from_);
        }
        if (pid_ > 0) {
            // Give it a moment to finish on its own after stdin closes, then stop it.
            for (int i = 0; i < 50; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    return;
                }
                usleep(20000);
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    int out_fd() const { return from_; }

    void write_line(const std::string& line) {
        std::string l = line + "\n";
        size_t done = 0;
        while (done < l.size()) {
            auto n = ::write(to_, l.data() + done, l.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // A complete line already buffered, without waiting.
    std::optional<std::string> take_line() {
        auto nl = buf_.find('\n');
        if (nl == std::string::npos) {
            return std::nullopt;
        }
        auto line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return line;
    }

    // Reads what is available now (call when poll says the fd is readable).
    bool pump() {
        char tmp[4096];
        auto n = ::read(from_, tmp, sizeof tmp);
        if (n <= 0) {
            return false;
        }
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (auto l = take_line()) {
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0 || !pump()) {
                return std::nullopt;
            }
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buf_;
};

// The text blocks the Python peers exchange with us: lines, then a line ".".
[[maybe_unused]] static std::optional<std::string> read_block(Child& c,
                                                              std::chrono::milliseconds timeout) {
    std::string out;
    while (true) {
        auto line = c.read_line(timeout);
        if (!line) {
            return std::nullopt;
        }
        if (*line == ".") {
            return out;
        }
        out += *line + "\r\n";
    }
}

[[maybe_unused]] static void write_block(Child& c, const std::string& text) {
    std::string line;
    for (char ch : text) {
        if (ch == '\n') {
            c.write_line(line);
            line.clear();
        } else if (ch != '\r') {
            line += ch;
        }
    }
    c.write_line(".");
}
