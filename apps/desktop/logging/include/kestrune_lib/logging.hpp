#pragma once
// The program's log: one daily file in the per-user logs folder, written by a background thread
// so that no thread waits on the disk, plus the panic report of any failing thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace kestrune_lib::logging {

class NonBlockingWriter;

// Keeps the log file's writer alive. Dropping it writes what is queued and stops the writer;
// without a log file it holds nothing. Lines still queued when the process exits are written
// too, guard or not.
class LogGuard {
public:
    LogGuard() = default;
    explicit LogGuard(std::shared_ptr<NonBlockingWriter> writer);
    ~LogGuard();
    LogGuard(LogGuard&&) noexcept = default;
    LogGuard& operator=(LogGuard&&) noexcept;

    bool has_file() const { return writer_ != nullptr; }
    // Lines lost because the writer's queue was full.
    uint64_t dropped_lines() const;

private:
    std::shared_ptr<NonBlockingWriter> writer_;
};

// Sets up the log; the first thing the program does. Cannot fail: without a usable logs folder
// the program runs without a log. Only the first call has an effect; later ones return an
// empty guard and leave the first logger in place.
[[nodiscard]] LogGuard init();

// Deletes the log files of `folder` last written more than `days` days before `now`; a file
// exactly that old, or written after `now`, stays. Returns how many were deleted.
uint64_t remove_old_logs(const std::filesystem::path& folder, uint64_t days,
                         std::filesystem::file_time_type now);

// The process's panic hook once init has run: logs "panic in thread '<name>': <description>"
// with a backtrace at ERROR under the target "panic", then calls the hook it replaced.
void panic_hook(std::string_view thread_name, std::string_view description);

} // namespace kestrune_lib::logging
