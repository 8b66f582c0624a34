/*
 * Exercises the receiving end of a file transfer against real files in a temporary folder. The
 * tests build an offer from known bytes, open a receiver with create or open_resumable, feed it
 * chunks in offset order, then look at both the returned WriteResult and what is left on disk.
 * Data goes into a part file first and gets its final name once the full size has arrived and the
 * digest matches. The two ways of opening differ in where the part file lives and whether it
 * outlives a close.
 */
#include "helpers.hpp"
#include "kt_files/incoming.hpp"

#include <gtest/gtest.h>

namespace kt_files {
namespace {

using namespace kt_files_test;

// No group is disabled and the cap is 1 GiB, far above the sizes used here, so a refusal comes
// from the chunk and digest checks and not from the policy.
const FilePolicy kPolicy{{}, 1ULL << 30};

// Size and digest are taken from the bytes as they are now, so a test that wants a mismatch has to
// change them after this call. The default id 1 is the one the hand-written FileChunk{1, ...}
// values rely on.
FileOffer offer_for(const std::vector<std::uint8_t>& bytes, std::string name = "take.wav",
                    std::uint64_t id = 1) {
    return FileOffer{id, std::move(name), bytes.size(), blake3_hex(bytes), ""};
}

// Sends bytes [from, end) in guest-sized chunks; the last result.
WriteResult send_rest(IncomingFile& file, const std::vector<std::uint8_t>& bytes,
                      std::uint64_t from) {
    // Stays the result when from is already at or past the end and the loop sends nothing;
    // completed_path then reports a failure.
    WriteResult last = NotComplete{from};
    for (std::uint64_t at = from; at < bytes.size(); at += kChunkBytes) {
        // The last chunk is cut to what remains: 70,000 bytes from 0 go out as 49,152 and then
        // 20,848.
        const auto n = std::min<std::uint64_t>(kChunkBytes, bytes.size() - at);
        last = file.write_chunk(FileChunk{file.offer().id, at, {bytes.data() + at, n}});
        // Stops at the first refusal so that the caller sees that error and not the one a later
        // chunk would cause.
        if (!last) {
            return last;
        }
    }
    return last;
}

// Returns a value, so the fatal ASSERT macros cannot be used here; failures are recorded and an
// empty path is returned, which lets the caller's own checks run on.
std::filesystem::path completed_path(const WriteResult& result) {
    EXPECT_TRUE(result);
    if (!result || !std::holds_alternative<Completed>(*result)) {
        ADD_FAILURE() << "not complete";
        return {};
    }
    return std::get<Completed>(*result).path;
}

TEST(IncomingFile, EmptyOfferFinishesAtOnce) {
    TempDir dir;
    // The test does not make the folder g itself. With zero bytes offered there is no chunk whose
    // arrival could complete the file, so finish() is called directly.
    auto file = IncomingFile::create(dir.path() / "g", offer_for({}), kPolicy);
    ASSERT_TRUE(file);
    auto done = file->finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, dir.path() / "g" / "take.wav");
    EXPECT_EQ(std::filesystem::file_size(*done), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "g" / "take.wav.part"));
}

TEST(IncomingFile, PlainPartFileNameUsesTheLowerCasedExtension) {
    TempDir dir;
    // Takes the offered name, which pushes the new file to "Loop (2)". The final name keeps the
    // sender's .WAV, while the part name is built with .wav.
    write_file(dir.path() / "Loop.WAV", {1});
    auto file = IncomingFile::create(dir.path(), offer_for({1, 2}, "Loop.WAV"), kPolicy);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->final_path(), dir.path() / "Loop (2).WAV");
    EXPECT_EQ(file->part_path(), dir.path() / "Loop (2).wav.part");
}

