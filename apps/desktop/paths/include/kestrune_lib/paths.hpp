#pragma once
// Where the program keeps its per-user files on this machine.

#include <filesystem>
#include <vector>

namespace kestrune_lib::paths {

// The folder of the rolling log files. Never fails; nothing is created here.
std::filesystem::path logs_dir();

// The log files of `folder` (regular files named "kestrune…log" with the ".log" ending), newest
// last-write time first, equal times by path descending. An unreadable or missing folder gives an
// empty list; entries that cannot be examined are left out.
std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& folder);

} // namespace kestrune_lib::paths
