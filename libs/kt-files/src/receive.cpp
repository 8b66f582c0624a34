/*
 * Handles the receiving side of file transfers, from offer to stored file. accept_offer refuses an
 * offer, answers it at once, or defers it; chunks then go through receive_chunk to the open file.
 * Slow disk work is queued as a FileJob in inbox.jobs: run_file_job carries it out without
 * touching the Inbox, and complete_file_job applies the result. A transfer is keyed by guest and
 * id and moves between the pending, incoming and completed maps, which the space, limit and
 * duplicate checks read.
 */
#include "kt_files/receive.hpp"

#include "fs.hpp"
#include "kt_core/arith.hpp"
#include "kt_core/text.hpp"
#include "kt_proto/encoding.hpp"

#include <algorithm>

namespace kt_files {

namespace {

// Counts running and waiting transfers of one guest together.
constexpr std::size_t kMaxTransfersPerGuest = 8;

// Ignores the case of ASCII letters, so hex digests "AB12" and "ab12" are equal.
bool same_digest(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

template <class Map>
std::size_t count_guest(const Map& map, std::uint32_t guest) {
    // Works for both maps because their keys are pairs that start with the guest.
    return static_cast<std::size_t>(std::ranges::count_if(
        map, [guest](const auto& entry) { return entry.first.first == guest; }));
}

// The sender's resumable part file of this content is taken by a running transfer of the same
// owner (this guest, or the same account under another guest id: a program started again while
// its old link still counts), or by one whose opening is with the file worker.
bool digest_in_use(const Inbox& inbox, std::uint32_t guest, std::string_view digest) {
    const std::string owner = inbox.part_owner(guest);
    const auto same_owner = [&](std::uint32_t other) {
        return other == guest || inbox.part_owner(other) == owner;
    };
    const bool incoming = std::ranges::any_of(inbox.incoming, [&](const auto& entry) {
        return same_owner(entry.first.first) && same_digest(entry.second.offer().digest, digest);
    });
    // A waiting entry counts only if it holds the resumable part file; a queued duplicate copy
    // does not, so it does not get in the way of a resume.
    const bool pending = std::ranges::any_of(inbox.pending, [&](const auto& entry) {
        return same_owner(entry.first.first) && entry.second.resumable_open &&
               same_digest(entry.second.offer.digest, digest);
    });
    return incoming || pending;
}

// Bytes already promised: what running and waiting transfers will still write.
std::uint64_t promised_bytes(const Inbox& inbox) {
    std::uint64_t total = 0;
    for (const auto& [key, file] : inbox.incoming) {
        // The min keeps the unsigned subtraction from wrapping: size 100 with 30 written leaves
        // 70, and a count above the size leaves 0.
        total += file.offer().size - std::min(file.written(), file.offer().size);
    }
    for (const auto& [key, waiting] : inbox.pending) {
        // A file being finished has its bytes on disk already. Other waiting entries count in
        // full, even if part of a resumed file turns out to be there.
        total += waiting.finishing ? 0 : waiting.offer.size;
    }
    return total;
}

// Returns the refusal text, or nullopt when the file fits or the free space is unknown.
std::optional<std::string> check_space(const Inbox& inbox, std::uint64_t size) {
    const std::uint64_t promised = promised_bytes(inbox);
    // Saturating sums keep a huge announced size from wrapping round to a small total. With 40
    // written, 30 promised and a size of 50, the sum 120 exceeds a limit of 100 and the offer is
    // refused.
    const std::uint64_t session_after =
        kt_core::sat_add(kt_core::sat_add(inbox.session_bytes_written, promised), size);
    if (session_after > inbox.space.session_bytes) {
        return "Limite de réception de la session atteinte.";
    }
    // A callback set in inbox.space takes the place of the file system query.
    const std::optional<std::uint64_t> free = inbox.space.free_bytes
                                                  ? inbox.space.free_bytes(inbox.root())
                                                  : [&]() -> std::optional<std::uint64_t> {
        auto bytes = fs::free_bytes(inbox.root());
        return bytes ? std::optional(*bytes) : std::nullopt;
    }();
    if (!free) {
        return std::nullopt; // unknown: the writes themselves will tell
    }
    // The reserve stays untouched, and the subtraction stops at 0. With 100 free, 20 reserved and
    // 30 promised, a file of 50 just fits: 80 against 80. Bytes already written are not added, as
    // they have left the free count.
    const std::uint64_t usable = kt_core::sat_sub(*free, inbox.space.reserve_bytes);
    if (kt_core::sat_add(promised, size) > usable) {
        return "Espace disque insuffisant sur l'ordinateur de l'hôte.";
    }
    return std::nullopt;
}

// The part file beside the target adds ".part" and the numbering " (10000)" to the name.
constexpr std::uint64_t kNameGrowthBytes = 5 + 8;

bool fits_file_system(const std::filesystem::path& where, std::string_view name,
                      const std::filesystem::path& folder) {
    const auto max = fs::name_max(where);
    if (!max) {
        return true; // unknown: creating the file will tell
    }
    // With a limit of 255 bytes, a name of 242 fits (242 + 13 = 255) and one of 243 does not.
    if (name.size() + kNameGrowthBytes > *max) {
        return false;
    }
    // Folder parts are given room for the numbering but not for ".part", so 247 bytes is the
    // longest part under a limit of 255.
    return std::ranges::all_of(folder, [&](const std::filesystem::path& part) {
        return fs::utf8(part).size() + 8 <= *max;
    });
}

// Asks the disk again, because a file stored earlier may since have been removed, replaced or
// changed in size.
bool usable_completed(const std::filesystem::path& path, std::uint64_t size) {
    const auto st = fs::lstat_stamp(path);
    return st && st->regular && st->size == size;
}

// Whether reopening the content's part file would read kept bytes back: only then is the
// opening worth handing to the file worker.
bool resume_needs_rehash(const Inbox& inbox, std::uint32_t guest, const FileOffer& offer) {
    const auto st = fs::lstat_stamp(inbox.partial_dir() /
                                    resumable_part_name(inbox.part_owner(guest), offer.digest));
    // Less than one chunk of kept data is cheap enough to read on the spot. The min also means
    // that an offer smaller than one chunk is not sent to the worker for this.
    return st && st->regular && std::min(st->size, offer.size) >= kChunkBytes;
}

// The transfer stays taken (a repeated offer waits for the same answer) until the worker has
// finished the file.
void finish_later(Inbox& inbox, std::uint32_t guest, IncomingFile file) {
    const FileOffer offer = file.offer();
    const TransferKey key{guest, offer.id};
    // Marked as finishing, so promised_bytes counts nothing more for it, while the per-guest limit
    // and digest_in_use still see it.
    inbox.pending.insert_or_assign(key, PendingOffer{offer, file.resumable(), false, true});
    inbox.jobs.push_back(FileJob{key, offer, FinishJob{std::move(file)}});
}

// Leaves no pending entry, so the same key can be offered again before the worker has closed the
// old file.
void close_later(Inbox& inbox, const TransferKey& key, IncomingFile file) {
    FileOffer offer = file.offer();
    inbox.jobs.push_back(FileJob{key, std::move(offer), CloseJob{std::move(file)}});
}

// Step 9 of an offer: an empty file or a part file that already holds everything needs only its
// finish.
OfferDecision settle(Inbox& inbox, std::uint32_t guest, IncomingFile file, std::uint64_t offset) {
    // A copy, because file is moved away below while the offer's id and size are still needed.
    const FileOffer offer = file.offer();
    if (offer.size == 0 || offset >= offer.size) {
        finish_later(inbox, guest, std::move(file));
        return Deferred{};
    }
    inbox.incoming.insert_or_assign(TransferKey{guest, offer.id}, std::move(file));
    return Accept{offset};
}

} // namespace

// Decides in a fixed order: limit, known transfers, validity of names, duplicates, space, and only
// then the opening of a file. Deferred means that the reply comes later through complete_file_job;
// Accept carries the offset from which the sender is to start.
OfferDecision accept_offer(Inbox& inbox, std::uint32_t guest, std::string_view display_name,
                           const FileOffer& offer) {
    const TransferKey key{guest, offer.id};
    // The new offer is not in the maps yet, hence >=: with 5 running and 3 waiting, the next one
    // is refused.
    if (count_guest(inbox.incoming, guest) + count_guest(inbox.pending, guest) >=
        kMaxTransfersPerGuest) {
        return Refuse{"Trop de transferts en cours."};
    }
    // The sender may not have learnt that the transfer ended. It gets the same result again if the
    // stored file still has the right size; otherwise the id is refused and not received a second
    // time.
    if (const auto done = inbox.completed.find(key); done != inbox.completed.end()) {
        if (usable_completed(done->second, offer.size)) {
            return Ended{Received{offer.name, done->second, offer.id, false}};
        }
        return Refuse{"Transfert déjà connu."};
    }
    if (const auto waiting = inbox.pending.find(key); waiting != inbox.pending.end()) {
        // The guest re-joined and offers again while the worker still prepares the first
        // offer: that one's answer serves both.
        waiting->second.cancelled = false;
        return Deferred{};
    }
    if (const auto running = inbox.incoming.find(key); running != inbox.incoming.end()) {
        // The old file is taken out before the checks below, otherwise this transfer would find
        // its own digest in use and count its own remaining bytes as promised.
        close_later(inbox, key, std::move(running->second));
        inbox.incoming.erase(running);
    }
    auto name = check_offer(offer, inbox.policy());
    if (!name) {
        return Refuse{name.error().display()};
    }
    auto folder = sanitize_folder_path(offer.folder);
    if (!folder) {
        return Refuse{"Nom de dossier invalide."};
    }
    if (!fits_file_system(inbox.root(), *name, *folder)) {
        return Refuse{"Nom de fichier trop long."};
    }

    std::filesystem::path target = inbox.guest_dir(guest, display_name);
    if (!folder->empty()) {
        target /= *folder;
    }

    // Empty files all have the same content, so looking for a duplicate gains nothing;
    // finish_transfer leaves them out of the index too.
    if (offer.size != 0) {
        if (auto existing = inbox.index().lookup(offer.digest, offer.size)) {
            // The content already lies in the right folder under the right name, so the transfer
            // ends without a byte sent or copied.
            if (existing->parent_path() == target &&
                lossy_equals(fs::utf8(existing->filename()), *name)) {
                inbox.completed.insert_or_assign(key, *existing);
                return Ended{Received{offer.name, *existing, offer.id, true}};
            }
            // A copy takes as much disk space as a transfer, so the same check applies. The
            // pending entry then keeps its bytes counted as promised until complete_file_job books
            // them as written.
            if (auto short_of = check_space(inbox, offer.size)) {
                return Refuse{std::move(*short_of)};
            }
            inbox.pending.insert_or_assign(key, PendingOffer{offer, false, false});
            inbox.jobs.push_back(
                FileJob{key, offer, CopyDuplicateJob{*existing, target, std::move(*name)}});
            return Deferred{};
        }
    }

    if (auto short_of = check_space(inbox, offer.size)) {
        return Refuse{std::move(*short_of)};
    }
    // One part file cannot serve two writers, so this transfer gets a file of its own and starts
    // from offset 0.
    if (digest_in_use(inbox, guest, offer.digest)) {
        auto file = IncomingFile::create(target, offer, inbox.policy());
        if (!file) {
            return Refuse{file.error().display()};
        }
        return settle(inbox, guest, std::move(*file), 0);
    }
    if (resume_needs_rehash(inbox, guest, offer)) {
        // Recorded as a resumable opening, so that a second offer of the same content sees the
        // part file as taken while the job is queued.
        inbox.pending.insert_or_assign(key, PendingOffer{offer, true, false});
        inbox.jobs.push_back(FileJob{key, offer,
                                     OpenResumableJob{target, inbox.policy(), inbox.partial_dir(),
                                                      inbox.part_owner(guest)}});
        return Deferred{};
    }
    // Done directly, as there is less than one chunk of kept data to read back.
    auto opened = IncomingFile::open_resumable(target, offer, inbox.policy(), inbox.partial_dir(),
                                               inbox.part_owner(guest));
    if (!opened) {
        return Refuse{opened.error().display()};
    }
    return settle(inbox, guest, std::move(opened->first), opened->second);
}

Refuse files_not_allowed() {
    return Refuse{"L'hôte n'autorise pas l'envoi de fichiers."};
}

OfferDecision offer_file(Inbox& inbox, std::uint32_t guest, std::string_view display_name,
                         bool files_right, const FileOffer& offer) {
    // Tested before the inbox is consulted, so a guest without the right changes nothing in it.
    if (!files_right) {
        return files_not_allowed();
    }
    return accept_offer(inbox, guest, display_name, offer);
}

// Returns an outcome only on failure. Success is reported later by complete_file_job, and a chunk
// for an unknown key, such as one still on its way when the transfer was closed, is dropped.
std::optional<TransferOutcome> receive_chunk(Inbox& inbox, std::uint32_t guest,
                                             const FileChunk& chunk) {
    const auto it = inbox.incoming.find(TransferKey{guest, chunk.id});
    if (it == inbox.incoming.end()) {
        return std::nullopt;
    }
    const std::uint64_t before = it->second.written();
    auto written = it->second.write(chunk);
    // Books the real growth, even if write failed, since some bytes may have been stored before
    // the error.
    inbox.session_bytes_written += it->second.written() - before;
    if (written && it->second.written() < it->second.offer().size) {
        return std::nullopt;
    }
    // The transfer leaves the map in both remaining cases, failed or complete. The file is moved
    // out first because the erase destroys the entry.
    IncomingFile file = std::move(it->second);
    inbox.incoming.erase(it);
    if (!written) {
        file.abort();
        return finish_transfer(inbox, guest, file.offer(), std::unexpected(written.error()));
    }
    finish_later(inbox, guest, std::move(file));
    return std::nullopt;
}

// Turns the result of a write or finish into the outcome for the guest. Only a completed file
// enters the completed map, where a repeated offer finds it, and the index, where other transfers
// find it as a duplicate source.
TransferOutcome finish_transfer(Inbox& inbox, std::uint32_t guest, const FileOffer& offer,
                                WriteResult result) {
    if (!result) {
        return Failed{offer.name, result.error().display(), offer.id};
    }
    const auto* done = std::get_if<Completed>(&*result);
    if (done == nullptr) {
        return Failed{offer.name, "Transfert incomplet.", offer.id};
    }
    inbox.completed.insert_or_assign(TransferKey{guest, offer.id}, done->path);
    if (offer.size != 0) {
        inbox.index().record(offer.digest, offer.size, done->path);
    }
    return Received{offer.name, done->path, offer.id, false};
}

void IncomingTransfers::close(Inbox& inbox, std::uint32_t guest, std::uint64_t id) {
    const TransferKey key{guest, id};
    if (const auto it = inbox.incoming.find(key); it != inbox.incoming.end()) {
        close_later(inbox, key, std::move(it->second));
        inbox.incoming.erase(it);
    }
    // The worker may be holding this file, so the entry is only marked; complete_file_job sees the
    // mark and suppresses the reply or closes the file.
    if (const auto it = inbox.pending.find(key); it != inbox.pending.end()) {
        it->second.cancelled = true;
    }
}

void IncomingTransfers::drop_guest(Inbox& inbox, std::uint32_t guest) {
    // The ids are gathered first because close erases from inbox.incoming, which would invalidate
    // the loop's iterator.
    std::vector<std::uint64_t> ids;
    for (const auto& [key, file] : inbox.incoming) {
        if (key.first == guest) {
            ids.push_back(key.second);
        }
    }
    for (auto& [key, offer] : inbox.pending) {
        if (key.first == guest) {
            ids.push_back(key.second);
        }
    }
    for (const std::uint64_t id : ids) {
        close(inbox, guest, id);
    }
}

// Goes further than drop_guest: the completed transfers are forgotten as well, so a later offer
// under the same key is treated as new.
void IncomingTransfers::close_guest(Inbox& inbox, std::uint32_t guest) {
    drop_guest(inbox, guest);
    inbox.forget_sender(guest);
    std::erase_if(inbox.completed,
                  [guest](const auto& entry) { return entry.first.first == guest; });
    if (inbox.index_loaded()) {
        inbox.index().save();
    }
}

std::optional<std::filesystem::path>
CompletedTransfers::path(const Inbox& inbox, std::uint32_t guest, std::uint64_t id) {
    const auto it = inbox.completed.find(TransferKey{guest, id});
    if (it == inbox.completed.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Applies what run_file_job produced. The result is matched by key with the pending entry, and one
// without an entry is ignored.
std::optional<OfferReply> complete_file_job(Inbox& inbox, FileJobResult result) {
    // The key of a closed file may already belong to the same transfer offered again.
    if (std::holds_alternative<Closed>(result.outcome)) {
        return std::nullopt;
    }
    const auto it = inbox.pending.find(result.key);
    if (it == inbox.pending.end()) {
        return std::nullopt;
    }
    const PendingOffer waiting = std::move(it->second);
    // Must come before the outcome is handled: settle may put the same key back into pending
    // through finish_later, and a later erase would remove that new entry.
    inbox.pending.erase(it);
    const auto [guest, id] = result.key;
    // Suppresses the answer for a transfer closed in the meantime. The decision passed in has been
    // evaluated by then, so its effects on the inbox remain.
    auto reply = [&](OfferDecision decision) -> std::optional<OfferReply> {
        if (waiting.cancelled) {
            return std::nullopt;
        }
        return OfferReply{guest, id, waiting.offer.name, std::move(decision)};
    };
    if (auto* finished = std::get_if<Finished>(&result.outcome)) {
        WriteResult written = finished->path ? WriteResult(Completed{std::move(*finished->path)})
                                             : WriteResult(std::unexpected(finished->path.error()));
        // Does not go through reply: a finish is reported even if the transfer was cancelled while
        // the worker was busy, since its outcome is settled.
        return OfferReply{guest, id, waiting.offer.name,
                          Ended{finish_transfer(inbox, guest, waiting.offer, std::move(written))}};
    }
    if (auto* opened =
            std::get_if<std::expected<std::pair<IncomingFile, std::uint64_t>, FileError>>(
                &result.outcome)) {
        if (!*opened) {
            return reply(Refuse{opened->error().display()});
        }
        // Checked before settle, which would place the file in incoming although nobody is sending
        // to it any more. The open file goes back to the worker to be closed.
        if (waiting.cancelled) {
            close_later(inbox, result.key, std::move((*opened)->first));
            return std::nullopt;
        }
        return reply(settle(inbox, guest, std::move((*opened)->first), (*opened)->second));
    }
    // The other three alternatives are handled above. A new kind of result needs its own branch
    // before this line, or std::get throws.
    auto& copied = std::get<std::expected<std::filesystem::path, std::string>>(result.outcome);
    if (!copied) {
        return reply(Refuse{copied.error()});
    }
    // The copy exists on disk even if the transfer was cancelled, so it is recorded and its bytes
    // are booked before reply decides whether to answer.
    inbox.completed.insert_or_assign(result.key, *copied);
    inbox.session_bytes_written += waiting.offer.size;
    return reply(Ended{Received{waiting.offer.name, *copied, id, true}});
}

// Does the worker's part on the calling thread and returns the replies that are ready to send.
std::vector<OfferReply> run_file_jobs_here(Inbox& inbox) {
    std::vector<OfferReply> replies;
    while (!inbox.jobs.empty()) {
        // Completing a job can queue another one, for example the finish of a part file that turns
        // out to be whole. Taking the list out first keeps this loop valid, and the outer loop
        // picks up the additions.
        for (auto& job : std::exchange(inbox.jobs, {})) {
            auto reply = complete_file_job(inbox, run_file_job(std::move(job)));
            // Deferred means that a further job was queued for the same transfer; the reply comes
            // from that one.
            if (reply && !std::holds_alternative<Deferred>(reply->decision)) {
                replies.push_back(std::move(*reply));
            }
        }
    }
    return replies;
}

// Uses only what the job carries and no Inbox, so it can run apart from the code that owns the
// inbox. The key travels along so that complete_file_job can find the entry.
FileJobResult run_file_job(FileJob job) {
    if (auto* finish = std::get_if<FinishJob>(&job.work)) {
        auto done = finish->file.finish();
        // The failed file is aborted here, while the error itself still travels on in done.
        if (!done) {
            finish->file.abort();
        }
        return FileJobResult{job.key, Finished{std::move(done)}};
    }
    if (auto* stop = std::get_if<CloseJob>(&job.work)) {
        stop->file.close(true);
        return FileJobResult{job.key, Closed{}};
    }
    if (auto* open = std::get_if<OpenResumableJob>(&job.work)) {
        return FileJobResult{job.key,
                             IncomingFile::open_resumable(open->target, job.offer, open->policy,
                                                          open->partial, open->owner)};
    }
    const auto& copy = std::get<CopyDuplicateJob>(job.work);
    using Copied = std::expected<std::filesystem::path, std::string>;
    // The target folder may not exist yet, and it has to be there before the copy is placed in it.
    if (auto made = fs::create_dirs(copy.target); !made) {
        return FileJobResult{job.key,
                             Copied(std::unexpected(kt_core::OsError{made.error()}.display()))};
    }
    auto done = copy_into_place(copy.source, copy.target, copy.name);
    if (!done) {
        return FileJobResult{job.key,
                             Copied(std::unexpected(kt_core::OsError{done.error()}.display()))};
    }
    return FileJobResult{job.key, Copied(std::move(*done))};
}

// Reads id, offset and length as varints, then the payload; encode_file_chunk must write them in
// the same order.
std::optional<FileChunk> decode_file_chunk(std::span<const std::uint8_t> message) {
    kt_proto::Reader reader(message);
    const auto id = kt_proto::take_varint_u64(reader);
    // After a failed read, the empty value is passed down the chain, so nothing more is read and
    // the single test below covers all three fields.
    const auto offset = id ? kt_proto::take_varint_u64(reader) : id;
    const auto length = offset ? kt_proto::take_varint_u64(reader) : offset;
    // The length comes from the message, so it is compared with the bytes that remain before it is
    // narrowed and used.
    if (!id || !offset || !length || *length > reader.remaining()) {
        return std::nullopt;
    }
    kt_proto::ByteView bytes;
    reader.take_raw(static_cast<std::size_t>(*length), bytes);
    return FileChunk{*id, *offset, bytes};
}

std::vector<std::uint8_t> encode_file_chunk(std::uint64_t id, std::uint64_t offset,
                                            std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    // Leaves room for the three varints ahead of the payload, so that the buffer need not grow
    // while it is filled.
    out.reserve(bytes.size() + 30);
    kt_proto::Sink sink(out);
    kt_proto::put_varint(sink, id);
    kt_proto::put_varint(sink, offset);
    kt_proto::put_varint(sink, static_cast<std::uint64_t>(bytes.size()));
    sink.append(bytes.data(), bytes.size());
    return out;
}

} // namespace kt_files
