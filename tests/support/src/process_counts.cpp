/*
 * Counts this process's threads and open descriptors from /proc, and polls until both are back at
 * or below an earlier count. An empty string means they settled; otherwise the text gives the
 * earlier figures and those of the last sample.
 */
#include "kt_test_support/process_counts.hpp"

#include <dirent.h>
#include <thread>

namespace kt_test_support {

namespace {

std::size_t entries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (const dirent* e = ::readdir(d)) {
            n += e->d_name[0] != '.';
        }
        ::closedir(d);
    }
    return n;
}

} // namespace

ProcessCounts ProcessCounts::now() {
    ProcessCounts c;
    c.threads = entries("/proc/self/task");
    // The count includes the descriptor that opendir holds on this very directory; each sample
    // carries the same extra one, so comparisons still hold.
    c.fds = entries("/proc/self/fd");
    return c;
}

std::string settles_to(const ProcessCounts& before, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const ProcessCounts c = ProcessCounts::now();
        if (c.threads <= before.threads && c.fds <= before.fds) {
            return {};
        }
        if (std::chrono::steady_clock::now() >= until) {
            return "threads " + std::to_string(before.threads) + " -> " +
                   std::to_string(c.threads) + ", fds " + std::to_string(before.fds) + " -> " +
                   std::to_string(c.fds);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace kt_test_support
