/*
 * Writes log lines to one file per UTC day and limits how many such files stay in the folder.
 * write_line only gathers text in pending_; flush hands it to the open file. A line from a later
 * day first flushes the old text, then prunes the folder and switches files.
 */
#include "rolling_file.hpp"

#include "kt_core/os_error.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrune_lib::logging {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using std::chrono::system_clock;

std::string os_error_text(const std::error_code& ec) {
    return kt_core::OsError{ec.value()}.display();
}

std::expected<std::unique_ptr<RollingFile>, std::string>
RollingFile::open(RollingOptions options, system_clock::time_point now) {
    std::unique_ptr<RollingFile> rolling(new RollingFile(std::move(options)));
    // system_clock counts in UTC, so the day changes at midnight UTC, whatever the local time
    // zone.
    const sys_days day = std::chrono::floor<std::chrono::days>(now);
    rolling->prune();
    auto file = AppendFile::open(rolling->file_for(day));
    if (!file) {
        return std::unexpected(std::move(file).error());
    }
    rolling->file_ = *std::move(file);
    rolling->day_ = day;
    return rolling;
}

RollingFile::~RollingFile() {
    flush();
}

fs::path RollingFile::file_for(sys_days day) const {
    const std::chrono::year_month_day date{day};
    return options_.folder / fmt::format("{}.{:04}-{:02}-{:02}.{}", options_.prefix,
                                         static_cast<int>(date.year()),
                                         static_cast<unsigned>(date.month()),
                                         static_cast<unsigned>(date.day()), options_.suffix);
}

void RollingFile::write_line(system_clock::time_point time, std::string_view line) {
    const sys_days day = std::chrono::floor<std::chrono::days>(time);
    // A line stamped before the current day (threads race to the queue) stays in today's file.
    if (day > day_) {
        // pending_ still holds lines of the earlier day, which must go out before file_ is
        // replaced.
        flush();
        prune();
        auto next = AppendFile::open(file_for(day));
        // If the open fails, file_ still holds the earlier file and the new day's lines go on
        // there.
        if (next) {
            file_ = *std::move(next);
        } else {
            std::fprintf(stderr, "Couldn't create writer for logs: %s\n", next.error().c_str());
        }
        // Retried at the next day change, not at every line, so a full disk does not turn each
        // record into a message on standard error.
        day_ = day;
    }
    pending_ += line;
}

void RollingFile::flush() {
    // file_ is empty when open fails and the half-built object is destroyed.
    if (file_) {
        file_->write(pending_);
    }
    pending_.clear();
}

void RollingFile::prune() const {
    std::vector<std::pair<fs::file_time_type, fs::path>> ours;
    std::error_code ec;
    fs::directory_iterator it(options_.folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(options_.prefix) || !name.ends_with(options_.suffix)) {
            continue;
        }
        // Kept apart from ec, which ends the loop: a file that vanishes during the scan costs only
        // its own entry.
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec)) {
            continue;
        }
        const fs::file_time_type written = it->last_write_time(entry_ec);
        if (entry_ec) {
            continue;
        }
        ours.emplace_back(written, it->path());
    }
    // After a broken scan nothing is deleted, since the list may be incomplete.
    if (ec) {
        std::fprintf(stderr, "Error reading the log directory/files: %s\n",
                     os_error_text(ec).c_str());
        return;
    }
    // Leaves a place for the file opened next: with max_files 5 and 6 files found, keep is 4 and
    // the 2 oldest go. A max_files of 0 counts as 1, so the subtraction cannot wrap.
    const size_t keep = std::max<size_t>(options_.max_files, 1) - 1;
    if (ours.size() <= keep) {
        return;
    }
    // Oldest first; equal times fall back to the name, whose date orders our own files.
    std::sort(ours.begin(), ours.end());
    const size_t surplus = ours.size() - keep;
    for (size_t i = 0; i < surplus; ++i) {
        std::error_code remove_ec;
        // remove returns false without an error when the file is already gone, which needs no
        // message.
        if (!fs::remove(ours[i].second, remove_ec) && remove_ec) {
            std::fprintf(stderr, "Failed to remove old log file %s: %s\n", ours[i].second.c_str(),
                         os_error_text(remove_ec).c_str());
        }
    }
}

} // namespace kestrune_lib::logging
