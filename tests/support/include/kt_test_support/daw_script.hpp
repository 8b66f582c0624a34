#pragma once
// A DAW-side script for the DAW bridge's tests: a raw TCP client on loopback that writes what a
// script writes, byte for byte, and reads back what the bridge wrote, as bytes or one line at a
// time. Header-only; it reports a failed connect or send to the running gtest test.

#include <arpa/inet.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace kt_test_support {

class DawScript {
public:
    explicit DawScript(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~DawScript() { close(); }
    DawScript(const DawScript&) = delete;
    DawScript& operator=(const DawScript&) = delete;

    // The script goes away, as when the DAW quits.
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    void send_bytes(std::string_view bytes) {
        EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // One newline-framed message.
    void line(std::string_view text) { send_bytes(std::string(text) + "\n"); }

    // All that arrived within `limit`; stops early once `want` bytes are in (what came with
    // them too is returned, so that a stray extra write shows) or at the end of the stream (then
    // closed() is true).
    std::string receive(std::chrono::milliseconds limit, std::size_t want = SIZE_MAX) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (buffer_.size() < want && fill(end)) {
        }
        return std::exchange(buffer_, {});
    }

    // The next line the bridge wrote, without its newline; empty when none came within
    // `patience`, which only bounds a hang.
    std::string next_line(std::chrono::milliseconds patience = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + patience;
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            if (!fill(end)) {
                return {};
            }
        }
    }

    // Whether the bridge ended the connection (seen by a read).
    bool closed() const { return closed_; }

private:
    // Appends what the next read gives; false when nothing came before `end` or the stream
    // ended.
    bool fill(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[4096];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string buffer_;
    bool closed_ = false;
};

} // namespace kt_test_support
