#pragma once
// Runs a shell command of the test (ffmpeg, ffprobe) and returns what it printed on stdout.

#include "kt_test_support/child.hpp"

#include <chrono>
#include <string>

namespace kt_video::testing {

// `status`, when given, is 0 after a clean exit and non-zero otherwise (the exit code shifted as
// in a wait status, the signal, or -1 when the command could not start or overran).
inline std::string run(const std::string& command, int* status = nullptr) {
    kt_test_support::ChildOptions options;
    options.argv = {"sh", "-c", command};
    // Encodes of a few frames; far beyond them means the tool hangs.
    auto result = kt_test_support::run_command(std::move(options), std::chrono::minutes(2));
    if (status != nullptr) {
        *status = !result                 ? -1
                  : result->status.code   ? *result->status.code << 8
                  : result->status.signal ? *result->status.signal
                                          : -1;
    }
    return result ? std::move(result->output) : std::string();
}

} // namespace kt_video::testing
