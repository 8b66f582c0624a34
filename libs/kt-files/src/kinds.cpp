/*
 * Decides whether an offered file may be received, from its name, extension, size and digest.
 * Tables sort the known extensions into groups: an extension in none of them is refused whatever
 * the policy, and a policy can switch off whole groups by name and lower the size limit.
 * check_offer applies these rules in turn and returns the sanitised name, which callers must use
 * in place of the offered one.
 */
#include "kt_files/kinds.hpp"

#include "fs.hpp"
#include "kt_core/text.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace kt_files {

namespace {

struct GroupEntry {
    FileGroup group;
    std::string_view name;
    std::span<const std::string_view> extensions;
};

// Entries must be lower case and without a dot, as file_group lower-cases its input and then
// compares exactly. An extension belongs in one table: the first match wins.
constexpr std::string_view kAudio[] = {"wav", "wave", "aif", "aiff", "aifc", "flac", "mp3", "ogg",
                                       "oga", "opus", "m4a", "wv",   "caf",  "w64",  "rf64"};
constexpr std::string_view kMidi[] = {"mid", "midi", "smf"};
constexpr std::string_view kPresets[] = {"fxp", "fxb", "vstpreset", "nmsv", "vital", "vitalbank",
                                         "h2p", "syx", "nki",       "nkm",  "sfz",   "sf2"};
constexpr std::string_view kBitwig[] = {"bwpreset", "bwclip", "bwcurve", "multisample", "bwscene"};
constexpr std::string_view kAbleton[] = {"adg", "adv", "alc", "agr", "ams", "amxd"};
constexpr std::string_view kFl[] = {"fst"};

// The order must follow the values of FileGroup, because group_name uses the value as an index.
constexpr std::array kGroups = {
    GroupEntry{FileGroup::Audio, "audio", kAudio},
    GroupEntry{FileGroup::Midi, "midi", kMidi},
    GroupEntry{FileGroup::Presets, "presets", kPresets},
    GroupEntry{FileGroup::Bitwig, "bitwig", kBitwig},
    GroupEntry{FileGroup::Ableton, "ableton", kAbleton},
    GroupEntry{FileGroup::Fl, "fl", kFl},
};

// The last component of a '/'-separated path, trailing separators ignored.
std::string_view last_component(std::string_view path) {
    // "kits/loop.wav//" gives "loop.wav", and "/" gives an empty view.
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string_view group_name(FileGroup group) {
    return kGroups[static_cast<std::size_t>(group)].name;
}

// Takes the extension without its dot, in any case. An empty one matches no group, so a file
// without an extension is not allowed.
std::optional<FileGroup> file_group(std::string_view extension) {
    const std::string lower = kt_core::ascii_lower(extension);
    for (const GroupEntry& entry : kGroups) {
        if (std::ranges::find(entry.extensions, lower) != entry.extensions.end()) {
            return entry.group;
        }
    }
    return std::nullopt;
}

bool is_allowed_extension(std::string_view extension) {
    return file_group(extension).has_value();
}

std::string lower_extension_of_name(std::string_view name) {
    name = last_component(name);
    if (name.empty() || name == "." || name == "..") {
        return {};
    }
    const auto dot = name.rfind('.');
    // "Loop.v2.WAV" gives "wav". A dot at the very start marks a hidden file, not an extension, so
    // ".wav" gives nothing.
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    const std::string_view ext = name.substr(dot + 1);
    // An extension that is not valid UTF-8 counts as none.
    if (lossy_utf8(ext) != ext) {
        return {};
    }
    return kt_core::ascii_lower(ext);
}

std::string lower_extension(const std::filesystem::path& path) {
    return lower_extension_of_name(fs::utf8(path));
}

// An unknown extension is not refused here, so is_allowed_extension must be asked as well.
// Disabled groups match by exact name, such as "midi".
bool FilePolicy::refuses(std::string_view extension) const {
    const auto group = file_group(extension);
    if (!group) {
        return false;
    }
    return std::ranges::find(disabled_groups, group_name(*group)) != disabled_groups.end();
}

// No group is switched off, and the limit is 2 GiB.
FilePolicy guest_policy() {
    return FilePolicy{{}, 2'147'483'648ULL};
}

// 64 digits are the 32 bytes of a BLAKE3 digest. Both cases pass, so compare digests after
// lower-casing them.
bool is_hex_digest(std::string_view digest) {
    return digest.size() == 64 && std::ranges::all_of(digest, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The order of the tests decides which error is reported when several apply: name, type, host
// policy, size, digest.
std::expected<std::string, FileError> check_offer(const FileOffer& offer,
                                                  const FilePolicy& policy) {
    auto name = sanitize_file_name(offer.name);
    if (!name) {
        return std::unexpected(FileError{file_error::InvalidName{}});
    }
    // Taken from the sanitised name, since that is the one the file will bear on disk.
    const std::string ext = lower_extension_of_name(*name);
    if (!is_allowed_extension(ext)) {
        return std::unexpected(FileError{file_error::TypeNotAllowed{ext}});
    }
    if (policy.refuses(ext)) {
        return std::unexpected(FileError{file_error::HostRefusesType{ext}});
    }
    // The policy can lower the overall limit but not raise it; a size equal to the limit is
    // accepted.
    const std::uint64_t max = std::min(policy.max_file_bytes, kMaxOfferBytes);
    if (offer.size > max) {
        return std::unexpected(FileError{file_error::TooLarge{offer.size, max}});
    }
    if (!is_hex_digest(offer.digest)) {
        return std::unexpected(FileError{file_error::InvalidName{}});
    }
    return std::move(*name);
}

} // namespace kt_files
