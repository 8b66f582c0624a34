#pragma once
// A whole file read into memory, for the small files the program keeps or ships (settings,
// logs it reports, files it installs).

#include <filesystem>
#include <optional>
#include <string>

namespace kt_core {

// The file's bytes, or nothing when it cannot be opened or a read fails part-way.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

} // namespace kt_core
