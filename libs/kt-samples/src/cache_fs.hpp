#pragma once
// The file-system side of the metadata cache: a file's version stamp, whether its file system
// ignores letter case, and reading and writing cache files without following links.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kt_samples {

struct FileStamp {
    std::uint64_t size = 0;
    unsigned __int128 modified_ns = 0; // since 1970-01-01 UTC
};

// Size and modification time, following links; none when unreadable or dated before 1970.
std::optional<FileStamp> file_stamp(const std::string& path);

// True when the file system holding `path` finds it under another letter case too.
bool folds_case(const std::string& path);

// A cache file's content; none when missing, a link, too large or unreadable.
std::optional<std::string> read_cache_file(const std::filesystem::path& file);

// Writes `content` as cache_dir/sub/name through a temporary file and a rename, creating the
// folders owner-only (0700) and never following a link; false on any failure.
bool write_cache_file(const std::filesystem::path& cache_dir, std::string_view sub,
                      std::string_view name, std::string_view content);

std::optional<std::filesystem::path> cache_home();

} // namespace kt_samples
