#include "helpers.hpp"
#include "kt_files/inbox.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace kt_files {
namespace {

using namespace kt_files_test;

constexpr std::int64_t kDay = 86'400;

void age(const std::filesystem::path& path, std::int64_t days) {
    const std::int64_t when = static_cast<std::int64_t>(std::time(nullptr)) - days * kDay;
#ifdef _WIN32
    std::filesystem::last_write_time(
        path,
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(when))));
#else
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
#endif
}

TEST(Retention, CutoffArithmetic) {
    EXPECT_EQ(retention_cutoff(1'000'000'000'000ULL, 1), 1'000'000'000'000ULL - 864'000'000'000ULL);
    EXPECT_FALSE(retention_cutoff(1'000'000'000'000ULL, 0));
    EXPECT_FALSE(retention_cutoff(100, 1));                                // before 1601
    EXPECT_FALSE(retention_cutoff(~0ULL, ~0ULL / 864'000'000'000ULL + 1)); // overflow
}

// A user's inbox folder that also holds their own library: only what the program stored goes.
TEST(Retention, SweepsOnlyWhatTheProgramStored) {
    TempDir dir;
    const auto root = dir.path() / "inbox";
    const auto received = root / "2026-01-01" / "Alice" / "kick.wav";
    const auto received_new = root / "Bob" / "snare.wav";
    const auto edited = root / "Bob" / "edited.wav";
    const auto users_sample = root / "My Library" / "old.wav";
    const auto users_text = root / "Alice" / "kick.txt";
    const auto users_part = root / "notes.part";
    const auto users_wav_part = root / "My Library" / "take.wav.part";
    const auto resumable = root / ".kestrune" / "partial" / (std::string(64, 'a') + ".kt.part");
    const auto resumable_new = root / ".kestrune" / "partial" / (std::string(64, 'b') + ".kt.part");
    for (const auto& p : {received, received_new, edited, users_sample, users_text, users_part,
                          users_wav_part, resumable, resumable_new}) {
        write_file(p, {1, 2, 3});
    }
    const auto outside = dir.path() / "elsewhere" / "far.wav";
    write_file(outside, {1, 2, 3});
    // Where none can be made, the index cannot name a file through it either.
    (void)make_link(dir.path() / "elsewhere", root / "Link", true);
    for (const auto& p : {received, edited, users_sample, users_text, users_part, users_wav_part,
                          resumable, outside}) {
        age(p, 31);
    }
    age(received_new, 29);
    age(resumable_new, 29);
    {
        InboxIndex index = InboxIndex::load(root / ".kestrune" / "index.tsv");
        index.record(std::string(64, '1'), 3, received);
        index.record(std::string(64, '2'), 3, received_new);
        index.record(std::string(64, '3'), 3, edited);
        index.record(std::string(64, '4'), 3, root / "Link" / "far.wav");
        index.save();
    }
    // Edited after it was stored (its time stamp is no longer the recorded one): the user's.
    age(edited, 40);

    std::uint64_t counter = 0;
    walk_inbox(root, *retention_cutoff(file_time_now(), 30), counter);
    EXPECT_EQ(counter, 2u);
    EXPECT_FALSE(std::filesystem::exists(received));
    EXPECT_FALSE(std::filesystem::exists(resumable));
    EXPECT_FALSE(std::filesystem::exists(root / "2026-01-01")) << "left empty: removed";
    for (const auto& p : {received_new, edited, users_sample, users_text, users_part,
                          users_wav_part, resumable_new, outside}) {
        EXPECT_TRUE(std::filesystem::exists(p)) << p;
    }
    EXPECT_TRUE(std::filesystem::exists(root / ".kestrune" / "index.tsv"));
    EXPECT_TRUE(std::filesystem::exists(root));
}

TEST(Retention, AFolderWithoutTheBookkeepingFolderIsNotSwept) {
    TempDir dir;
    const auto old = dir.path() / "kick.wav";
    const auto part = dir.path() / "x.wav.part";
    write_file(old, {1});
    write_file(part, {1});
    age(old, 100);
    age(part, 100);
    std::uint64_t counter = 0;
    walk_inbox(dir.path(), *retention_cutoff(file_time_now(), 1), counter);
    EXPECT_EQ(counter, 0u);
    EXPECT_TRUE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(part));
}

} // namespace
} // namespace kt_files
