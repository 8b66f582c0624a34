// Guests' files received into the session's inbox.
// Everything here runs on the host session thread except the file worker's jobs: a resume that
// reads a kept part file back, a copy of content the inbox already holds, the sync and move of a
// finished file and the sync of a cancelled one take as long as the file is big, so the answer
// waits for the worker's result instead of the session loop.

#include "kt_core/log.hpp"
#include "kt_session/host/services.hpp"

#include <optional>

namespace kt_session::host {

namespace {

namespace cm = kt_proto::cm;
namespace he = host_event;

constexpr const char* kFilesLogTarget = "kt_session::host";

kt_files::InboxLayout layout_of(std::uint8_t code) {
    switch (code) {
    case 1:
        return kt_files::InboxLayout::Date;
    case 2:
        return kt_files::InboxLayout::Session;
    default:
        return kt_files::InboxLayout::Guest;
    }
}

kt_files::FileOffer offer_of(const kt_proto::FileOfferRecord& r) {
    return kt_files::FileOffer{r.id, r.name, r.size, r.digest, r.folder};
}

void reply_outcome(GuestOutbox& out, std::uint32_t guest, const kt_files::TransferOutcome& end) {
    if (const auto* done = std::get_if<kt_files::Received>(&end)) {
        out.send_ctrl_to_guest(guest, cm::FileDone{done->id, done->existing});
        out.emit(he::FileReceived{guest, done->name, done->path.string()});
        return;
    }
    const auto& failed = std::get<kt_files::Failed>(end);
    out.send_ctrl_to_guest(guest, cm::FileFailed{failed.id, failed.text});
    out.emit(he::FileFailed{guest, failed.name, failed.text});
}

void reply_decision(GuestOutbox& out, std::uint32_t guest, std::uint64_t id,
                    const std::string& name, const kt_files::OfferDecision& decision) {
    if (const auto* accept = std::get_if<kt_files::Accept>(&decision)) {
        if (accept->offset > 0) {
            KT_LOG_INFO(kFilesLogTarget, "guest {}: file {} resumes at byte {}", guest, id,
                        accept->offset);
        }
        out.send_ctrl_to_guest(guest, cm::FileAccept{id, accept->offset});
    } else if (const auto* refuse = std::get_if<kt_files::Refuse>(&decision)) {
        out.send_ctrl_to_guest(guest, cm::FileFailed{id, refuse->text});
        out.emit(he::FileFailed{guest, name, refuse->text});
    } else if (const auto* ended = std::get_if<kt_files::Ended>(&decision)) {
        reply_outcome(out, guest, ended->outcome);
    }
    // Deferred: the answer follows the file worker's result.
}

class InboxFiles final : public FileService {
public:
    InboxFiles(std::filesystem::path root, kt_files::InboxLayout layout,
               kt_files::FilePolicy policy, kt_files::FileJobRunner run)
        : root_(std::move(root)), layout_(layout), policy_(std::move(policy)),
          run_(std::move(run)) {
        auto [tx, rx] = kt_core::Channel<kt_files::FileJobResult>::unbounded();
        results_tx_ = std::move(tx);
        results_rx_ = std::move(rx);
    }

    void start() override {
        // Nothing is created on disk until the first file is accepted.
        inbox_.emplace(kt_files::Inbox::create(root_, layout_, policy_));
        auto worker = kt_files::FileWorker::start(std::move(results_tx_), std::move(run_));
        if (worker) {
            worker_.emplace(std::move(*worker));
        } else {
            // Files still arrive; the slow work then holds up the session loop while it runs.
            KT_LOG_WARN(kFilesLogTarget, "file worker: {}", worker.error().display());
        }
    }
    void stop() override {
        worker_.reset(); // a job still running may finish on its own; its result is dropped
        inbox_.reset();  // running transfers closed, a changed index saved
    }

    void file_message(std::uint32_t guest, const kt_proto::ControlMessage& message,
                      bool files_right, GuestOutbox& out) override {
        if (!inbox_) {
            return;
        }
        if (const auto* offered = std::get_if<cm::FileOffer>(&message)) {
            const kt_files::FileOffer offer = offer_of(offered->offer);
            inbox_->set_sender(guest, out.guest_account(guest));
            const auto decision =
                kt_files::offer_file(*inbox_, guest, out.guest_name(guest), files_right, offer);
            reply_decision(out, guest, offer.id, offer.name, decision);
            run_jobs(&out);
            return;
        }
        if (const auto* cancel = std::get_if<cm::FileCancel>(&message)) {
            kt_files::IncomingTransfers::close(*inbox_, guest, cancel->id);
            run_jobs(&out);
        }
    }

