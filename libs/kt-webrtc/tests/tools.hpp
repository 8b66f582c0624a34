#pragma once
// The tools the media and interop tests run (ffmpeg, python3, chromium), through the shared
// child-process helper: no shell between us and them, and a tool that hangs is stopped at its
// deadline instead of holding the test.

#include <chrono>
#include <kt_test_support/child.hpp>
#include <string>
#include <vector>

namespace {

struct ToolRun {
    bool ok = false;    // started, ended in time, exit status 0
    std::string output; // stdout and stderr joined, or why it did not run
};

[[maybe_unused]] ToolRun run_tool(std::vector<std::string> argv,
                                  std::chrono::milliseconds timeout = std::chrono::minutes(2)) {
    auto r = kt_test_support::run_command(std::move(argv), timeout);
    if (!r) {
        return {false, r.error()};
    }
    return {r->status.success(), std::move(r->output)};
}

} // namespace
