#include "kt_files/receive.hpp"

#include <chrono>

namespace kt_files {

std::expected<FileWorker, kt_core::SpawnError>
FileWorker::start(kt_core::Sender<FileJobResult> results, FileJobRunner run) {
    auto [tx, rx] = kt_core::Channel<FileJob>::unbounded();
    auto thread =
        kt_core::spawn("kt-file-worker", [rx = std::move(rx), results = std::move(results),
                                          run = std::move(run)]() mutable {
            // Jobs queued before the owner went still run: a stopped file's sync must happen.
            while (auto job = rx.recv()) {
                (void)results.send(run(std::move(*job)));
            }
        });
    if (!thread) {
        return std::unexpected(thread.error());
    }
    FileWorker worker;
    worker.jobs_ = std::move(tx);
    // A re-hash, sync or copy of a large file may still run when the session ends: the thread
    // owns its jobs and its result sender only, so it may finish on its own.
    worker.worker_ = kt_core::Worker(
        std::move(*thread), [] {}, std::chrono::seconds(2));
    return worker;
}

void FileWorker::submit(FileJob job) const {
    (void)jobs_.send(std::move(job));
}

} // namespace kt_files