    void file_chunk(std::uint32_t guest, std::span<const std::uint8_t> bytes,
                    GuestOutbox& out) override {
        if (!inbox_) {
            return;
        }
        // An undecodable chunk is dropped without a word: the next one of its transfer then
        // arrives at an offset the file does not expect, which ends the transfer.
        const auto chunk = kt_files::decode_file_chunk(bytes);
        if (!chunk) {
            return;
        }
        if (auto end = kt_files::receive_chunk(*inbox_, guest, *chunk)) {
            reply_outcome(out, guest, *end);
        }
        run_jobs(&out);
    }

    void close_guest_files(std::uint32_t guest) override {
        if (inbox_) {
            kt_files::IncomingTransfers::close_guest(*inbox_, guest);
            run_jobs(nullptr);
        }
    }
    void drop_guest_files(std::uint32_t guest) override {
        if (inbox_) {
            kt_files::IncomingTransfers::drop_guest(*inbox_, guest);
            run_jobs(nullptr);
        }
    }

    std::optional<std::filesystem::path> received_file(std::uint32_t guest,
                                                       std::uint64_t id) override {
        if (!inbox_) {
            return std::nullopt;
        }
        return kt_files::CompletedTransfers::path(*inbox_, guest, id);
    }

    kt_core::Receiver<kt_files::FileJobResult> file_results() override { return results_rx_; }
    void file_work_done(kt_files::FileJobResult result, GuestOutbox& out) override {
        if (!inbox_) {
            return;
        }
        settle(kt_files::complete_file_job(*inbox_, std::move(result)), out);
        run_jobs(&out);
    }

private:
    void settle(std::optional<kt_files::OfferReply> reply, GuestOutbox& out) {
        if (reply) {
            reply_decision(out, reply->guest, reply->id, reply->name, reply->decision);
        }
    }

    // Hands the slow file work to the file worker; without one, does it here. Only files that
    // stop are closed without `out`, and a closed file is answered with nothing.
    void run_jobs(GuestOutbox* out) {
        if (worker_) {
            for (auto& job : std::exchange(inbox_->jobs, {})) {
                worker_->submit(std::move(job));
            }
            return;
        }
        for (auto& reply : kt_files::run_file_jobs_here(*inbox_)) {
            if (out != nullptr) {
                reply_decision(*out, reply.guest, reply.id, reply.name, reply.decision);
            }
        }
    }

    std::filesystem::path root_;
    kt_files::InboxLayout layout_;
    kt_files::FilePolicy policy_;
    kt_files::FileJobRunner run_;
    kt_core::Sender<kt_files::FileJobResult> results_tx_;
    kt_core::Receiver<kt_files::FileJobResult> results_rx_;
    // The worker goes before the inbox: a result it still sends finds no one to settle it.
    std::optional<kt_files::Inbox> inbox_;
    std::optional<kt_files::FileWorker> worker_;
};

// The files a host without an inbox folder is sent are refused as the files right's absence is:
// a relative root would file them wherever the program happens to run.
class NoInbox final : public FileService {
public:
    void start() override {}
    void stop() override {}
    void file_message(std::uint32_t guest, const kt_proto::ControlMessage& message, bool,
                      GuestOutbox& out) override {
        if (const auto* offered = std::get_if<cm::FileOffer>(&message)) {
            reply_decision(out, guest, offered->offer.id, offered->offer.name,
                           kt_files::files_not_allowed());
        }
    }
    // Chunks of no accepted transfer: a guest sends none after a refusal.
    void file_chunk(std::uint32_t, std::span<const std::uint8_t>, GuestOutbox&) override {}
    void close_guest_files(std::uint32_t) override {}
    void drop_guest_files(std::uint32_t) override {}
    kt_core::Receiver<kt_files::FileJobResult> file_results() override { return {}; }
    void file_work_done(kt_files::FileJobResult, GuestOutbox&) override {}
    std::optional<std::filesystem::path> received_file(std::uint32_t, std::uint64_t) override {
        return std::nullopt;
    }
};

} // namespace

std::unique_ptr<FileService> inbox_file_service(const HostConfig& config,
                                                kt_files::FileJobRunner run) {
    if (config.inbox_dir.empty()) {
        KT_LOG_WARN(kFilesLogTarget, "no inbox folder: guests' files are refused");
        return std::make_unique<NoInbox>();
    }
    return std::make_unique<InboxFiles>(
        config.inbox_dir, layout_of(config.inbox_layout),
        kt_files::FilePolicy{config.disabled_file_groups, config.max_file_bytes}, std::move(run));
}

} // namespace kt_session::host
