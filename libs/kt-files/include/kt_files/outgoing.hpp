#pragma once
// The guest's sending side: planning what to send from the chosen files and folders, hashing
// each file on the "kt-hash-{}" workers into its offer, and the table of files waiting, offered
// and being sent, which turns the host's replies into events for the shell. OutgoingTransfers
// belongs to the guest session thread; the hash workers share only the cancel set with it.

#include "kt_core/channel.hpp"
#include "kt_core/unique_fd.hpp"
#include "kt_files/incoming.hpp"
#include "kt_files/kinds.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace kt_files {

inline constexpr std::size_t kMaxPlannedFiles = 5000;
inline constexpr std::uint64_t kMaxPlannedBytes = 10'737'418'240; // 10 GiB

struct PlannedFile {
    std::filesystem::path path;
    std::string folder; // "/"-joined inside a chosen folder; empty for a file chosen by itself
};

struct FolderPlan {
    std::vector<PlannedFile> files;
    std::vector<std::filesystem::path> skipped;
    std::uint64_t total = 0;
    bool truncated = false;
};

FolderPlan plan_folder_send(const std::vector<std::filesystem::path>& paths);
void walk_folder(const std::filesystem::path& folder, const std::string& folder_text,
                 FolderPlan& plan, std::uint32_t depth);

// The file's BLAKE3 as 64 lowercase hexadecimal characters.
std::expected<std::string, std::error_code> hash_file(const std::filesystem::path& path);
std::expected<FileOffer, FileError>
prepare_offer(std::uint64_t id, const std::filesystem::path& path, const std::string& folder);

struct HashJob {
    std::filesystem::path path;
    std::string folder;
    std::uint64_t id = 0;
    std::uint32_t tag32 = 0;
    std::uint16_t tag16 = 0;
};
struct HashReady {
    FileOffer offer;
    std::filesystem::path path;
    std::uint32_t tag32 = 0;
    std::uint16_t tag16 = 0;
};
struct HashFailed {
    std::string name;
    std::uint64_t id = 0;
    std::string text;
};
using HashResult = std::variant<HashReady, HashFailed>;

struct CancelSet {
    std::mutex mutex;
    std::set<std::uint64_t> ids;
};

// The body of one hash worker: runs jobs until the queue is closed and empty.
void hash_thread_main(kt_core::Receiver<HashJob> jobs, kt_core::Sender<HashResult> results,
                      std::shared_ptr<CancelSet> cancelled);

class OutgoingFile {
public:
    // Fails when the file's size is no longer the offer's.
    static std::expected<OutgoingFile, FileError> open(FileOffer offer,
                                                       const std::filesystem::path& path);
    // The next chunk of at most 49,152 bytes; none at the end.
    std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code> next_chunk();
    // Moves the position to min(size, offset).
    std::expected<void, std::error_code> seek(std::uint64_t offset);

    const FileOffer& offer() const { return offer_; }
    std::uint64_t offset() const { return offset_; }

private:
    FileOffer offer_;
    std::string path_;
    kt_core::UniqueFd fd_;
    std::uint64_t offset_ = 0;
};

namespace file_event {
struct Queued {
    std::string name;
    std::string folder;
    std::uint64_t id;
    std::uint64_t size;
    friend bool operator==(const Queued&, const Queued&) = default;
};
struct Progress {
    std::string name;
    std::uint64_t id;
    std::uint64_t sent;
    std::uint64_t total;
    friend bool operator==(const Progress&, const Progress&) = default;
};
struct Done {
    std::string name;
    std::uint64_t id;
    bool existing;
    std::uint32_t tag32;
    std::uint16_t tag16;
    friend bool operator==(const Done&, const Done&) = default;
};
struct Failed {
    std::string name;
    std::string text;
    std::uint64_t id;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Paused {
    std::uint64_t id;
    bool paused;
    friend bool operator==(const Paused&, const Paused&) = default;
};
struct Cancelled {
    std::uint64_t id;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Skipped {
    std::vector<std::string> names;
    bool truncated;
    friend bool operator==(const Skipped&, const Skipped&) = default;
};
} // namespace file_event

using FileEvent =
    std::variant<file_event::Queued, file_event::Progress, file_event::Done, file_event::Failed,
                 file_event::Paused, file_event::Cancelled, file_event::Skipped>;

struct QueuedFile {
    FileOffer offer;
    std::filesystem::path path;
    std::uint32_t tag32 = 0;
    std::uint16_t tag16 = 0;
    bool paused = false;
};

struct ActiveSend {
    OutgoingFile file;
    std::filesystem::path path;
    kt_core::Instant last_progress;
    std::uint32_t tag32 = 0;
    std::uint16_t tag16 = 0;
    bool accepted = false;
    bool paused = false;
};

struct CancelResult {
    std::optional<FileEvent> event;
    bool tell_host = false;
};

class OutgoingTransfers {
public:
    explicit OutgoingTransfers(kt_core::Sender<HashResult> results);
    // Closing the job queue lets the workers end once it is empty.
    ~OutgoingTransfers() = default;

    // Hands a job to the hash workers, starting them on first use; the id becomes pending.
    void submit(HashJob job);

    std::optional<FileEvent> on_hashed(HashResult result);
    std::optional<FileEvent> seek_to(std::uint64_t id, std::uint64_t offset);
    std::optional<FileEvent> fail(std::uint64_t id, std::string text);
    std::optional<FileEvent> complete(std::uint64_t id, bool existing);
    CancelResult cancel(std::uint64_t id);
    std::optional<FileEvent> set_paused(std::uint64_t id, bool paused);
    std::vector<std::uint64_t> all_ids() const;

    // The guest session's own steps: open the first unpaused queued file (its offer goes to the
    // host), and read the next chunk of the first accepted unpaused send.
    std::expected<std::optional<FileOffer>, FileEvent> open_next(kt_core::Instant now);
    std::deque<QueuedFile>& queue() { return queue_; }
    std::vector<ActiveSend>& active() { return active_; }
    const std::map<std::uint64_t, bool>& pending() const { return pending_; }

private:
    kt_core::Sender<HashResult> results_;
    kt_core::Sender<HashJob> jobs_;
    std::shared_ptr<CancelSet> cancelled_ = std::make_shared<CancelSet>();
    std::map<std::uint64_t, bool> pending_;
    std::deque<QueuedFile> queue_;
    std::vector<ActiveSend> active_;
};

} // namespace kt_files
