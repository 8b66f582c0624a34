/*
 * Receives one offered file in order into a part file, hashing as it goes, and gives it a final
 * name once its size and digest match the offer. create starts afresh beside the destination;
 * open_resumable continues a part file kept in a folder of its own. Chunks then go through
 * write_chunk, which finishes the file by itself when the offered size is reached, while close or
 * abort ends it early. The part file, the hash and the written count must cover the same bytes at
 * all times.
 */
#include "fs.hpp"
#include "kt_core/text.hpp"
#include "kt_files/incoming.hpp"
#include "names_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kt_files {

namespace {

FileError from_errno(int code) {
    return FileError::from_errno(code);
}

// An offer may spell its digest in upper case, while the hasher writes lower case.
bool digest_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && kt_core::ascii_lower(a) == kt_core::ascii_lower(b);
}

// "Loop (2).WAV" -> "Loop (2).wav.part"; a name without extension gets ".part".
std::filesystem::path plain_part_path(const std::filesystem::path& final_path,
                                      std::string_view lower_ext) {
    std::filesystem::path part = final_path;
    part.replace_extension(std::string(lower_ext) + ".part");
    return part;
}

} // namespace

// The part file reserves the name, not the final file. Something else may still take the final
// name during the transfer, so finish looks for a free one again.
std::expected<IncomingFile, FileError> IncomingFile::create(const std::filesystem::path& target,
                                                            const FileOffer& offer,
                                                            const FilePolicy& policy) {
    auto name = check_offer(offer, policy);
    if (!name) {
        return std::unexpected(name.error());
    }
    if (auto made = fs::create_dirs(target); !made) {
        return std::unexpected(from_errno(made.error()));
    }
    const std::string ext = lower_extension_of_name(*name);
    // The first free final name whose part file can be created exclusively: a second transfer
    // of the same name into this folder, running at the same time, moves on to "name (2)".
    for (std::uint64_t n = 1; n <= detail::kMaxNameTries; ++n) {
        std::filesystem::path final_path = target / fs::from_utf8(detail::numbered_name(*name, n));
        if (fs::exists(final_path)) {
            continue;
        }
        std::filesystem::path part = plain_part_path(final_path, ext);
        auto fd = fs::open_new(part);
        if (!fd) {
            // A taken name is worth another number; other errors, such as a missing permission,
            // are reported at once.
            if (fd.error() == EEXIST) {
                continue;
            }
            return std::unexpected(from_errno(fd.error()));
        }
        IncomingFile file;
        file.fd_ = std::move(*fd);
        file.offer_ = offer;
        file.final_path_ = std::move(final_path);
        file.part_path_ = std::move(part);
        return file;
    }
    return std::unexpected(from_errno(EEXIST));
}

// Returns the file and the offset from which the sender must continue, 0 for a new one. The part
// file is found by owner and digest, so the same content offered under another name resumes too.
std::expected<std::pair<IncomingFile, std::uint64_t>, FileError>
IncomingFile::open_resumable(const std::filesystem::path& target, const FileOffer& offer,
                             const FilePolicy& policy, const std::filesystem::path& partial,
                             std::string_view owner) {
    auto name = check_offer(offer, policy);
    if (!name) {
        return std::unexpected(name.error());
    }
    // The digest becomes part of a file name below, so it must be plain hex digits with no path
    // separator among them.
    if (!is_hex_digest(offer.digest)) {
        return std::unexpected(FileError{file_error::InvalidName{}});
    }
    for (const auto* dir : {&target, &partial}) {
        if (auto made = fs::create_dirs(*dir); !made) {
            return std::unexpected(from_errno(made.error()));
        }
    }
    IncomingFile file;
    file.final_path_ = unique_name(target, *name);
    file.part_path_ = partial / resumable_part_name(owner, offer.digest);
    file.offer_ = offer;
    file.resumable_ = true;
    auto fd = fs::open_rw(file.part_path_);
    if (!fd) {
        return std::unexpected(from_errno(fd.error()));
    }
    file.fd_ = std::move(*fd);
    auto stamp = fs::fstat_stamp(file.fd_.get());
    if (!stamp) {
        return std::unexpected(from_errno(stamp.error()));
    }
    if (!stamp->regular) {
        return std::unexpected(from_errno(EINVAL));
    }
    // Bytes past the last whole chunk may be a torn write: drop them rather than trust them.
    const std::uint64_t keep = std::min(stamp->size, offer.size) / kChunkBytes * kChunkBytes;
    // The division rounds down: if a chunk were 100 bytes, a part file of 250 would keep 200. A
    // part file longer than the offer is cut to fit it.
    if (auto cut = fs::set_size(file.fd_.get(), keep); !cut) {
        return std::unexpected(from_errno(cut.error()));
    }
    // The hash state is not stored with the part file, so the kept bytes are read back through the
    // hasher; the final digest then covers the whole file, not just the new chunks.
    std::vector<std::uint8_t> block(kReadBlockBytes);
    std::uint64_t offset = 0;
    while (offset < keep) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), keep - offset));
        auto got = fs::read_full_at(file.fd_.get(), block.data(), want, offset);
        if (!got) {
            return std::unexpected(from_errno(got.error()));
        }
        // The file was just cut to keep bytes, so a short read means that it shrank meanwhile.
        if (*got != want) {
            return std::unexpected(from_errno(EIO));
        }
        file.hasher_.update(block.data(), want);
        offset += want;
    }
    file.written_ = keep;
    return std::pair{std::move(file), keep};
}

