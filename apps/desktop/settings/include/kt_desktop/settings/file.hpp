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

// Never fails and never writes: a missing or unreadable file gives the defaults; a file whose
// JSON the reader refuses gives every member that reads on its own. The result is migrated to the
// current revision and normalised.
Settings load(const std::filesystem::path& folder);

// Clamps numbers to their ranges, replaces enumerated texts outside their sets by their
// defaults, cleans the favourites and validates the shortcuts.
Settings normalize(Settings settings);

// Writes the record (revision written as 3) to "settings.json.tmp", makes it durable, then
// renames it over "settings.json"; a "settings.json" that does not read is first renamed to
// "settings.json.refused-<UTC time stamp>" rather than overwritten. Saves are serialised
// process-wide. Does not normalise.
std::expected<void, IoError> save(const Settings& settings, const std::filesystem::path& folder);

} // namespace kt_desktop::settings
