/*
 * Feeds a BlockTable with small PCM and lossless blocks, copies and parity packets, and checks the
 * chunks it appends and the slots and counters it keeps. The helpers build payloads whose decoded
 * samples are known, so a rebuilt block can be told from its neighbours by level or bytes. Blocks
 * stay in slots by id, and parity recovers a block when it is the one missing from its group.
 * Lossless parity that lacks more waits in a pending list, which push_with_retry tries again as
 * blocks arrive. The result thus depends on the order of the pushes.
 */
#include "kt_audio/block_table.hpp"
#include "kt_audio/lossless_codec.hpp"
#include "kt_test_support/log_capture.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

namespace bk = kt_proto::block_kind;
using kt_audio::BlockChunk;
using kt_audio::BlockTable;
using kt_proto::AudioBlock;
using Bytes = std::vector<std::uint8_t>;

// Kept tiny so that sizes are easy to follow: a PCM block is 4 frames × 2 channels × 3 bytes = 24
// bytes, and consecutive blocks lie 4 positions apart.
constexpr std::uint16_t kFrames = 4;

// A PCM block of kFrames frames whose samples all equal `level` (a 24-bit integer).
Bytes pcm_bytes(std::int32_t level) {
    Bytes out;
    for (int i = 0; i < 2 * kFrames; ++i) {
        // Converted to unsigned so the shifts work on the two's complement bits; -1 becomes FF FF
        // FF. The low byte goes first.
        auto v = static_cast<std::uint32_t>(level);
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v >> 16));
    }
    return out;
}

// XOR over a whole group: taking out the blocks that are present leaves the missing one. The list
// must not be empty and no block may be longer than the first, because the first one sets the
// output size.
Bytes xor_of(const std::vector<Bytes>& blocks) {
    Bytes out(blocks.front().size(), 0);
    for (const Bytes& b : blocks) {
        for (std::size_t i = 0; i < b.size(); ++i) {
            out[i] ^= b[i];
        }
    }
    return out;
}

// The parity payload of lossless blocks: XOR of the 2-byte lengths, then of the zero-padded
// blocks.
Bytes lossless_parity(const std::vector<Bytes>& blocks) {
    std::size_t longest = 0;
    for (const Bytes& b : blocks) {
        longest = std::max(longest, b.size());
    }
    // The two extra bytes hold the XOR of the lengths, low byte first. For 300 and 250 that is
    // 0x012C ^ 0x00FA = 0x01D6, and XOR with 300 gives 250 back. Without it the zero padding of a
    // shorter block could not be told from its data. Lengths must fit in 16 bits.
    Bytes out(longest + 2, 0);
    for (const Bytes& b : blocks) {
        out[0] ^= static_cast<std::uint8_t>(b.size());
        out[1] ^= static_cast<std::uint8_t>(b.size() >> 8);
        for (std::size_t i = 0; i < b.size(); ++i) {
            out[i + 2] ^= b[i];
        }
    }
    return out;
}

// A valid lossless block of exactly `size` bytes: a silent block followed by bytes the
// decoder never reads.
Bytes silent_lossless(std::size_t size, std::uint8_t filler) {
    // The filler makes blocks that decode to the same silence differ in their bytes, so a
    // comparison of bytes shows which block was rebuilt. `size` must be at least 1, since the
    // first byte is overwritten.
    Bytes out(size, filler);
    out[0] = 0x04;
    return out;
}

// A lossless block of kFrames frames whose samples are all `level`.
Bytes level_lossless(float level) {
    std::vector<float> samples(2 * kFrames, level);
    Bytes out;
    kt_audio::encode_lossless_block(samples, out);
    return out;
}

// For parity packets `id` is the packet's own number, not that of a block it covers, and `pos` is
// the position of the first covered block.
AudioBlock block(std::uint32_t id, std::uint64_t pos, kt_proto::BlockKind kind, Bytes data) {
    AudioBlock b;
    b.seq = id;
    b.pos = pos;
    b.rate = 48000;
    b.frames = kFrames;
    b.kind = kind;
    b.data = std::move(data);
    return b;
}