// The three blocks share one folder and one offer of 60,000 bytes, which is a full chunk of 49,152
// plus 10,848. The second block leaves a finished file behind, so the third one starts with the
// offered name already taken.
TEST(IncomingFile, ChunkChecks) {
    TempDir dir;
    const auto bytes = random_bytes(60'000);
    const auto offer = offer_for(bytes);
    {
        auto file = IncomingFile::create(dir.path(), offer, kPolicy);
        ASSERT_TRUE(file);
        // The bytes lie inside the offered size, but nothing has been written yet: a chunk has to
        // start exactly at written(), or the file would get a hole.
        auto r = file->write_chunk(FileChunk{1, 49'152, {bytes.data(), 100}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Transfert désynchronisé.");
        EXPECT_EQ(file->written(), 0u);
        file->abort();
    }
    {
        auto file = IncomingFile::create(dir.path(), offer, kPolicy);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_chunk(FileChunk{1, 0, {bytes.data(), 49'152}}));
        const std::vector<std::uint8_t> big(20'000, 1);
        // 49,152 + 20,000 = 69,152 bytes, more than the 60,000 offered. Both are below one
        // mebibyte, hence the two zeros in the text.
        auto r = file->write_chunk(FileChunk{1, 49'152, big});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Fichier trop volumineux (0 Mo, maximum 0 Mo).");
        // Nothing moved: the right chunk still completes the file.
        EXPECT_EQ(file->written(), 49'152u);
        auto done = file->write_chunk(FileChunk{1, 49'152, {bytes.data() + 49'152, 10'848}});
        EXPECT_EQ(read_file(completed_path(done)), bytes);
    }
    {
        auto file = IncomingFile::create(dir.path(), offer, kPolicy);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_chunk(FileChunk{1, 0, {bytes.data(), 59'999}}));
        // The right last byte plus one extra: 59,999 + 2 = 60,001. The size in the error is where
        // the chunk would have ended, not the length of the chunk.
        const std::vector<std::uint8_t> two = {bytes.back(), 0};
        auto r = file->write_chunk(FileChunk{1, 59'999, two});
        ASSERT_FALSE(r);
        EXPECT_EQ(std::get<file_error::TooLarge>(r.error().value).size, 60'001u);
        file->abort();
        EXPECT_FALSE(std::filesystem::exists(file->part_path()));
    }
}

TEST(IncomingFile, DigestMismatchDeletesThePartFile) {
    TempDir dir;
    auto bytes = random_bytes(1000);
    auto offer = offer_for(bytes);
    // Flips one bit after the offer was made, so the length still fits and nothing but the digest
    // can tell the difference.
    bytes[500] ^= 1;
    auto file = IncomingFile::create(dir.path(), offer, kPolicy);
    ASSERT_TRUE(file);
    auto r = file->write_chunk(FileChunk{1, 0, bytes});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Fichier corrompu pendant le transfert.");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A part file left by an earlier attempt, cut at every interesting place: what is kept is whole
// chunks only, and the rest re-sent from there gives the exact file.
TEST(IncomingFile, ResumeAfterACutAtEveryInterestingOffset) {
    const auto bytes = random_bytes(3 * kChunkBytes + 1000);
    const std::uint64_t size = bytes.size();
    // resume_at is on_disk, capped at the offered size and rounded down to whole chunks. For 2 *
    // 49,152 + 7 = 98,311 bytes on disk that gives 98,304.
    const struct {
        std::uint64_t on_disk;
        std::uint64_t resume_at;
    } cases[] = {
        {0, 0},
        {1000, 0}, // mid first chunk
        {kChunkBytes - 1, 0},
        {kChunkBytes, kChunkBytes}, // boundary
        {kChunkBytes + 1, kChunkBytes},
        {2 * kChunkBytes + 7, 2 * kChunkBytes},
        {size - 1, 3 * kChunkBytes},
        {size, 3 * kChunkBytes},        // complete, but the tail is not a whole chunk
        {size + 5000, 3 * kChunkBytes}, // longer than offered
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto offer = offer_for(bytes, "take.wav");
        const auto partial = dir.path() / ".kestrune" / "partial";
        auto on_disk = bytes;
        // Cuts the content for the shorter rows and pads it with 0xEE for the last one. The
        // padding must be gone after opening, or it would end up in the finished file.
        on_disk.resize(c.on_disk, 0xEE);
        // A resumable part file is named after the digest and not the offered name, which is how a
        // later attempt finds it again.
        write_file(partial / (offer.digest + ".kt.part"), on_disk);
        auto opened = IncomingFile::open_resumable(dir.path() / "g", offer, kPolicy, partial);
        ASSERT_TRUE(opened) << c.on_disk;
        auto& [file, offset] = *opened;
        EXPECT_EQ(offset, c.resume_at) << c.on_disk;
        // The surplus is cut from the file itself on opening, so the next chunk lands right behind
        // the kept bytes.
        EXPECT_EQ(std::filesystem::file_size(file.part_path()), c.resume_at) << c.on_disk;
        const auto path = completed_path(send_rest(file, bytes, offset));
        EXPECT_EQ(read_file(path), bytes) << c.on_disk;
        EXPECT_FALSE(std::filesystem::exists(file.part_path()));
    }
}

// Here the cap changes the answer: 150,000 bytes on disk hold three whole chunks, but the 100,000
// offered hold two, so 98,304 are kept. 40,000 bytes are less than one chunk and nothing is kept.
TEST(IncomingFile, ResumeCutsToWholeChunksOfTheOfferedSize) {
    TempDir dir;
    const auto partial = dir.path() / "p";
    const std::string digest(64, 'a');
    for (const auto& [on_disk, keep] : {std::pair{150'000u, 98'304u}, std::pair{40'000u, 0u}}) {
        write_file(partial / (digest + ".kt.part"), random_bytes(on_disk));
        auto opened = IncomingFile::open_resumable(
            dir.path(), FileOffer{1, "a.wav", 100'000, digest, ""}, kPolicy, partial);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->second, keep);
        EXPECT_EQ(std::filesystem::file_size(partial / (digest + ".kt.part")), keep);
    }
}

// Both spellings of a hex digest mean the same content. The part name uses the lower-case one so
// that either finds the same file, and the final comparison has to accept the upper-case one too.
TEST(IncomingFile, UpperCaseDigestUsesTheLowerCasePartName) {
    TempDir dir;
    const auto bytes = random_bytes(5000);
    auto offer = offer_for(bytes);
    std::string upper = offer.digest;
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    offer.digest = upper;
    auto opened = IncomingFile::open_resumable(dir.path(), offer, kPolicy, dir.path() / "p");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->first.part_path().filename(), blake3_hex(bytes) + ".kt.part");
    EXPECT_EQ(read_file(completed_path(send_rest(opened->first, bytes, 0))), bytes);
}

TEST(IncomingFile, DamagedKeptBytesFailTheCheckAndStartOver) {
    TempDir dir;
    const auto bytes = random_bytes(2 * kChunkBytes + 10);
    const auto offer = offer_for(bytes);
    const auto part = dir.path() / "p" / (offer.digest + ".kt.part");
    auto damaged = bytes;
    damaged[100] ^= 0xFF;
    // Exactly one chunk long, so the damaged bytes are kept on opening and the error shows up
    // after the last chunk, when the digest covers kept and new bytes together.
    damaged.resize(kChunkBytes);
    write_file(part, damaged);
    auto opened = IncomingFile::open_resumable(dir.path(), offer, kPolicy, dir.path() / "p");
    ASSERT_TRUE(opened);
    auto r = send_rest(opened->first, bytes, opened->second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Fichier corrompu pendant le transfert.");
    EXPECT_FALSE(std::filesystem::exists(part));
    // Had the bad part file stayed, each retry would resume from the same damaged chunk and fail
    // again.
    auto again = IncomingFile::open_resumable(dir.path(), offer, kPolicy, dir.path() / "p");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->second, 0u);
}

// Two transfers of one name into one folder at the same time, and a file the user drops at the
// final place meanwhile: every part file is its own and nothing is overwritten.
TEST(IncomingFile, SameNameTransfersNeverShareOrOverwrite) {
    TempDir dir;
    const auto a = random_bytes(70'000, 1);
    const auto b = random_bytes(80'000, 2);
    auto first = IncomingFile::create(dir.path(), offer_for(a, "kick.wav", 1), kPolicy);
    auto second = IncomingFile::create(dir.path(), offer_for(b, "kick.wav", 2), kPolicy);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->part_path(), second->part_path());
    const std::vector<std::uint8_t> users = {'u', 's', 'e', 'r'};
    // Appears after both receivers were created, so a final name picked at creation may be taken
    // by now and has to be settled again on completion.
    write_file(dir.path() / "kick.wav", users);
    const auto path_b = completed_path(send_rest(*second, b, 0));
    const auto path_a = completed_path(send_rest(*first, a, 0));
    EXPECT_EQ(read_file(dir.path() / "kick.wav"), users);
    EXPECT_EQ(read_file(path_a), a);
    EXPECT_EQ(read_file(path_b), b);
    EXPECT_NE(path_a, path_b);
    EXPECT_EQ(path_a.parent_path(), dir.path());
}

TEST(IncomingFile, ClosingKeepsOnlyResumablePartFiles) {
    TempDir dir;
    const auto bytes = random_bytes(2 * kChunkBytes);
    const auto offer = offer_for(bytes);
    auto plain = IncomingFile::create(dir.path() / "g", offer, kPolicy);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->write_chunk(FileChunk{1, 0, {bytes.data(), kChunkBytes}}));
    // Same argument as in the resumable case below; what decides over the part file is how the
    // receiver was opened.
    plain->close(true);
    EXPECT_FALSE(std::filesystem::exists(plain->part_path()));

    auto opened = IncomingFile::open_resumable(dir.path() / "g", offer, kPolicy, dir.path() / "p");
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->first.write_chunk(FileChunk{1, 0, {bytes.data(), kChunkBytes}}));
    opened->first.close(true);
    EXPECT_EQ(std::filesystem::file_size(opened->first.part_path()), kChunkBytes);
}

// The partial folder on one file system, the guest's folder on another: the finished file is
// copied across, synced, and the part file removed.
TEST(IncomingFile, FinishAcrossFileSystems) {
    TempDir dir;
    // A rename cannot cross from one file system to another, which forces the copy. Declared after
    // dir, so it is destroyed before it.
    TmpfsMount other(dir.path() / "g", "size=4m");
    if (!other.ok()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    const auto bytes = random_bytes(kChunkBytes + 5);
    auto opened =
        IncomingFile::open_resumable(dir.path() / "g", offer_for(bytes), kPolicy, dir.path() / "p");
    ASSERT_TRUE(opened);
    // Takes the final name after opening: the copying path has to find a free name as well, here
    // "take (2).wav".
    write_file(dir.path() / "g" / "take.wav", {9});
    const auto path = completed_path(send_rest(opened->first, bytes, 0));
    EXPECT_EQ(path, dir.path() / "g" / "take (2).wav");
    EXPECT_EQ(read_file(path), bytes);
    EXPECT_FALSE(std::filesystem::exists(opened->first.part_path()));
}

} // namespace
} // namespace kt_files
