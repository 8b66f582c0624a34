#pragma once
// The file-system calls of file transfer, behind one small face so that the platform's own
// implementation sits in src/<os>/. Errors are errno values on both (src/windows/ maps system error
// codes to them, for the callers that test EEXIST or EXDEV); FileError::from_errno turns them into
// the user-facing text.

#include "kt_core/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kt_files::fs {

// A path's text as our interfaces carry it: on Linux its bytes as the file system has them
// (lossy_utf8 makes them showable), on Windows its UTF-16 as UTF-8.
std::string utf8(const std::filesystem::path& path);
// The path that a name or relative path in that text stands for.
std::filesystem::path from_utf8(std::string_view text);

// Lower case beyond ASCII ("Éb" sorts after "éa"), by the system's own case tables; the text is
// well-formed UTF-8.
std::string lower_case(std::string_view text);

// Whether this system opens a device instead of a file for a name whose part before its first '.'
// is `base`, beyond the names that sanitizing refuses everywhere (CON, NUL, COM1 ...).
bool names_a_device(std::string_view base);

// What identifies one stored file: it changed when any of these did.
struct Stamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool regular = false; // a plain file: not a folder, not a link, not a device
    bool directory = false;
    bool link = false;
    friend bool operator==(const Stamp&, const Stamp&) = default;
};

template <class T>
using Result = std::expected<T, int>;

// Metadata without following a final link.
Result<Stamp> lstat_stamp(const std::filesystem::path& path);
Result<Stamp> fstat_stamp(int fd);
bool exists(const std::filesystem::path& path);

Result<void> create_dirs(const std::filesystem::path& path);

// A new file: fails with EEXIST rather than open someone else's.
Result<kt_core::UniqueFd> open_new(const std::filesystem::path& path);
// Opens or creates for reading and writing, never truncating and never through a final link.
Result<kt_core::UniqueFd> open_rw(const std::filesystem::path& path);
Result<kt_core::UniqueFd> open_read(const std::filesystem::path& path);

Result<void> set_size(int fd, std::uint64_t size);
// Writes every byte at `offset`, retrying interrupted and short writes.
Result<void> write_all_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset);
// Reads until `size` bytes or the end of the file; returns how many were read.
Result<std::size_t> read_full_at(int fd, std::uint8_t* data, std::size_t size,
                                 std::uint64_t offset);
Result<void> sync(int fd);

// Renames without replacing: EEXIST when `to` is taken, EXDEV across file systems.
Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames over `to` (the index's temporary copy onto the index).
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies into a new file at `to` (EEXIST when taken), synced before it returns; a failed copy
// leaves nothing at `to`.
Result<void> copy_new(const std::filesystem::path& from, const std::filesystem::path& to);
Result<void> remove_file(const std::filesystem::path& path);
Result<void> remove_empty_dir(const std::filesystem::path& path);
// Writes `text` to a new or truncated file and syncs it.
Result<void> write_synced(const std::filesystem::path& path, std::string_view text);
// Bytes an unprivileged writer may still use on the file system that holds `path` (or, when it
// does not exist yet, its nearest existing parent).
Result<std::uint64_t> free_bytes(const std::filesystem::path& path);
// The longest file name, in bytes, that file system takes.
Result<std::uint64_t> name_max(const std::filesystem::path& path);
// Syncs a folder, so that a rename in it survives a crash.
void sync_dir(const std::filesystem::path& path);

} // namespace kt_files::fs
