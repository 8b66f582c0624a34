/*
 * Checks that a transfer survives the sudden death of the process receiving it. A forked child
 * accepts an offer and writes chunks, reporting each one over a pipe, until the parent kills it.
 * The parent then opens an inbox on the same root, makes the same offer again and sends only what
 * lies past the offset it is given.
 */
#include "helpers.hpp"
#include "kt_files/receive.hpp"
#include "kt_test_support/child.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace kt_files {
namespace {

using namespace kt_files_test;

Inbox make_inbox(const std::filesystem::path& root) {
    std::tm start{};
    // tm_year counts from 1900, so 126 is 2026.
    start.tm_year = 126;
    return Inbox::create(root, InboxLayout::Guest, FilePolicy{{}, 1ULL << 30}, start);
}

// A host process killed with SIGKILL in the middle of a transfer: a new process resumes from
// the part file and the file arrives byte-exact, nothing lost.
TEST(CrashResume, KilledWriterResumesInANewProcess) {
    TempDir dir;
    const auto root = dir.path() / "inbox";
    // The 123 extra bytes make a short last chunk, which the child's loop leaves out: it stops
    // after the chunk at 63 * kChunkBytes.
    const auto bytes = random_bytes(64 * kChunkBytes + 123);
    const FileOffer offer{9, "take.wav", bytes.size(), blake3_hex(bytes), ""};
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    auto child = kt_test_support::ChildProcess::fork([&]() -> int {
        ::close(progress[0]);
        Inbox inbox = make_inbox(root);
        if (!std::holds_alternative<Accept>(accept_offer(inbox, 1, "A", offer))) {
            return 2;
        }
        // Chunk after chunk, never the last one: the parent kills this process mid-way.
        for (std::uint64_t at = 0; at + kChunkBytes < bytes.size(); at += kChunkBytes) {
            (void)receive_chunk(inbox, 1, FileChunk{9, at, {bytes.data() + at, kChunkBytes}});
            // Written only after receive_chunk has returned, so the bytes in the pipe never
            // outnumber the chunks handled.
            const char one = 1;
            (void)::write(progress[1], &one, 1);
            // Stretches the 64 chunks over at least 128 ms, so the kill can land between them.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::pause();
        return 0;
    });
    ASSERT_TRUE(child) << child.error();
    ::close(progress[1]);
    int seen = 0;
    char buf[64];
    while (seen < 20) {
        const ssize_t n = ::read(progress[0], buf, sizeof buf);
        // With the parent's write end closed, a child that exits early gives a read of 0 here
        // instead of a hang.
        ASSERT_GT(n, 0) << "the writer ended early";
        seen += static_cast<int>(n);
    }
    child->signal(SIGKILL);
    // The child must be gone before a second inbox opens the same part file.
    ASSERT_TRUE(child->wait(std::chrono::seconds(10)));
    ::close(progress[0]);

    Inbox inbox = make_inbox(root);
    OfferDecision d = accept_offer(inbox, 1, "A", offer);
    // Kept bytes have to be re-hashed first, so the answer comes from the job, run here on the
    // test's own thread.
    if (std::holds_alternative<Deferred>(d)) {
        auto reply = complete_file_job(inbox, run_file_job(std::move(inbox.jobs.front())));
        ASSERT_TRUE(reply);
        d = reply->decision;
    }
    ASSERT_TRUE(std::holds_alternative<Accept>(d));
    const std::uint64_t offset = std::get<Accept>(d).offset;
    // SIGKILL runs no destructors, so this holds only if handled chunks had already left the
    // process's own buffers.
    EXPECT_GE(offset, 20 * kChunkBytes);
    EXPECT_EQ(offset % kChunkBytes, 0u);
    std::optional<TransferOutcome> outcome;
    for (std::uint64_t at = offset; at < bytes.size(); at += kChunkBytes) {
        const auto n = std::min<std::uint64_t>(kChunkBytes, bytes.size() - at);
        outcome = receive(inbox, 1, FileChunk{9, at, {bytes.data() + at, n}});
    }
    ASSERT_TRUE(outcome && std::holds_alternative<Received>(*outcome));
    const auto path = std::get<Received>(*outcome).path;
    EXPECT_EQ(path, root / "A" / "take.wav");
    EXPECT_EQ(read_file(path), bytes);
    EXPECT_EQ(b3sum(path), offer.digest);
}

} // namespace
} // namespace kt_files
