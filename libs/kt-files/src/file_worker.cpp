#include "kt_files/receive.hpp"

#include <chrono>

namespace kt_files {

std::expected<FileWorker, kt_core::SpawnError>
FileWorker::start(kt_core::Sender<FileJobResult> results) {
    auto [tx, rx] = kt_core::Channel<FileJob>::unbounded();
    auto thread = kt_core::spawn("kt-file-worker",
                                 [rx = std::move(rx), results = std::move(results)]() mutable {
                                     while (auto job = rx.recv()) {
                                         if (!results.send(run_file_job(std::move(*job)))) {
                                             return;
                                         }
                                     }
                                 });
    if (!thread) {
        return std::unexpected(thread.error());
    }
    FileWorker worker;
    worker.jobs_ = std::move(tx);
    // A re-hash of a large part file may still run when the session ends: the thread owns its
    // job and its result sender only, so it may finish on its own.
    worker.worker_ = kt_core::Worker(
        std::move(*thread), [] {}, std::chrono::seconds(2));
    return worker;
}

void FileWorker::submit(FileJob job) const {
    (void)jobs_.send(std::move(job));
}

} // namespace kt_files
