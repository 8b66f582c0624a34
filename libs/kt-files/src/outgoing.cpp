/*
 * Prepares files for sending and tracks each transfer until it ends. plan_folder_send expands a
 * selection into a list of files. In OutgoingTransfers, submit places an id in pending_ and hands
 * the job to hashing threads; on_hashed moves the result to queue_, and open_next opens the file
 * and moves it to active_, where seek_to, fail and complete act on it. The hashing threads share
 * only the channels and the mutex-guarded set of cancelled ids with that object.
 */
#include "kt_files/outgoing.hpp"

#include "fs.hpp"
#include "kt_core/text.hpp"
#include "kt_core/thread.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <thread>

namespace kt_files {

namespace {

std::error_code errno_code(int code) {
    return {code, std::system_category()};
}

std::string name_text(const std::filesystem::path& path) {
    return lossy_utf8(fs::utf8(path.filename()));
}

} // namespace

// Uses lstat, so a selected symbolic link is neither folder nor regular file and ends up in
// skipped. Files picked directly get an empty folder text and meet only the limit on the number of
// files, not the extension and byte checks of walk_folder.
FolderPlan plan_folder_send(const std::vector<std::filesystem::path>& paths) {
    FolderPlan plan;
    for (const auto& path : paths) {
        const auto st = fs::lstat_stamp(path);
        if (!st) {
            plan.skipped.push_back(path);
            continue;
        }
        if (st->directory) {
            // A trailing slash leaves no file name: "/home/a/docs/" needs the step to its parent
            // path, "/home/a/docs", before "docs" can be read. The root has no name even then and
            // is called "Dossier".
            std::filesystem::path named = path.lexically_normal();
            if (!named.has_filename()) {
                named = named.parent_path();
            }
            const std::string text = named.has_filename() && named != named.root_path()
                                         ? lossy_utf8(fs::utf8(named.filename()))
                                         : std::string("Dossier");
            walk_folder(path, text, plan, 0);
            continue;
        }
        if (st->regular) {
            if (plan.files.size() >= kMaxPlannedFiles) {
                // The loop goes on after the limit so that unsuitable paths further down are still
                // listed as skipped; walk_folder returns at once when the flag is set.
                plan.truncated = true;
                continue;
            }
            plan.total += st->size;
            plan.files.push_back(PlannedFile{path, {}});
            continue;
        }
        plan.skipped.push_back(path);
    }
    return plan;
}

// Goes depth first through one folder, adding to the plan shared by the whole recursion. The
// starting folder has depth 0, so levels 0 to 16 are read and deeper ones are left out without
// setting truncated.
void walk_folder(const std::filesystem::path& folder, const std::string& folder_text,
                 FolderPlan& plan, std::uint32_t depth) {
    if (depth > 16 || plan.truncated) {
        return;
    }
    std::error_code ec;
    std::vector<std::pair<std::string, std::filesystem::path>> entries;
    // The error_code forms do not throw on a failed listing. An error part-way ends the loop, and
    // the entries gathered so far are still used.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        entries.emplace_back(fs::lower_case(lossy_utf8(fs::utf8(it->path().filename()))),
                             it->path());
    }
    if (ec && entries.empty()) {
        return;
    }
    // Directory order is arbitrary, so entries are sorted by lower-case name; names that differ
    // only in case keep the order in which they were listed.
    std::ranges::stable_sort(entries, {}, &std::pair<std::string, std::filesystem::path>::first);
    for (const auto& [lower, path] : entries) {
        const std::string name = fs::utf8(path.filename());
        // The comparison uses the lower-case name, so "Thumbs.db" matches too. Hidden and system
        // files are left out silently, whereas a refused extension is recorded in skipped.
        if (name.starts_with('.') || lower == "desktop.ini" || lower == "thumbs.db") {
            continue;
        }
        const auto st = fs::lstat_stamp(path);
        // Links are not followed: one that points to a parent folder would send the recursion
        // round in circles, and others could bring in files from outside the chosen folder.
        if (!st || st->link) {
            continue;
        }
        if (st->directory) {
            walk_folder(path, fmt::format("{}/{}", folder_text, lossy_utf8(name)), plan, depth + 1);
        } else if (!is_allowed_extension(lower_extension_of_name(name))) {
            plan.skipped.push_back(path);
        } else if (plan.files.size() < kMaxPlannedFiles &&
                   plan.total + st->size <= kMaxPlannedBytes) {
            plan.total += st->size;
            // The receiving side's sanitize_folder_path refuses a text that starts with '/', so
            // leading slashes are removed before the text enters the plan.
            std::string text = folder_text;
            while (text.starts_with('/')) {
                text.erase(0, 1);
            }
            plan.files.push_back(PlannedFile{path, std::move(text)});
        } else {
            plan.truncated = true;
        }
        // The first file over a limit ends the walk, even if a smaller one later would fit.
        // Callers up the recursion see the same flag after their own call and return as well.
        if (plan.truncated) {
            return;
        }
    }
}

