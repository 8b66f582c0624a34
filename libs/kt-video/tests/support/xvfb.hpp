/*
 * Spawns an Xvfb process and learns its display from a pipe whose write end the child inherits.
 * The constructor blocks until the number and its newline arrive or the pipe ends, then keeps ":"
 * plus the number as the name for X clients. A failed start leaves that name empty, so callers
 * check running() first. One object owns the process, hence no copies.
 */
#pragma once
// A private Xvfb for one test process: the server picks a free display number itself
// (-displayfd), and the destructor stops it.

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kt_video::testing {

class XvfbServer {
public:
    XvfbServer(int width, int height) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        const std::string fd_text = std::to_string(fds[1]);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-screen", "0",
                                         screen, "-nolisten",  "tcp",   "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args) {
            // The pointers stay valid because args is not changed after this loop.
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Without the parent's write end, a server that exits before printing a number ends the
        // read below instead of blocking it.
        close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            close(fds[0]);
            return;
        }
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') {
            number.push_back(c);
        }
        close(fds[0]);
        if (number.empty()) {
            stop();
            return;
        }
        name_ = ":" + number;
    }
    ~XvfbServer() { stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool running() const { return !name_.empty(); }
    // Ends the server now, as a crash of the display server would.
    void kill_now() { stop(); }
    const std::string& name() const { return name_; }

private:
    void stop() {
        // A pid of -1 must not reach kill(), where it means every process; resetting it below also
        // makes a second stop() do nothing.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    std::string name_;
};

} // namespace kt_video::testing
