#pragma once
// Threads and open descriptors of the test process, to show that a session leaves nothing behind.
// Work from an earlier test (a detached socket thread, a resolver) may still be ending when a test
// takes its first count, so a later count may be lower: only a rise is a leak.

#include <chrono>
#include <cstddef>
#include <string>

namespace kt_test_support {

struct ProcessCounts {
    std::size_t threads = 0;
    std::size_t fds = 0;

    static ProcessCounts now();
};

// Waits up to `limit` for the counts to come back to at most `before`. Empty when they did,
// otherwise what stayed above, for the failure message.
std::string settles_to(const ProcessCounts& before,
                       std::chrono::milliseconds limit = std::chrono::seconds(5));

} // namespace kt_test_support
