/*
 * Deletes indexed inbox files and leftover partial files last written before a cutoff.
 * retention_cutoff turns a day count into that cutoff, and walk_inbox compares file times with it,
 * both in 100 ns units. An indexed file goes only while it still matches its stored size and
 * stamp; a partial file is judged by name, type and age. Each deletion adds one to the caller's
 * counter, which is not reset here.
 */
#include "fs.hpp"
#include "kt_files/inbox.hpp"

#include <chrono>
#include <limits>
#include <system_error>

namespace kt_files {

namespace {

constexpr FileTime kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;
constexpr FileTime kFileTimePerDay = 864'000'000'000ULL;

// Times before 1970 become 0, older than any cutoff above 0. The division drops what is under 100
// ns: 250 ns adds 2 units.
FileTime to_file_time(std::int64_t unix_ns) {
    if (unix_ns < 0) {
        return 0;
    }
    return kUnixEpochAsFileTime + static_cast<FileTime>(unix_ns) / 100;
}

bool is_real_dir(const std::filesystem::path& path) {
    const auto st = fs::lstat_stamp(path);
    return st && st->directory;
}

// Compares path text without touching the disk, so both paths must already be normal. With root
// /in, /in/a/b gives "a/b" and passes, while /in gives "." and /other gives "../other", and both
// fail.
bool strictly_inside(const std::filesystem::path& root, const std::filesystem::path& dir) {
    const std::filesystem::path rel = dir.lexically_relative(root);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// True when every folder from `root` down to the file's folder is a real folder: a link placed
// inside the inbox must not lead the sweep outside it.
bool inside_without_links(const std::filesystem::path& root, const std::filesystem::path& file) {
    const std::filesystem::path rel = file.lexically_normal().lexically_relative(root);
    if (!strictly_inside(root, file.lexically_normal())) {
        return false;
    }
    std::filesystem::path dir = root;
    const std::filesystem::path parent = rel.parent_path();
    // A file directly in the root has no folders to check here; walk_inbox has already checked the
    // root itself.
    for (const auto& piece : parent) {
        dir /= piece;
        if (!is_real_dir(dir)) {
            return false;
        }
    }
    return true;
}

void remove_empty_parents(const std::filesystem::path& root, std::filesystem::path dir) {
    // Climbs until a folder can't be removed, for instance because it still holds something. The
    // root is not strictly inside itself, so it stays even when empty.
    while (strictly_inside(root, dir)) {
        if (!fs::remove_empty_dir(dir)) {
            return;
        }
        dir = dir.parent_path();
    }
}

} // namespace

FileTime file_time_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return to_file_time(ns);
}

std::optional<FileTime> retention_cutoff(FileTime now, std::uint64_t days) {
    // Dividing the maximum first keeps the multiplication below from overflowing: the largest
    // accepted value is 21,350,398 days.
    if (days == 0 || days > std::numeric_limits<FileTime>::max() / kFileTimePerDay) {
        return std::nullopt;
    }
    const FileTime span = days * kFileTimePerDay;
    // The subtraction is unsigned and would wrap to a huge cutoff, making nearly every file look
    // expired.
    if (span > now) {
        return std::nullopt;
    }
    return now - span;
}

void walk_inbox(const std::filesystem::path& root_in, FileTime cutoff, std::uint64_t& counter,
                std::uint32_t depth) {
    if (depth > 16) {
        return;
    }
    const std::filesystem::path root = root_in.lexically_normal();
    const std::filesystem::path books = root / ".kestrune";
    if (!is_real_dir(root) || !is_real_dir(books)) {
        return;
    }
    // Read only: the session that may be running owns the index and writes it; entries whose
    // files go here fail their next lookup and drop out there.
    InboxIndex index = InboxIndex::load(books / "index.tsv");
    for (const auto& [key, entry] : index.entries()) {
        if (!entry.stamp || !inside_without_links(root, entry.path)) {
            continue;
        }
        const auto st = fs::lstat_stamp(entry.path);
        if (!st || !st->regular || st->size != entry.size ||
            FileStamp{st->mtime_ns, st->dev, st->ino} != *entry.stamp) {
            continue; // changed since it was stored: the user's now
        }
        // A file written exactly at the cutoff is kept.
        if (to_file_time(st->mtime_ns) >= cutoff) {
            continue;
        }
        if (fs::remove_file(entry.path)) {
            ++counter;
            remove_empty_parents(root, entry.path.lexically_normal().parent_path());
        }
    }
    const std::filesystem::path partial = books / "partial";
    if (!is_real_dir(partial)) {
        return;
    }
    std::error_code ec;
    // With ec, a listing error ends the loop instead of throwing.
    for (std::filesystem::directory_iterator it(partial, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (!fs::utf8(path.filename()).ends_with(".kt.part")) {
            continue;
        }
        const auto st = fs::lstat_stamp(path);
        if (st && st->regular && to_file_time(st->mtime_ns) < cutoff && fs::remove_file(path)) {
            ++counter;
        }
    }
}

} // namespace kt_files