AudioBlock pcm(std::uint32_t id, std::int32_t level) {
    // The id is widened before the multiplication so that large ids cannot overflow 32 bits.
    return block(id, std::uint64_t{id} * kFrames, bk::Pcm{}, pcm_bytes(level));
}

float level_of(std::int32_t level) {
    // Divides by 2^23, so 0x7FFFFF lands just below 1. A 24-bit integer fits a float exactly,
    // which makes equality checks valid.
    return static_cast<float>(level) / 8388608.0f;
}

TEST(BlockTable, PcmBlocksDecodeTo24BitFloats) {
    BlockTable table;
    std::vector<BlockChunk> out;
    table.push(pcm(3, -1), out);
    table.push(pcm(4, 0x7FFFFF), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].position, 12u);
    EXPECT_TRUE(out[0].primary);
    EXPECT_EQ(out[0].samples, std::vector<float>(2 * kFrames, level_of(-1)));
    EXPECT_EQ(out[1].samples, std::vector<float>(2 * kFrames, level_of(0x7FFFFF)));
    EXPECT_EQ(table.blocks(), 2u);

    // A trailing partial sample is not audio.
    AudioBlock ragged = pcm(5, 7);
    ragged.data.resize(ragged.data.size() - 1);
    out.clear();
    table.push(ragged, out);
    ASSERT_EQ(out.size(), 1u);
    // 23 bytes hold seven whole samples; the two bytes left over are dropped.
    EXPECT_EQ(out[0].samples.size(), 2u * kFrames - 1);
}

TEST(BlockTable, RepeatsAndLateOriginals) {
    BlockTable table;
    std::vector<BlockChunk> out;
    table.push(pcm(0, 10), out);
    table.push(pcm(0, 10), out);
    EXPECT_EQ(out.size(), 1u) << "a duplicate of a primary block is ignored";

    // Block 2 lost, rebuilt from parity over 1, 2 and 3, then arriving itself after all.
    table.push(pcm(1, 11), out);
    table.push(pcm(3, 13), out);
    out.clear();
    table.push(
        block(90, 4, bk::PcmParity{1, 1, 3}, xor_of({pcm_bytes(11), pcm_bytes(12), pcm_bytes(13)})),
        out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].primary);
    EXPECT_EQ(out[0].position, 8u);
    EXPECT_EQ(out[0].samples, std::vector<float>(2 * kFrames, level_of(12)));
    EXPECT_EQ(table.repaired(), 1u);
    EXPECT_EQ(table.repaired_by_copy(), 0u);

    out.clear();
    table.push(pcm(2, 12), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].primary);
    // The audio went out with the repair, so the late original yields a chunk without samples: it
    // confirms the position and does not deliver the sound twice.
    EXPECT_TRUE(out[0].samples.empty());
    EXPECT_EQ(out[0].position, 8u);
    // The repair count goes back down, because the block did arrive by itself in the end.
    EXPECT_EQ(table.repaired(), 0u);
    // Blocks 0, 1, 3 and 2; the repeat of block 0 and the parity packet are not counted.
    EXPECT_EQ(table.blocks(), 4u);

    out.clear();
    table.push(pcm(2, 12), out);
    EXPECT_TRUE(out.empty()) << "once confirmed, the block is a plain repeat";
}

