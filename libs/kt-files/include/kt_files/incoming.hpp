#pragma once
// One file the host is receiving: its part file, the count of bytes written and a running BLAKE3
// of exactly those bytes, so that the last chunk verifies the file without reading it again.
// Owned by one thread at a time (the host session thread, or the file worker while a resume
// re-reads the kept part); the move between them is by value.

#include "kt_core/unique_fd.hpp"
#include "kt_files/blake3.hpp"
#include "kt_files/kinds.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>
#include <variant>

namespace kt_files {

// A resumed part file is cut to a whole number of the guest's chunks.
inline constexpr std::uint64_t kChunkBytes = 49'152;
inline constexpr std::size_t kReadBlockBytes = 262'144;

struct FileChunk {
    std::uint64_t id = 0;
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> bytes;
};

struct NotComplete {
    std::uint64_t written;
};
struct Completed {
    std::filesystem::path path;
};
using WriteResult = std::expected<std::variant<NotComplete, Completed>, FileError>;

class IncomingFile {
public:
    // A fresh plain part file beside the final place, created exclusively: two transfers of one
    // name into one folder never share it.
    static std::expected<IncomingFile, FileError>
    create(const std::filesystem::path& target, const FileOffer& offer, const FilePolicy& policy);

    // The resumable part file of the offer's content in `partial` (of `owner`'s bytes when one is
    // given: resumable_part_name), cut to whole chunks and re-hashed; returns the file and the
    // offset to resume from.
    static std::expected<std::pair<IncomingFile, std::uint64_t>, FileError>
    open_resumable(const std::filesystem::path& target, const FileOffer& offer,
                   const FilePolicy& policy, const std::filesystem::path& partial,
                   std::string_view owner = {});

    IncomingFile(IncomingFile&&) noexcept = default;
    IncomingFile& operator=(IncomingFile&&) noexcept = default;
    // Closes without flushing and without deleting anything.
    ~IncomingFile() = default;

    // Writes the chunk and, when it was the last, finishes the file.
    WriteResult write_chunk(const FileChunk& chunk);
    // Writes the chunk only: the caller finishes the file once written() reaches the size.
    std::expected<void, FileError> write(const FileChunk& chunk);
    // Verifies the digest and moves the part file into place, under a new free name when the
    // chosen one was taken meanwhile: nothing is ever overwritten.
    std::expected<std::filesystem::path, FileError> finish();
    // Closes and deletes the part file.
    void abort();
    // Ends a transfer that may resume later: a resumable part file is flushed (when asked) and
    // kept; a plain one can never be picked up again, so it is deleted.
    void close(bool flush);

    std::uint64_t written() const { return written_; }
    const FileOffer& offer() const { return offer_; }
    const std::filesystem::path& final_path() const { return final_path_; }
    const std::filesystem::path& part_path() const { return part_path_; }
    bool resumable() const { return resumable_; }

private:
    IncomingFile() = default;

    Blake3 hasher_;
    kt_core::UniqueFd fd_;
    std::uint64_t written_ = 0;
    FileOffer offer_;
    std::filesystem::path final_path_;
    std::filesystem::path part_path_;
    bool resumable_ = false;
};

// "{owner}-{digest}.kt.part" (lower-case digest), or "{digest}.kt.part" without an owner.
std::string resumable_part_name(std::string_view owner, std::string_view digest);

// Moves `from` into `folder` under `name`, or under the next free "name (n)" when taken, never
// replacing anything; across file systems by copy, sync and delete. Returns the path used.
std::expected<std::filesystem::path, int> move_into_place(const std::filesystem::path& from,
                                                          const std::filesystem::path& folder,
                                                          std::string_view name);

// Copies `from` into `folder` as a new file under a free name, synced.
std::expected<std::filesystem::path, int> copy_into_place(const std::filesystem::path& from,
                                                          const std::filesystem::path& folder,
                                                          std::string_view name);

} // namespace kt_files
