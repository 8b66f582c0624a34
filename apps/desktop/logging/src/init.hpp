#pragma once
// init's steps with the environment passed in, so tests run them on a folder and a clock of
// their own.

#include "kestrune_lib/logging.hpp"
#include "kt_core/log_filter.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace kestrune_lib::logging {

// The longest line the log file takes; a longer record is cut and says how much was cut.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024;

// Without a folder (init found none) the program runs without a log file.
struct InitOptions {
    std::filesystem::path folder;
    std::chrono::system_clock::time_point now;
    std::string_view version;
    kt_core::log::Filter filter;
};

// Installs the log's sink whatever was installed before (init is the once-only gate).
LogGuard init_with(const InitOptions& options);

// Waits, at most `limit`, until every live log writer has written its queue: for a process
// about to abort.
void flush_live_writers(std::chrono::milliseconds limit);

// Replaces the process's panic hook and terminate handler with ours; only the first call acts.
void install_panic_hook();

// The current thread's stack, one frame per line.
std::string capture_backtrace();

} // namespace kestrune_lib::logging
