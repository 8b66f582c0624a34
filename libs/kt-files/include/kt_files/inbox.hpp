#pragma once
// The host's receiving folder of one hosting session: where each guest's files go, the index of
// content already received (".kestrune/index.tsv"), the folder of resumable part files, and the
// tables of running and finished transfers. Owned by the host session thread; not shared.
// Only the retention sweep (walk_inbox) runs elsewhere, and it only reads the index.

#include "kt_core/channel.hpp"
#include "kt_files/incoming.hpp"
#include "kt_files/kinds.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kt_files {

// What identifies the stored file an index entry speaks of: an entry whose file changed in any
// of these (edited in place at the same length, or replaced) no longer vouches for its content.
struct FileStamp {
    std::int64_t mtime_ns = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct IndexEntry {
    std::uint64_t size = 0;
    std::filesystem::path path;
    std::optional<FileStamp> stamp; // absent on lines that carry none: never trusted
};

using IndexClock = std::function<kt_core::Instant()>;

class InboxIndex {
public:
    // Never fails: a missing, unreadable or malformed file gives an empty index.
    static InboxIndex load(std::filesystem::path path, IndexClock clock = {});

    // The path of a stored file with this content, checked on disk; a stale entry is dropped.
    std::optional<std::filesystem::path> lookup(std::string_view digest, std::uint64_t size);
    // Records a stored file (its stamp is read now; a file that cannot be read is not recorded)
    // and saves when the last save is more than 2 seconds old.
    void record(std::string_view digest, std::uint64_t size, const std::filesystem::path& path);
    // Writes index.tmp, syncs it and renames it over index.tsv; only when something changed.
    void save();

    bool dirty() const { return dirty_; }
    const std::filesystem::path& path() const { return path_; }
    const std::map<std::string, IndexEntry>& entries() const { return entries_; }

private:
    std::filesystem::path path_;
    std::map<std::string, IndexEntry> entries_;
    bool dirty_ = false;
    kt_core::Instant last_save_{};
    IndexClock clock_;
};

// A transfer of one guest: (guest id, transfer id).
using TransferKey = std::pair<std::uint32_t, std::uint64_t>;

enum class InboxLayout : std::uint8_t { Guest = 0, Date = 1, Session = 2 };

// A transfer whose answer waits for the file worker (a resume's re-hash, a duplicate's copy, the
// finish of the last byte).
struct PendingOffer {
    FileOffer offer;
    bool resumable_open = false; // holds the content's resumable part file
    bool cancelled = false;      // the guest went: close the result, answer nothing
    bool finishing = false;      // every byte is written: only the finish is left
};

// Work for the file worker (see receive.hpp).
struct OpenResumableJob {
    std::filesystem::path target;
    FilePolicy policy;
    std::filesystem::path partial;
    std::string owner; // Inbox::part_owner of the guest
};
struct CopyDuplicateJob {
    std::filesystem::path source;
    std::filesystem::path target;
    std::string name; // sanitized
};
// The last byte arrived: verify, make durable and move into place. A sync, or a copy to another
// file system, takes as long as the file is big.
struct FinishJob {
    IncomingFile file;
};
// A transfer that stops before its end: a resumable part file is synced before it is closed.
struct CloseJob {
    IncomingFile file;
};
struct FileJob {
    TransferKey key;
    FileOffer offer;
    std::variant<OpenResumableJob, CopyDuplicateJob, FinishJob, CloseJob> work;
};

// How much guests may write: the inbox's file system keeps a reserve free, and one session takes
// at most a total, whatever the files right and the per-file limit allow.
struct SpaceLimits {
    std::uint64_t reserve_bytes = std::uint64_t{256} << 20;
    std::uint64_t session_bytes = std::uint64_t{64} << 30;
    // Free bytes where a path is (the system's statvfs when empty); none when unknown.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;
};

class Inbox {
public:
    // The dated folder comes from the local time given (the session's start).
    static Inbox create(std::filesystem::path root, InboxLayout layout, FilePolicy policy,
                        const std::tm& local_start, IndexClock clock = {});
    // The same, at the computer's local time now.
    static Inbox create(std::filesystem::path root, InboxLayout layout, FilePolicy policy);

    // A moved-from inbox holds no index, so that only one of the two saves it.
    Inbox(Inbox&& other) noexcept;
    Inbox& operator=(Inbox&& other) noexcept;
    // Closes every incoming file without flushing or deleting; saves a changed index.
    ~Inbox();

    std::filesystem::path guest_dir(std::uint32_t guest, std::string_view display_name) const;
    InboxIndex& index();
    bool index_loaded() const { return index_.has_value(); }

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& dated_folder() const { return dated_; }
    const FilePolicy& policy() const { return policy_; }
    std::filesystem::path partial_dir() const;
    // Whose bytes a resumable part file holds. A guest never resumes (and so never learns the
    // length of) what another one sent. A guest known by its account (the user id the
    // signalling server authenticated) owns its bytes across re-joins, a restart of its program
    // and the host's restart: "u" and a hash of the id, so that the id is neither trusted as a
    // file name nor written to disk. Without an account the bytes belong to this session's
    // guest id alone ("g" and the id).
    std::string part_owner(std::uint32_t guest) const;
    // The account of a guest, given when it is admitted; an empty one is none.
    void set_sender(std::uint32_t guest, std::string_view account);
    void forget_sender(std::uint32_t guest);

    std::map<TransferKey, IncomingFile> incoming;
    std::map<TransferKey, std::filesystem::path> completed;
    std::map<TransferKey, PendingOffer> pending;
    // Work for the file worker, taken by the host session thread after each offer.
    std::vector<FileJob> jobs;
    SpaceLimits space;
    // Bytes guests made this session write: chunks and copies of content already held.
    std::uint64_t session_bytes_written = 0;

private:
    Inbox() = default;

    std::filesystem::path root_;
    std::filesystem::path dated_;
    FilePolicy policy_;
    std::optional<InboxIndex> index_;
    IndexClock clock_;
    std::map<std::uint32_t, std::string> owners_;
};

// Windows file time: 100-nanosecond units since 1 January 1601, UTC.
using FileTime = std::uint64_t;
FileTime file_time_now();
// now - days; none when it overflows or falls before the origin, and for 0 days.
std::optional<FileTime> retention_cutoff(FileTime now, std::uint64_t days);

// The retention sweep. It deletes only what the program stored: the received files that the
// index names, unchanged since they were stored, last written before `cutoff`, and the folders
// they leave empty; and old resumable part files. A folder without the ".kestrune" bookkeeping
// folder is not an inbox and is left alone. `counter` grows by one per deleted file.
void walk_inbox(const std::filesystem::path& root, FileTime cutoff, std::uint64_t& counter,
                std::uint32_t depth = 0);

} // namespace kt_files
