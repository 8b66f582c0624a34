#pragma once
// The host's side of a guest's file transfer: offers accepted, refused or settled at once,
// chunks written into incoming files, finished files moved into the inbox and its index, and
// for every decision the reply to the guest and the event for the shell.
//
// Everything here runs on the host session thread, except run_file_job, which runs on the file
// worker ("kt-file-worker"): a resume that must re-read a kept part file, the copy of content
// already in the inbox, the sync and move of a finished file and the sync of a stopped one take
// as long as the file is big (about 0.8 s for 1 GiB), and the session thread must not stall for
// them. The work waits in Inbox::jobs for the caller to hand it over; an offer is then answered
// Deferred, and the answer (or the outcome of the last chunk) comes out of complete_file_job once
// the worker's result is back.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_files/inbox.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kt_files {

struct Received {
    std::string name; // the offer's name as the guest sent it
    std::filesystem::path path;
    std::uint64_t id = 0;
    bool existing = false; // no byte moved: the inbox held the same content
};
struct Failed {
    std::string name;
    std::string text;
    std::uint64_t id = 0;
};
using TransferOutcome = std::variant<Received, Failed>;

struct Accept {
    std::uint64_t offset = 0;
};
struct Refuse {
    std::string text;
};
struct Ended {
    TransferOutcome outcome;
};
// The answer follows from complete_file_job.
struct Deferred {};
using OfferDecision = std::variant<Accept, Refuse, Ended, Deferred>;

OfferDecision accept_offer(Inbox& inbox, std::uint32_t guest, std::string_view display_name,
                           const FileOffer& offer);
// The answer to an offer the host does not take files for.
Refuse files_not_allowed();
// An offer as it arrives from a guest: refused when the guest may not send files (only offers
// are checked: transfers already accepted go on), else accept_offer.
OfferDecision offer_file(Inbox& inbox, std::uint32_t guest, std::string_view display_name,
                         bool files_right, const FileOffer& offer);
// The failure of a chunk that ends the transfer; none while the file is incomplete, for a chunk of
// no running transfer, and for the last chunk, whose finish waits in Inbox::jobs.
std::optional<TransferOutcome> receive_chunk(Inbox& inbox, std::uint32_t guest,
                                             const FileChunk& chunk);
TransferOutcome finish_transfer(Inbox& inbox, std::uint32_t guest, const FileOffer& offer,
                                WriteResult result);

struct IncomingTransfers {
    // The guest cancelled: flush (on the file worker) and close; a resumable part file stays.
    static void close(Inbox& inbox, std::uint32_t guest, std::uint64_t id);
    // The guest's link was lost: close all its transfers; it may re-join and offer again.
    static void drop_guest(Inbox& inbox, std::uint32_t guest);
    // The guest was removed: close its transfers, forget its finished ones, save the index.
    static void close_guest(Inbox& inbox, std::uint32_t guest);
};

struct CompletedTransfers {
    static std::optional<std::filesystem::path> path(const Inbox& inbox, std::uint32_t guest,
                                                     std::uint64_t id);
};

// ---- the file worker ----------------------------------------------------------------------

struct Finished {
    std::expected<std::filesystem::path, FileError> path;
};
struct Closed {};

struct FileJobResult {
    TransferKey key;
    std::variant<std::expected<std::pair<IncomingFile, std::uint64_t>, FileError>,
                 std::expected<std::filesystem::path, std::string>, Finished, Closed>
        outcome;
};

// Blocking: runs on the file worker.
FileJobResult run_file_job(FileJob job);
using FileJobRunner = std::move_only_function<FileJobResult(FileJob)>;

// What to tell the guest once a deferred offer is settled.
struct OfferReply {
    std::uint32_t guest = 0;
    std::uint64_t id = 0;
    std::string name;       // the offer's name
    OfferDecision decision; // Accept, Refuse, Ended, or Deferred when more work was queued
};
// None when the guest went meanwhile, and for a closed file. A finished file is answered even
// then: it is in the inbox, and the shell lists it.
std::optional<OfferReply> complete_file_job(Inbox& inbox, FileJobResult result);

// Without a file worker: runs the queued jobs on the calling thread, and those their results
// queue in turn; the answers in order (none that still waits).
std::vector<OfferReply> run_file_jobs_here(Inbox& inbox);

// The thread "kt-file-worker": runs each submitted job in turn and sends its result on the
// channel given at start. Stops when the handle goes, after the job it is running.
class FileWorker {
public:
    // `run` does each job (tests hand in one that holds a job back).
    static std::expected<FileWorker, kt_core::SpawnError>
    start(kt_core::Sender<FileJobResult> results, FileJobRunner run = run_file_job);
    void submit(FileJob job) const;

private:
    // The sender goes first, so the thread sees its queue close before the worker joins it.
    kt_core::Worker worker_;
    kt_core::Sender<FileJob> jobs_;
};

// ---- the "files" lane -----------------------------------------------------------------------

// id, offset, then the bytes with their length, each a varint. None when any field is bad.
std::optional<FileChunk> decode_file_chunk(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> encode_file_chunk(std::uint64_t id, std::uint64_t offset,
                                            std::span<const std::uint8_t> bytes);

} // namespace kt_files
