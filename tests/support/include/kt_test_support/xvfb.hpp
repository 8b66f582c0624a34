#pragma once
// A private Xvfb for one test process (shared by every library whose tests need X11): the server
// picks a free display number itself and prints it on its stdout (-displayfd 1), and the destructor
// stops it.

#include "kt_test_support/child.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace kt_test_support {

class XvfbServer {
public:
    XvfbServer(int width, int height) {
        kt_test_support::ChildOptions options;
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        options.argv = {"Xvfb", "-displayfd", "1",   "-screen", "0",
                        screen, "-nolisten",  "tcp", "-noreset"};
        options.pipe_stdin = false;
        options.discard_output = true;
        // It ends on SIGTERM; the wait for it is only a bound.
        options.grace = std::chrono::seconds(10);
        auto started = kt_test_support::ChildProcess::spawn(std::move(options));
        if (!started) {
            return;
        }
        server_.emplace(std::move(*started));
        // The number comes once the server listens; nothing but a hang takes this long.
        const auto number = server_->read_line(std::chrono::seconds(30));
        if (!number || number->empty()) {
            stop();
            return;
        }
        name_ = ":" + *number;
    }
    ~XvfbServer() { stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool running() const { return !name_.empty(); }
    // Ends the server now, as a crash of the display server would.
    void kill_now() { stop(); }
    const std::string& name() const { return name_; }

private:
    void stop() { server_.reset(); }

    std::optional<kt_test_support::ChildProcess> server_;
    std::string name_;
};

} // namespace kt_test_support
