#pragma once
// The sample browser's places and folder listing: which folders a user starts from, what one
// folder holds that a producer can use (folders, audio, MIDI, presets), and the natural order
// the browser shows it in. Plain synchronous functions without state; the listing reads the
// file system and belongs on a blocking job, never on an event-loop thread.

#include "kt_samples/names.hpp"

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_samples {

struct LibraryRoot {
    std::string id; // "music", "documents", "desktop", "downloads" or "drive"
    std::string label;
    std::string path;
    friend bool operator==(const LibraryRoot&, const LibraryRoot&) = default;
};

enum class SampleKind : std::uint8_t { Folder = 0, Audio = 1, Midi = 2, Preset = 3, Other = 4 };

// "folder", "audio", "midi", "preset", "other".
std::string_view kind_name(SampleKind kind);

struct SampleEntry {
    std::string name;
    std::string path;
    SampleKind kind = SampleKind::Other;
    std::string ext; // lower case; empty for folders and names without one
    std::uint64_t size = 0;
    std::optional<std::uint64_t> modified; // ms since 1970-01-01 UTC; none before 1970
    NameInfo info;
};

// Where the user's files are: $HOME with its XDG user folders (music, documents, desktop,
// downloads), then every mounted local file system. Places that do not exist are left out.
std::vector<LibraryRoot> library_roots();

// The roots for a given home and mount table (the text of /proc/self/mounts); what
// library_roots() calls, apart so that tests can hand in their own.
std::vector<LibraryRoot> library_roots_from(const std::optional<std::string>& home,
                                            std::string_view user_dirs_text,
                                            std::string_view mounts_text);

// One folder's usable items, folders first, each group in natural order; or
// "dossier illisible (<reason>)".
std::expected<std::vector<SampleEntry>, std::string> list_sample_dir(std::string_view folder);

SampleKind classify_extension(std::string_view file_name);

std::strong_ordering natural_cmp(std::string_view a, std::string_view b);

} // namespace kt_samples
