/*
 * Runs a program to its end under one time limit and returns its output and exit status. The argv
 * form merges stderr into the output and passes on to the options form, which overrides the pipe
 * settings because it must read stdout itself.
 */
#include "kt_test_support/child.hpp"

#include <algorithm>
#include <fmt/format.h>

// Only ChildProcess's own interface, so one definition serves both platforms' processes.

namespace kt_test_support {

std::expected<CommandResult, std::string> run_command(std::vector<std::string> argv,
                                                      std::chrono::milliseconds timeout) {
    ChildOptions o;
    o.argv = std::move(argv);
    o.merge_stderr = true;
    o.grace = std::chrono::milliseconds(200);
    return run_command(std::move(o), timeout);
}

std::expected<CommandResult, std::string> run_command(ChildOptions options,
                                                      std::chrono::milliseconds timeout) {
    options.pipe_stdin = false;
    options.pipe_stdout = true;
    auto child = ChildProcess::spawn(std::move(options));
    if (!child) {
        return std::unexpected(child.error());
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    CommandResult result;
    result.output = child->read_all(timeout);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Reading and waiting share one limit: of 2000 ms, 1500 spent reading leave 500 here. A
    // negative remainder becomes 0, which merely checks whether the child has ended.
    auto status = child->wait(std::max(left, std::chrono::milliseconds(0)));
    if (!status) {
        return std::unexpected(fmt::format("timed out after {} ms", timeout.count()));
    }
    result.status = *status;
    return result;
}

} // namespace kt_test_support