// Feeds the file to BLAKE3 block by block, so memory use stays at one block whatever the file
// size.
std::expected<std::string, std::error_code> hash_file(const std::filesystem::path& path) {
    auto fd = fs::open_read(path);
    if (!fd) {
        return std::unexpected(errno_code(fd.error()));
    }
    Blake3 hasher;
    std::vector<std::uint8_t> block(kReadBlockBytes);
    std::uint64_t offset = 0;
    for (;;) {
        auto got = fs::read_full_at(fd->get(), block.data(), block.size(), offset);
        if (!got) {
            // Handled like the end of the file: the digest then covers the bytes read up to here.
            if (got.error() == EPIPE) {
                break;
            }
            return std::unexpected(errno_code(got.error()));
        }
        if (*got == 0) {
            break;
        }
        hasher.update(block.data(), *got);
        offset += *got;
    }
    return hasher.hex();
}

// Runs the cheap checks first and the hash last, because hashing reads the whole file. A refused
// name, size or type therefore costs no long read.
std::expected<FileOffer, FileError>
prepare_offer(std::uint64_t id, const std::filesystem::path& path, const std::string& folder) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) {
        return std::unexpected(FileError::from_io(ec));
    }
    if (std::filesystem::is_directory(status) || std::filesystem::is_symlink(status)) {
        return std::unexpected(FileError{file_error::InvalidName{}});
    }
    const std::string name = fs::utf8(path.filename());
    // The offer carries the name as text. If lossy_utf8 changes it, the name holds bytes that are
    // not valid UTF-8, and the receiver would see a different one.
    if (name.empty() || lossy_utf8(name) != name) {
        return std::unexpected(FileError{file_error::InvalidName{}});
    }
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        return std::unexpected(FileError::from_io(ec));
    }
    // The digest is a 64-character placeholder and the folder is empty while check_offer runs;
    // both are filled in once the hash is known.
    FileOffer offer{id, name, size, std::string(64, '0'), {}};
    if (auto checked = check_offer(offer, guest_policy()); !checked) {
        return std::unexpected(checked.error());
    }
    auto digest = hash_file(path);
    if (!digest) {
        return std::unexpected(FileError::from_io(digest.error()));
    }
    offer.digest = std::move(*digest);
    offer.folder = folder;
    return offer;
}

// Body of each hashing thread: takes jobs from the shared channel until recv yields nothing. It
// works on its own copies and handles, not on OutgoingTransfers.
void hash_thread_main(kt_core::Receiver<HashJob> jobs, kt_core::Sender<HashResult> results,
                      std::shared_ptr<CancelSet> cancelled) {
    while (auto job = jobs.recv()) {
        {
            // The lock covers only the look-up, so a long hash does not block cancel. Erasing uses
            // the mark up. A cancel that comes after this point is caught by on_hashed, which no
            // longer finds the id in pending_.
            std::lock_guard lock(cancelled->mutex);
            if (cancelled->ids.erase(job->id) > 0) {
                continue;
            }
        }
        auto offer = prepare_offer(job->id, job->path, job->folder);
        HashResult result =
            offer ? HashResult(HashReady{std::move(*offer), job->path, job->tag32, job->tag16})
                  : HashResult(HashFailed{name_text(job->path), job->id, offer.error().display()});
        (void)results.send(std::move(result));
    }
}