// Ids 64 apart share a slot, so 69 pushes out 5. A slot has to be matched by its id as well, or
// parity would XOR the bytes of 69 in place of the lost block 5.
TEST(BlockTable, SlotReuseMakesTheOlderBlockMissing) {
    BlockTable table;
    std::vector<BlockChunk> out;
    table.push(pcm(5, 5), out);
    table.push(pcm(6, 6), out);
    table.push(pcm(69, 69), out); // slot 5 again
    EXPECT_EQ(table.slot(5).id, 69u);
    out.clear();
    table.push(block(100, 20, bk::PcmParity{5, 1, 2}, xor_of({pcm_bytes(5), pcm_bytes(6)})), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].position, 20u);
    EXPECT_EQ(out[0].samples, std::vector<float>(2 * kFrames, level_of(5)));
    // The rebuilt block takes the slot over again, although 69 is newer.
    EXPECT_EQ(table.slot(5).id, 5u);
}

TEST(BlockTable, PcmParityCases) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> present;
        kt_proto::BlockKind kind;
        std::uint32_t packet_id;
        std::vector<std::uint32_t> covered;
        // Signed 64-bit, so that -1 cannot collide with an id: 0xFFFFFFFF is a real id in the wrap
        // case.
        std::int64_t rebuilt_id; // -1: nothing rebuilt
        std::uint64_t rebuilt_position;
    };
    const Case cases[] = {
        // Position of the parity is that of its first block; block 14 is k = 2, stride 2.
        {"stride 2, one missing",
         {10, 12, 16},
         bk::PcmParity{10, 2, 4},
         99,
         {10, 12, 14, 16},
         14,
         40 + 2 * 2 * kFrames},
        {"all present", {10, 12, 14, 16}, bk::PcmParity{10, 2, 4}, 99, {10, 12, 14, 16}, -1, 0},
        {"two missing", {10, 16}, bk::PcmParity{10, 2, 4}, 99, {10, 12, 14, 16}, -1, 0},
        {"count 0", {}, bk::PcmParity{10, 1, 0}, 99, {}, -1, 0},
        // A run ending just past the id wrap: ids 0xFFFFFFFE, 0xFFFFFFFF and 0.
        {"run over the wrap",
         {0xFFFFFFFEu, 0},
         bk::PcmRunParity{3},
         1,
         {0xFFFFFFFEu, 0xFFFFFFFFu, 0},
         0xFFFFFFFFu,
         40 + kFrames},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockTable table;
        std::vector<BlockChunk> out;
        std::vector<Bytes> covered;
        for (std::uint32_t id : c.covered) {
            // Masked so that ids near the wrap still give a level that fits in 24 bits, distinct
            // within the group.
            covered.push_back(pcm_bytes(static_cast<std::int32_t>(id & 0xFFFF)));
        }
        for (std::uint32_t id : c.present) {
            // Present blocks are all pushed at position 0, so the position expected of a rebuilt
            // block can come only from the parity packet.
            table.push(block(id, 0, bk::Pcm{}, pcm_bytes(static_cast<std::int32_t>(id & 0xFFFF))),
                       out);
        }
        out.clear();
        // xor_of needs at least one block, so the empty group gets a zero payload of normal size.
        Bytes parity = covered.empty() ? Bytes(3 * 2 * kFrames, 0) : xor_of(covered);
        table.push(block(c.packet_id, 40, c.kind, parity), out);
        if (c.rebuilt_id < 0) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        const auto id = static_cast<std::uint32_t>(c.rebuilt_id);
        EXPECT_EQ(out[0].position, c.rebuilt_position);
        EXPECT_EQ(
            out[0].samples,
            std::vector<float>(2 * kFrames, level_of(static_cast<std::int32_t>(id & 0xFFFF))));
        EXPECT_EQ(table.slot(id).id, id);
        EXPECT_EQ(table.slot(id).mark, BlockTable::Mark::Parity);
    }
}

