#pragma once
// "settings.json" in the application data folder: loading (with migration by revision and
// normalisation), normalisation, and saving.

#include "kt_desktop/settings/record.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kt_desktop::settings {

struct IoError {
    std::error_code code;
    // The system message followed by " (os error N)".
    std::string display() const;
};

// Never fails and never writes: a missing, unreadable or unreadable-as-settings file gives the
// defaults. The result is migrated to the current revision and normalised.
Settings load(const std::filesystem::path& folder);

// Clamps numbers to their ranges, replaces enumerated texts outside their sets by their
// defaults, cleans the favourites and validates the shortcuts.
Settings normalize(Settings settings);

// Writes the record (revision written as 3) to "settings.json.tmp", makes it durable, then
// renames it over "settings.json". Saves are serialised process-wide. Does not normalise.
std::expected<void, IoError> save(const Settings& settings, const std::filesystem::path& folder);

} // namespace kt_desktop::settings
