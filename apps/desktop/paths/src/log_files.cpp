/*
 * Lists the log files lying directly in one folder, newest first: it filters the entries by name
 * and kind, pairs each with its write time and sorts the pairs. A folder that cannot be opened
 * gives an empty list, and an entry whose status or time cannot be read is left out.
 */
#include "kestrune_lib/paths.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

namespace kestrune_lib::paths {

std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return {};
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const std::string name = it->path().filename().string();
        if (!name.starts_with("kestrune") || !name.ends_with(".log")) {
            continue;
        }
        // The entry itself, not what a link points to: the list feeds the clean-up's deletions.
        std::error_code entry_ec;
        if (!fs::is_regular_file(it->symlink_status(entry_ec)) || entry_ec) {
            continue;
        }
        const fs::file_time_type written = it->last_write_time(entry_ec);
        if (entry_ec) {
            continue;
        }
        found.emplace_back(written, it->path());
    }
    // Pairs compare by time first and by path second, so greater-than puts the newest first and,
    // at equal times, "kestrune.b.log" before "kestrune.a.log".
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
    std::vector<fs::path> paths;
    paths.reserve(found.size());
    for (auto& [written, path] : found) {
        paths.push_back(std::move(path));
    }
    return paths;
}

} // namespace kestrune_lib::paths