// Each group here lacks just one block, so it would be repairable by count; sizes that contradict
// each other have to stop the repair.
TEST(BlockTable, ParityThatDoesNotAddUpRepairsNothing) {
    BlockTable table;
    std::vector<BlockChunk> out;
    table.push(pcm(0, 1), out);
    AudioBlock shorter = pcm(1, 2);
    // Block 1 is present with 9 bytes against a parity of 24, and block 2 is the one missing.
    shorter.data.resize(9);
    table.push(shorter, out);
    out.clear();
    // PCM: a present block of another length than the parity.
    table.push(block(50, 0, bk::PcmParity{0, 1, 3}, Bytes(3 * 2 * kFrames, 0)), out);
    EXPECT_TRUE(out.empty());

    // Lossless: a stated length beyond the payload, and a payload shorter than a block.
    table.push(block(1, 0, bk::Packed{0}, silent_lossless(10, 1)), out);
    table.push(block(2, 0, bk::Packed{0}, silent_lossless(10, 2)), out);
    out.clear();
    Bytes liar = lossless_parity({silent_lossless(10, 1), silent_lossless(10, 3)});
    // The two equal lengths cancel to 0, so the flip makes the low byte 0xFF. Taking out the
    // length of the short present block still leaves more than 240, while only 10 bytes follow the
    // length prefix.
    liar[0] ^= 0xFF; // claims a block of 10 ^ 0xFF bytes
    table.push(block(60, 0, bk::PackedParity{1, 2, 2}, liar), out);
    // Five bytes leave three after the prefix, fewer than block 2 holds; the single byte in the
    // next push cannot even hold the prefix.
    table.push(block(61, 0, bk::PackedParity{2, 1, 2}, Bytes(5, 0)), out);
    table.push(block(62, 0, bk::PackedParity{2, 1, 2}, Bytes(1, 0)), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(table.repaired(), 0u);
}

// The number in Packed is the size of a tail that carries the previous block. The table splits it
// off the end, emits that block first and places it one block length earlier, at 700 - 4 = 696.
TEST(BlockTable, LosslessPairsAndCopies) {
    struct Case {
        const char* name;
        std::size_t own_bytes;
        std::size_t tail;
        std::vector<std::pair<std::uint32_t, bool>> chunks; // id, primary
        std::uint64_t copies;
    };
    const Case cases[] = {
        {"tail 0: own block only", 6, 0, {{7, true}}, 0},
        {"previous block attached", 6, 5, {{6, false}, {7, true}}, 1},
        // The primary part is empty: undecodable, so only the previous block comes out.
        {"tail is everything", 0, 5, {{6, false}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kt_test_support::LogCapture logs;
        BlockTable table;
        std::vector<BlockChunk> out;
        Bytes data = c.own_bytes > 0 ? silent_lossless(c.own_bytes, 7) : Bytes{};
        if (c.tail > 0) {
            Bytes prev = silent_lossless(c.tail, 6);
            data.insert(data.end(), prev.begin(), prev.end());
        }
        table.push(block(7, 700, bk::Packed{static_cast<std::uint16_t>(c.tail)}, data), out);
        ASSERT_EQ(out.size(), c.chunks.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto [id, primary] = c.chunks[i];
            EXPECT_EQ(out[i].primary, primary);
            EXPECT_EQ(out[i].position, id == 7 ? 700u : 700u - kFrames);
            EXPECT_EQ(out[i].samples, std::vector<float>(2 * kFrames, 0.0f));
            EXPECT_EQ(table.slot(id).bytes.size(), id == 7 ? c.own_bytes : c.tail);
        }
        EXPECT_EQ(table.repaired_by_copy(), c.copies);
        // A block restored from a copy counts in both totals, whereas one rebuilt by parity counts
        // in `repaired` alone.
        EXPECT_EQ(table.repaired(), c.copies);
        if (c.own_bytes == 0) {
            EXPECT_EQ(logs.lines("kt_audio::codec"),
                      std::vector<std::string>{"lossless packet 7: undecodable"});
        }
    }

    // A tail longer than the payload: the packet is ignored.
    BlockTable table;
    std::vector<BlockChunk> out;
    // A tail of 5 does not fit in 3 bytes, so there is no valid split and not even the packet's
    // own block is kept.
    table.push(block(7, 700, bk::Packed{5}, Bytes{4, 4, 4}), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(table.blocks(), 0u);

    // A copy first, then the block itself: confirmed, counters back to 0.
    table.push(block(8, 800, bk::PackedRepeat{}, level_lossless(0.25f)), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].primary);
    EXPECT_EQ(out[0].samples, std::vector<float>(2 * kFrames, 0.25f));
    EXPECT_EQ(table.repaired_by_copy(), 1u);
    table.push(block(8, 800, bk::Packed{0}, level_lossless(0.25f)), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[1].primary);
    EXPECT_TRUE(out[1].samples.empty());
    EXPECT_EQ(table.repaired_by_copy(), 0u);
    EXPECT_EQ(table.repaired(), 0u);

    // The previous block that position 0 carries lands at 0, not before it.
    out.clear();
    // One byte for the block and one for the tail. The previous block would start at 2 - 4, which
    // in unsigned arithmetic would be a huge position, so it is held at 0.
    table.push(block(20, 2, bk::Packed{1}, Bytes{0x04, 0x04}), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].position, 0u);
}

TEST(BlockTable, LosslessParityRebuildsLengthAndBytes) {
    // 300 and 250 bytes: the parity is 302 bytes and gives back exactly 250.
    const Bytes a = silent_lossless(300, 0xA5);
    const Bytes b = silent_lossless(250, 0x3C);
    const Bytes parity = lossless_parity({a, b});
    ASSERT_EQ(parity.size(), 302u);
    BlockTable table;
    std::vector<BlockChunk> out;
    table.push(block(30, 3000, bk::Packed{0}, a), out);
    out.clear();
    // The packet has the same number as block 30, yet it is not taken for a repeat of that block.
    table.push(block(30, 3000, bk::PackedParity{30, 2, 2}, parity), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].position, 3000u + 2 * kFrames);
    // Equality covers the size too: the 50 bytes of padding after byte 250 must be cut off.
    EXPECT_EQ(table.slot(32).bytes, b);
    EXPECT_EQ(table.slot(32).mark, BlockTable::Mark::Parity);

    // The longer block missing instead.
    BlockTable other;
    out.clear();
    other.push(block(32, 3008, bk::Packed{0}, b), out);
    // Now the present block is the shorter one and counts as zero beyond its 250 bytes, so the
    // last 50 bytes of block 30 come straight from the parity.
    other.push(block(30, 3000, bk::PackedParity{30, 2, 2}, parity), out);
    EXPECT_EQ(other.slot(30).bytes, a);
}

TEST(BlockTable, LosslessParityWaitsForASecondBlock) {
    const std::vector<Bytes> blocks = {level_lossless(0.125f), level_lossless(0.25f),
                                       level_lossless(0.375f), level_lossless(0.5f)};
    BlockTable table;
    std::vector<BlockChunk> out;
    table.push_with_retry(block(0, 0, bk::Packed{0}, blocks[0]), out);
    table.push_with_retry(block(3, 12, bk::Packed{0}, blocks[3]), out);
    const AudioBlock parity = block(0, 0, bk::PackedParity{0, 1, 4}, lossless_parity(blocks));
    // Blocks 1 and 2 are both missing, so one XOR cannot separate them and the packet has to wait.
    table.push_with_retry(parity, out);
    table.push_with_retry(parity, out);
    EXPECT_EQ(table.pending_count(), 1u) << "an identical packet is kept once";

    out.clear();
    // With block 2 in place only block 1 is missing. The retry runs after the new block is stored
    // and emitted, so the primary chunk comes first and the repair second.
    table.push_with_retry(block(2, 8, bk::Packed{0}, blocks[2]), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].primary);
    EXPECT_FALSE(out[1].primary);
    EXPECT_EQ(out[1].position, 4u);
    EXPECT_EQ(out[1].samples, std::vector<float>(2 * kFrames, 0.25f));
    EXPECT_EQ(table.pending_count(), 0u);

    // Repairs chain: each rebuilt block completes the next waiting group.
    BlockTable chain;
    const auto group = [&](std::uint32_t first) {
        return block(first, first * kFrames, bk::PackedParity{first, 1, 2},
                     lossless_parity({blocks[first], blocks[first + 1]}));
    };
    chain.push_with_retry(group(1), out); // 1 and 2 missing
    chain.push_with_retry(group(2), out); // 2 and 3 missing
    EXPECT_EQ(chain.pending_count(), 2u);
    out.clear();
    // Block 3 completes group 2-3 and gives block 2, which in turn completes group 1-2 and gives
    // block 1. The group for block 1 was queued first, so a single pass in arrival order would
    // miss it; retrying has to go on after a success.
    chain.push_with_retry(block(3, 12, bk::Packed{0}, blocks[3]), out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].position, 8u);
    EXPECT_EQ(out[2].position, 4u);
    EXPECT_EQ(chain.repaired(), 2u);
}