// The hash cannot go back or leave a gap, so a repeated, skipped or early chunk is refused, and
// nothing changes.
std::expected<void, FileError> IncomingFile::write(const FileChunk& chunk) {
    if (chunk.offset != written_) {
        return std::unexpected(FileError{file_error::Desynchronised{}});
    }
    const std::uint64_t end = chunk.offset + chunk.bytes.size();
    // The first test catches a sum that wraps past 64 bits, which would look small enough to the
    // second. A chunk that ends exactly at the offered size passes.
    if (end < chunk.offset || end > offer_.size) {
        return std::unexpected(FileError{file_error::TooLarge{end, offer_.size}});
    }
    if (auto w = fs::write_all_at(fd_.get(), chunk.bytes.data(), chunk.bytes.size(), chunk.offset);
        !w) {
        return std::unexpected(from_errno(w.error()));
    }
    // Reached once the bytes are written: after a failed write the hash and the count still agree,
    // and the same chunk can be sent again.
    hasher_.update(chunk.bytes);
    written_ = end;
    return {};
}

// For an offer of 250 bytes, chunks of 100, 100 and 50 return NotComplete 100, NotComplete 200 and
// Completed. An empty offer needs one empty chunk at offset 0 to complete.
WriteResult IncomingFile::write_chunk(const FileChunk& chunk) {
    if (auto w = write(chunk); !w) {
        return std::unexpected(w.error());
    }
    if (written_ < offer_.size) {
        return NotComplete{written_};
    }
    auto done = finish();
    if (!done) {
        return std::unexpected(done.error());
    }
    return Completed{std::move(*done)};
}

std::expected<std::filesystem::path, FileError> IncomingFile::finish() {
    // The part file goes even if it is resumable: a retry would otherwise resume from the same bad
    // bytes and fail again.
    if (!digest_equal(hasher_.hex(), offer_.digest)) {
        // Closed first: Windows deletes an open file only when its last handle goes, and until
        // then the name stays taken, so the next attempt could not start afresh.
        fd_.reset();
        (void)fs::remove_file(part_path_);
        return std::unexpected(FileError{file_error::Corrupted{}});
    }
    (void)fs::sync(fd_.get());
    // Of final_path_, the folder and the file name are passed on, and the name may get a number on
    // the way; final_path_ then takes the path really used.
    auto moved =
        move_into_place(part_path_, final_path_.parent_path(), fs::utf8(final_path_.filename()));
    if (!moved) {
        return std::unexpected(from_errno(moved.error()));
    }
    final_path_ = std::move(*moved);
    fd_.reset();
    return final_path_;
}

void IncomingFile::abort() {
    fd_.reset();
    (void)fs::remove_file(part_path_);
}

// A resumable part file stays on disk for open_resumable to find; any other is deleted. Without
// flush, the last bytes may be lost if the system crashes.
void IncomingFile::close(bool flush) {
    if (!resumable_) {
        abort();
        return;
    }
    if (flush && fd_) {
        (void)fs::sync(fd_.get());
    }
    fd_.reset();
}

// Owner "g3" gives "g3-<digest>.kt.part". The owner keeps two senders of the same content out of
// one part file, and lower-casing makes both spellings of a digest lead to the same one.
std::string resumable_part_name(std::string_view owner, std::string_view digest) {
    std::string name = owner.empty() ? std::string() : std::string(owner) + "-";
    return name + kt_core::ascii_lower(digest) + ".kt.part";
}

// Lets the rename itself refuse a taken name instead of checking beforehand, so a file that
// appears in between is not overwritten. Returns the path obtained, or an errno value.
std::expected<std::filesystem::path, int> move_into_place(const std::filesystem::path& from,
                                                          const std::filesystem::path& folder,
                                                          std::string_view name) {
    for (std::uint64_t n = 1; n <= detail::kMaxNameTries; ++n) {
        std::filesystem::path to = folder / fs::from_utf8(detail::numbered_name(name, n));
        auto renamed = fs::rename_noreplace(from, to);
        if (renamed) {
            fs::sync_dir(folder);
            return to;
        }
        if (renamed.error() == EEXIST) {
            continue;
        }
        if (renamed.error() != EXDEV) {
            return std::unexpected(renamed.error());
        }
        // The partial folder may sit on another file system than a guest's folder (a mount
        // point inside the inbox): copy, make the copy durable, then drop the part file.
        auto copied = copy_into_place(from, folder, name);
        // A failed copy leaves the part file where it was, so the received bytes are not lost.
        if (!copied) {
            return copied;
        }
        (void)fs::remove_file(from);
        return copied;
    }
    return std::unexpected(EEXIST);
}

// Leaves the source in place. The copy and its folder are synced before success is returned, which
// is why move_into_place may then delete the part file.
std::expected<std::filesystem::path, int> copy_into_place(const std::filesystem::path& from,
                                                          const std::filesystem::path& folder,
                                                          std::string_view name) {
    for (std::uint64_t n = 1; n <= detail::kMaxNameTries; ++n) {
        std::filesystem::path to = folder / fs::from_utf8(detail::numbered_name(name, n));
        auto copied = fs::copy_new(from, to);
        if (copied) {
            fs::sync_dir(folder);
            return to;
        }
        if (copied.error() != EEXIST) {
            return std::unexpected(copied.error());
        }
    }
    return std::unexpected(EEXIST);
}

} // namespace kt_files