std::expected<OutgoingFile, FileError> OutgoingFile::open(FileOffer offer,
                                                          const std::filesystem::path& path) {
    auto fd = fs::open_read(path);
    if (!fd) {
        return std::unexpected(FileError::from_errno(fd.error()));
    }
    auto st = fs::fstat_stamp(fd->get());
    if (!st) {
        return std::unexpected(FileError::from_errno(st.error()));
    }
    // The size is read from the open descriptor, so it belongs to the very file that will be sent,
    // even if the path is later given to another one. It must still equal the size announced in
    // the offer.
    if (st->size != offer.size) {
        return std::unexpected(FileError::write("le fichier a changé pendant l'envoi"));
    }
    OutgoingFile file;
    file.offer_ = std::move(offer);
    file.path_ = fs::utf8(path);
    file.fd_ = std::move(*fd);
    return file;
}

// Three outcomes: a chunk, nullopt at the end, or an error. A file of two and a half chunks gives
// two full chunks, one half chunk, then nullopt.
std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code>
OutgoingFile::next_chunk() {
    if (offset_ >= offer_.size) {
        return std::nullopt;
    }
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(offer_.size - offset_, kChunkBytes));
    std::vector<std::uint8_t> bytes(n);
    auto got = fs::read_full_at(fd_.get(), bytes.data(), n, offset_);
    if (!got) {
        return std::unexpected(errno_code(got.error()));
    }
    if (*got != n) {
        // The file shrank after it was opened: the host's digest check would fail anyway.
        return std::unexpected(errno_code(EIO));
    }
    // Moves on only after a complete read, so a failed call leaves the position where it was.
    offset_ += n;
    return bytes;
}

std::expected<void, std::error_code> OutgoingFile::seek(std::uint64_t offset) {
    // An offset past the end is clamped to the size, after which next_chunk reports the end
    // straight away.
    offset_ = std::min(offer_.size, offset);
    return {};
}

OutgoingTransfers::OutgoingTransfers(kt_core::Sender<HashResult> results)
    : results_(std::move(results)) {}

void OutgoingTransfers::submit(HashJob job) {
    // The threads start with the first job, so an object that sends nothing creates none.
    if (!jobs_) {
        auto [tx, rx] = kt_core::Channel<HashJob>::unbounded();
        const unsigned cpus = std::thread::hardware_concurrency();
        // hardware_concurrency may return 0 for "unknown", which gives 2 threads; 1 processor
        // gives 1 thread and 16 give 4.
        const unsigned count = cpus == 0 ? 2 : std::min(cpus, 4u);
        for (unsigned i = 0; i < count; ++i) {
            // The lambda captures copies of the channel ends and of the shared cancel set, not
            // this, because a detached thread may outlive the object.
            auto thread = kt_core::spawn(fmt::format("kt-hash-{}", i),
                                         [rx, results = results_, cancelled = cancelled_] {
                                             hash_thread_main(rx, results, cancelled);
                                         });
            if (thread) {
                thread->detach();
            }
        }
        jobs_ = std::move(tx);
    }
    // Must come before the send: it reads job.id before job is moved away, and it makes the id
    // known before a result can return. The value is the paused flag.
    pending_[job.id] = false;
    (void)jobs_.send(std::move(job));
}

// Gives an event only for a failure; success just moves the entry to queue_. A result whose id is
// no longer pending belongs to a cancelled job and is dropped.
std::optional<FileEvent> OutgoingTransfers::on_hashed(HashResult result) {
    if (auto* failed = std::get_if<HashFailed>(&result)) {
        if (pending_.erase(failed->id) == 0) {
            return std::nullopt;
        }
        return file_event::Failed{failed->name, failed->text, failed->id};
    }
    auto& ready = std::get<HashReady>(result);
    const auto it = pending_.find(ready.offer.id);
    if (it == pending_.end()) {
        return std::nullopt;
    }
    // Read before the erase, so a pause requested during hashing carries over to the queued file.
    const bool paused = it->second;
    pending_.erase(it);
    queue_.push_back(QueuedFile{std::move(ready.offer), std::move(ready.path), ready.tag32,
                                ready.tag16, paused});
    return std::nullopt;
}

// Applies the receiver's answer: sending starts at the given offset, which is above 0 for a
// resumed transfer, and the send is marked accepted. An id that is not active is ignored.
std::optional<FileEvent> OutgoingTransfers::seek_to(std::uint64_t id, std::uint64_t offset) {
    const auto it = std::ranges::find_if(
        active_, [id](const ActiveSend& s) { return s.file.offer().id == id; });
    if (it == active_.end()) {
        return std::nullopt;
    }
    if (auto moved = it->file.seek(offset); !moved) {
        std::string name = it->file.offer().name;
        active_.erase(it);
        return file_event::Failed{std::move(name), io_error_text(moved.error()), id};
    }
    it->accepted = true;
    return std::nullopt;
}