// Both blocks of each group are missing, so five packets compete for four places. The oldest, with
// first id 0, is dropped, and the rest stay in order of arrival from 10 to 40.
TEST(BlockTable, PendingKeepsTheNewestFour) {
    BlockTable table;
    std::vector<BlockChunk> out;
    for (std::uint32_t first = 0; first < 5; ++first) {
        table.push(block(first, 0, bk::PackedParity{first * 10, 1, 2}, Bytes(8, 0)), out);
    }
    // Taking the list also empties it, as the count below shows.
    const auto pending = table.take_pending();
    ASSERT_EQ(pending.size(), 4u);
    EXPECT_EQ(std::get<bk::PackedParity>(pending.front().kind).first, 10u);
    EXPECT_EQ(std::get<bk::PackedParity>(pending.back().kind).first, 40u);
    EXPECT_EQ(table.pending_count(), 0u);
    // PCM parity that misses two never waits.
    table.push(block(9, 0, bk::PcmParity{100, 1, 2}, Bytes(24, 0)), out);
    EXPECT_EQ(table.pending_count(), 0u);
}

TEST(BlockTable, ResetForgetsBlocksButKeepsStatistics) {
    BlockTable table;
    std::vector<BlockChunk> out;
    table.push(pcm(0, 1), out);
    table.push(block(1, 4, bk::PcmParity{0, 1, 2}, xor_of({pcm_bytes(1), pcm_bytes(2)})), out);
    // Leaves one group waiting, so that the reset has something to clear there besides the slots.
    table.push(block(9, 0, bk::PackedParity{20, 1, 2}, Bytes(8, 0)), out);
    ASSERT_EQ(table.repaired(), 1u);
    table.reset();
    EXPECT_EQ(table.pending_count(), 0u);
    EXPECT_EQ(table.repaired(), 1u);
    out.clear();
    table.push(pcm(0, 1), out);
    EXPECT_EQ(out.size(), 1u) << "the block counts as missing again";

    // Unlike reset, this yields a separate table, with the block count at 0 and the repairs
    // carried over.
    const BlockTable fresh = table.fresh_keeping_repairs();
    EXPECT_EQ(fresh.blocks(), 0u);
    EXPECT_EQ(fresh.repaired(), 1u);
}

TEST(BlockTable, PeerPositionsSaturate) {
    constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
    BlockTable table;
    std::vector<BlockChunk> out;
    table.push(block(0, 0, bk::Pcm{}, pcm_bytes(1)), out);
    out.clear();
    // Block 200 is one stride of 200 blocks in, an offset of 200 × 4 = 800 from a start just one
    // below the maximum.
    table.push(block(5, kTop - 1, bk::PcmParity{0, 200, 2}, xor_of({pcm_bytes(1), pcm_bytes(2)})),
               out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].position, kTop) << "never wraps round to the start of the timeline";
}

} // namespace
