#pragma once
// The rules both ends of a file transfer share: which extensions are accepted and to which group
// each belongs, the record of an offered file and its check against the receiver's policy, safe
// file and folder names, a free name in a folder, and the subsystem's errors with their texts.
// Pure functions, callable from any thread; only unique_name() reads the file system.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace kt_files {

enum class FileGroup : std::uint8_t { Audio, Midi, Presets, Bitwig, Ableton, Fl };

// The word that names the group in the settings list `disabledFileGroups`.
std::string_view group_name(FileGroup group);

// The group of an extension (compared in ASCII lower case), none when it is not accepted.
std::optional<FileGroup> file_group(std::string_view extension);

// The extension of the last component, ASCII-lowercased: the text after the last '.', none for
// a name without '.', one whose only '.' leads, and "..". Empty when absent or not UTF-8.
std::string lower_extension(const std::filesystem::path& path);
std::string lower_extension_of_name(std::string_view name);

bool is_allowed_extension(std::string_view extension);

struct FilePolicy {
    std::vector<std::string> disabled_groups;
    std::uint64_t max_file_bytes = 0;

    // True when the exact (case-sensitive) name of the extension's group is disabled.
    bool refuses(std::string_view extension) const;
};

// What the guest uses for its own pre-check: nothing disabled, at most 2 GiB.
FilePolicy guest_policy();

inline constexpr std::uint64_t kMaxOfferBytes = 17'179'869'184; // 16 GiB, whatever the policy

struct FileOffer {
    std::uint64_t id = 0;
    std::string name; // as on the sender's disk, not sanitized
    std::uint64_t size = 0;
    std::string digest; // BLAKE3 of the whole content, 64 hexadecimal characters
    std::string folder; // "/"-joined folder inside a sent folder; empty for a lone file
    friend bool operator==(const FileOffer&, const FileOffer&) = default;
};

namespace file_error {
struct TypeNotAllowed {
    std::string extension;
};
struct HostRefusesType {
    std::string extension;
};
struct TooLarge {
    std::uint64_t size;
    std::uint64_t max;
};
struct InvalidName {};
struct Write {
    std::string text;
};
struct Corrupted {};
struct Desynchronised {};
struct Unknown {};
} // namespace file_error

struct FileError {
    std::variant<file_error::TypeNotAllowed, file_error::HostRefusesType, file_error::TooLarge,
                 file_error::InvalidName, file_error::Write, file_error::Corrupted,
                 file_error::Desynchronised, file_error::Unknown>
        value;

    // The user-facing French text.
    std::string display() const;

    static FileError from_io(const std::error_code& ec);
    // An errno value: "<system message> (os error N)".
    static FileError from_errno(int code);
    static FileError write(std::string text) { return {file_error::Write{std::move(text)}}; }
};

std::string file_error_text(FileError error);
std::string io_error_text(const std::error_code& ec);
// UTF-8 decoding of `bytes` with U+FFFD for bad sequences, compared with `text`.
bool lossy_equals(std::string_view bytes, std::string_view text);
// `bytes` decoded as UTF-8 with U+FFFD in place of every malformed sequence.
std::string lossy_utf8(std::string_view bytes);

// A single safe path component, or none when nothing usable is left.
std::optional<std::string> sanitize_file_name(std::string_view name);

// A relative folder of sanitized pieces (empty for a blank text), or InvalidName.
std::expected<std::filesystem::path, FileError> sanitize_folder_path(std::string_view text);

// folder/name when nothing exists there, else folder/"stem (n).ext" for the first free n >= 2.
std::filesystem::path unique_name(const std::filesystem::path& folder, std::string_view name);

// The sanitized file name of a valid offer.
std::expected<std::string, FileError> check_offer(const FileOffer& offer, const FilePolicy& policy);

bool is_hex_digest(std::string_view digest);

} // namespace kt_files