std::optional<FileEvent> OutgoingTransfers::fail(std::uint64_t id, std::string text) {
    const auto it = std::ranges::find_if(
        active_, [id](const ActiveSend& s) { return s.file.offer().id == id; });
    if (it == active_.end()) {
        return std::nullopt;
    }
    // Copied before the erase, which destroys the ActiveSend that holds the name.
    std::string name = it->file.offer().name;
    active_.erase(it);
    return file_event::Failed{std::move(name), std::move(text), id};
}

std::optional<FileEvent> OutgoingTransfers::complete(std::uint64_t id, bool existing) {
    const auto it = std::ranges::find_if(
        active_, [id](const ActiveSend& s) { return s.file.offer().id == id; });
    if (it == active_.end()) {
        return std::nullopt;
    }
    // Takes what the event needs from the entry before it is erased.
    file_event::Done done{it->file.offer().name, id, existing, it->tag32, it->tag16};
    active_.erase(it);
    return done;
}

// Looks for the id stage by stage: pending, queued, active. The flag in the result is true only
// for an active send, whose offer open_next has already given out.
CancelResult OutgoingTransfers::cancel(std::uint64_t id) {
    if (pending_.erase(id) > 0) {
        // Only the id set is shared with the hashing threads. pending_, queue_ and active_ are
        // used without a lock, so calls on this object must not overlap.
        std::lock_guard lock(cancelled_->mutex);
        cancelled_->ids.insert(id);
        return {file_event::Cancelled{id}, false};
    }
    if (const auto it =
            std::ranges::find_if(queue_, [id](const QueuedFile& q) { return q.offer.id == id; });
        it != queue_.end()) {
        queue_.erase(it);
        return {file_event::Cancelled{id}, false};
    }
    if (const auto it = std::ranges::find_if(
            active_, [id](const ActiveSend& s) { return s.file.offer().id == id; });
        it != active_.end()) {
        active_.erase(it);
        return {file_event::Cancelled{id}, true};
    }
    return {};
}

// Sets the flag in whichever stage holds the id; on_hashed and open_next treat it differently, the
// first carrying it along and the second passing over paused files.
std::optional<FileEvent> OutgoingTransfers::set_paused(std::uint64_t id, bool paused) {
    bool found = false;
    if (const auto it = pending_.find(id); it != pending_.end()) {
        it->second = paused;
        found = true;
    }
    for (auto& q : queue_) {
        if (q.offer.id == id) {
            q.paused = paused;
            found = true;
        }
    }
    for (auto& s : active_) {
        if (s.file.offer().id == id) {
            s.paused = paused;
            found = true;
        }
    }
    if (!found) {
        return std::nullopt;
    }
    return file_event::Paused{id, paused};
}

std::vector<std::uint64_t> OutgoingTransfers::all_ids() const {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, paused] : pending_) {
        ids.push_back(id);
    }
    for (const auto& q : queue_) {
        ids.push_back(q.offer.id);
    }
    for (const auto& s : active_) {
        ids.push_back(s.file.offer().id);
    }
    return ids;
}

// Takes the oldest queued file that is not paused, so a paused one does not hold up those behind
// it. nullopt means that nothing is ready, and the error side carries the Failed event.
std::expected<std::optional<FileOffer>, FileEvent>
OutgoingTransfers::open_next(kt_core::Instant now) {
    const auto it = std::ranges::find_if(queue_, [](const QueuedFile& q) { return !q.paused; });
    if (it == queue_.end()) {
        return std::nullopt;
    }
    QueuedFile next = std::move(*it);
    // Removed before the open, so a file that cannot be opened is reported once and not tried
    // again.
    queue_.erase(it);
    const std::uint64_t id = next.offer.id;
    const std::string name = next.offer.name;
    auto file = OutgoingFile::open(next.offer, next.path);
    if (!file) {
        return std::unexpected(file_event::Failed{name, file.error().display(), id});
    }
    // Copied before file is moved into active_, since offer() refers to the object being moved.
    FileOffer offer = file->offer();
    active_.push_back(ActiveSend{std::move(*file), std::move(next.path), now, next.tag32,
                                 next.tag16, false, false});
    return offer;
}

} // namespace kt_files
