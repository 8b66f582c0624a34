#include "helpers.hpp"
#include "kt_files/blake3.hpp"
#include "kt_files/incoming.hpp"
#include "kt_files/outgoing.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace kt_files {
namespace {

using namespace kt_files_test;

TEST(Blake3, KnownDigestOfEmptyInput) {
    EXPECT_EQ(Blake3().hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Sizes around the BLAKE3 chunk (1 KiB) and the guest's chunk (49,152 bytes), where a hasher
// fed in pieces would go wrong if it mishandled a boundary.
TEST(Blake3, MatchesB3sumAtBoundaries) {
    if (!have_tool("b3sum")) {
        GTEST_SKIP() << "b3sum not installed";
    }
    TempDir dir;
    for (const std::size_t size : {0, 1, 1023, 1024, 1025, 49'151, 49'152, 49'153, 300'000}) {
        const auto bytes = random_bytes(size, static_cast<std::uint32_t>(size));
        const auto path = dir.path() / ("f" + std::to_string(size));
        write_file(path, bytes);
        const std::string reference = b3sum(path);
        EXPECT_EQ(blake3_hex(bytes), reference) << size;
        EXPECT_EQ(hash_file(path).value_or(""), reference) << size;
        // Fed in uneven pieces, as chunks arrive.
        Blake3 pieces;
        for (std::size_t at = 0; at < size; at += 777) {
            pieces.update(bytes.data() + at, std::min<std::size_t>(777, size - at));
        }
        EXPECT_EQ(pieces.hex(), reference) << size;
    }
}

// A sparse file of more than 2 GiB: its hash by hash_file, and by the re-read that a resume of
// a part file of that length does, equal b3sum's.
TEST(Blake3, MultiGigabyteSparseFileMatchesB3sum) {
    if (!have_tool("b3sum")) {
        GTEST_SKIP() << "b3sum not installed";
    }
    TempDir dir;
    const auto path = dir.path() / "big.wav";
    const std::uint64_t size = (2ULL << 30) + 49'153;
    {
        std::ofstream(path, std::ios::binary).close();
        // Sized first, so that everything between the marks is a hole.
        std::filesystem::resize_file(path, size);
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        const auto marks = random_bytes(4096, 3);
        for (const std::uint64_t at :
             {std::uint64_t{0}, std::uint64_t{(1ULL << 30) - 100}, size - 4096}) {
            out.seekp(static_cast<std::streamoff>(at));
            out.write(reinterpret_cast<const char*>(marks.data()), 4096);
            ASSERT_TRUE(out) << at;
        }
    }
    const std::string reference = b3sum(path);
    ASSERT_EQ(reference.size(), 64u);
    EXPECT_EQ(hash_file(path).value_or(""), reference);

    // The same content as a resumable part file: the kept whole chunks are re-hashed, the torn
    // tail re-sent, and the result verifies against the same digest.
    const auto partial = dir.path() / "partial";
    std::filesystem::create_directories(partial);
    std::filesystem::rename(path, partial / (reference + ".kt.part"));
    const FileOffer offer{1, "big.wav", size, reference, ""};
    auto opened = IncomingFile::open_resumable(dir.path() / "in", offer,
                                               FilePolicy{{}, 16ULL << 30}, partial);
    ASSERT_TRUE(opened);
    auto& [file, offset] = *opened;
    EXPECT_EQ(offset, size / kChunkBytes * kChunkBytes);
    std::vector<std::uint8_t> tail(size - offset, 0);
    const auto marks = random_bytes(4096, 3);
    std::copy(marks.begin(), marks.end(), tail.end() - 4096);
    auto done = file.write_chunk(FileChunk{1, offset, tail});
    ASSERT_TRUE(done) << done.error().display();
    ASSERT_TRUE(std::holds_alternative<Completed>(*done));
    EXPECT_EQ(b3sum(std::get<Completed>(*done).path), reference);
}

} // namespace
} // namespace kt_files
