#pragma once
// The log file of the current UTC day, "<prefix>.<YYYY-MM-DD>.<suffix>", appended to. The day
// changes at the first line stamped at or after 00:00 UTC; each opening first prunes the folder
// down to max_files - 1 files of ours, so that with the new one at most max_files remain.

#include "append_file.hpp"
#include "non_blocking.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kestrune_lib::logging {

struct RollingOptions {
    std::filesystem::path folder;
    std::string prefix = "kestrune";
    std::string suffix = "log";
    size_t max_files = 7;
};

class RollingFile final : public LineWriter {
public:
    // Fails with the reason when the file of `now`'s day cannot be opened.
    static std::expected<std::unique_ptr<RollingFile>, std::string>
    open(RollingOptions options, std::chrono::system_clock::time_point now);
    ~RollingFile() override;

    void write_line(std::chrono::system_clock::time_point time, std::string_view line) override;
    void flush() override;

    std::filesystem::path file_for(std::chrono::sys_days day) const;

private:
    explicit RollingFile(RollingOptions options) : options_(std::move(options)) {}
    void prune() const;

    RollingOptions options_;
    std::chrono::sys_days day_{};
    std::optional<AppendFile> file_;
    std::string pending_; // the current batch, written in one call by flush()
};

// "<system message> (os error N)".
std::string os_error_text(const std::error_code& ec);

} // namespace kestrune_lib::logging
