/*
 * Feeds generated stereo audio through the capture encoder and checks the blocks, Opus packets and
 * datagrams that come out. Audio goes in as interleaved floats and leaves through a sink, which a
 * collector stores in order so that a test can filter the items by type afterwards. The earlier
 * tests cover 24-bit PCM and lossless blocks: their numbering, parity groups and the copy of the
 * preceding block. The later ones cover rate changes, outputs switched on late, item order and the
 * start of the datagram stream. Some tests call the pairing, parity and Opus steps directly,
 * because exact block sizes or clock values are hard to reach through whole calls.
 */
#include "kt_audio/capture_encoder.hpp"
#include "kt_audio/lossless_codec.hpp"
#include "src/capture_blocks.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <tuple>
#include <vector>

namespace {

using kt_audio::BlockOutput;
using kt_audio::CaptureEncoder;
using kt_audio::CaptureOutput;
using kt_proto::AudioBlock;
using Bytes = std::vector<std::uint8_t>;
namespace kind = kt_proto::block_kind;

// Throws instead of asserting, because the fatal gtest macros only work in functions that return
// void.
CaptureEncoder make_encoder(bool pcm24) {
    auto main = kt_audio::OpusEncoder::create(510000);
    if (!main) {
        throw std::runtime_error("opus encoder");
    }
    return CaptureEncoder(std::move(*main), pcm24);
}

// Keeps items in the order the sink received them. The sink captures this, so the object must stay
// in place and outlive every call that uses the sink.
struct Collected {
    std::vector<CaptureOutput> items;
    kt_audio::CaptureSink sink() {
        return [this](CaptureOutput item) { items.push_back(std::move(item)); };
    }
    // Returns copies of the blocks with the other item types left out, so indexes into the result
    // count blocks only and the result survives a later items.clear().
    std::vector<AudioBlock> blocks() const {
        std::vector<AudioBlock> out;
        for (const auto& item : items) {
            if (auto* b = std::get_if<kt_audio::Block>(&item)) {
                out.push_back(b->block);
            }
        }
        return out;
    }
    template <class T>
    std::vector<T> of() const {
        std::vector<T> out;
        for (const auto& item : items) {
            if (auto* x = std::get_if<T>(&item)) {
                out.push_back(*x);
            }
        }
        return out;
    }
};

// Returns 2 * frames interleaved samples. The fixed seed makes a run repeatable, and the amplitude
// steers how large the lossless blocks become, since louder noise compresses less.
std::vector<float> noise(std::size_t frames, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> v(2 * frames);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// Which block kind, id, first parity id and position each block carried, in
// order.
struct Shape {
    // Index in the block kind variant. In these tests 0 is a PCM block, 2 its parity, 3 a lossless
    // block, 4 a separate copy of a lossless block and 5 the lossless parity.
    std::size_t kind;
    std::uint32_t id;
    std::uint64_t position;
    std::uint32_t first;
    bool operator==(const Shape&) const = default;
};

// Reduces blocks to comparable rows and checks on the way what is the same for all of them: 144
// frames, and for parity a stride of 2 over 4 blocks. A first of 0 is ambiguous alone, as
// non-parity blocks have it too; the kind tells them apart.
std::vector<Shape> shapes(const std::vector<AudioBlock>& blocks) {
    std::vector<Shape> out;
    for (const auto& b : blocks) {
        std::uint32_t first = 0;
        if (auto* p = std::get_if<kind::PcmParity>(&b.kind)) {
            first = p->first;
            EXPECT_EQ(p->stride, 2);
            EXPECT_EQ(p->count, 4);
        }
        if (auto* p = std::get_if<kind::PackedParity>(&b.kind)) {
            first = p->first;
            EXPECT_EQ(p->stride, 2);
            EXPECT_EQ(p->count, 4);
        }
        EXPECT_EQ(b.frames, 144);
        out.push_back({b.kind.index(), b.seq, b.pos, first});
    }
    return out;
}

// 300 frames make two blocks of 144 and leave 12 frames waiting for the next call.
TEST(CaptureEncoder, Pcm24BlocksOfAChunk) {
    auto enc = make_encoder(true);
    enc.set_source_rate(48000);
    Collected got;
    enc.encode_capture_block(noise(300, 0.5f, 1), got.sink());
    EXPECT_EQ(shapes(got.blocks()), (std::vector<Shape>{{0, 0, 0, 0}, {0, 1, 144, 0}}));
    // The 12 left-over frames, two samples each.
    EXPECT_EQ(enc.pcm24().accumulator.size(), 24u);
    for (const auto& b : got.blocks()) {
        EXPECT_EQ(b.rate, 48000u);
        // 144 frames × 2 channels × 3 bytes.
        EXPECT_EQ(b.data.size(), 864u);
    }
}

TEST(CaptureEncoder, Pcm24Samples) {
    // Samples scale by 8388608 and are then limited: 1.0 would give 8388608, one above the largest
    // 24-bit value, and becomes 8388607. Halves round away from zero, so half a step gives 1 or -1
    // while 0.49 of a step gives 0. NaN turns into silence.
    const std::vector<std::pair<float, std::int32_t>> cases = {
        {1.0f, 8388607},      {-1.0f, -8388608},     {0.5f, 4194304},     {NAN, 0},
        {2.0f, 8388607},      {-INFINITY, -8388608}, {0.5f / 8388608, 1}, {-0.5f / 8388608, -1},
        {0.49f / 8388608, 0},
    };
    for (auto [x, want] : cases) {
        EXPECT_EQ(kt_audio::pcm24_sample(x), want) << x;
    }
    // Little-endian, three bytes each, left then right.
    auto enc = make_encoder(true);
    // 288 samples are exactly one block, so it leaves in the same call.
    std::vector<float> block(288, 0.0f);
    block[0] = 1.0f;
    block[1] = -1.0f;
    Collected got;
    enc.encode_capture_block(block, got.sink());
    auto blocks = got.blocks();
    ASSERT_EQ(blocks.size(), 1u);
    const Bytes& d = blocks[0].data;
    // 8388607 is 0x7FFFFF and -8388608 is 0x800000 in 24 bits, both written low byte first.
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 6), (Bytes{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}));
}

// After eight blocks come two parity blocks, the first over blocks 0, 2, 4, 6 and the second over
// 1, 3, 5, 7, each at the position of its first block. PCM parity takes ids from the same
// sequence, so the ninth block has id 10. Lossless parity reuses the id of its first block, so
// there the ninth block has id 8.
TEST(CaptureEncoder, GroupsOfEightAndTheirParity) {
    struct Case {
        BlockOutput output;
        std::vector<Shape> want;
    };
    const std::vector<Case> cases = {
        {BlockOutput::Pcm24,
         {{0, 0, 0, 0},
          {0, 1, 144, 0},
          {0, 2, 288, 0},
          {0, 3, 432, 0},
          {0, 4, 576, 0},
          {0, 5, 720, 0},
          {0, 6, 864, 0},
          {0, 7, 1008, 0},
          {2, 8, 0, 0},
          {2, 9, 144, 1},
          {0, 10, 1152, 0}}},
        {BlockOutput::Lossless,
         {{3, 0, 0, 0},
          {3, 1, 144, 0},
          {3, 2, 288, 0},
          {3, 3, 432, 0},
          {3, 4, 576, 0},
          {3, 5, 720, 0},
          {3, 6, 864, 0},
          {3, 7, 1008, 0},
          {5, 0, 0, 0},
          {5, 1, 144, 1},
          {3, 8, 1152, 0}}},
    };
    for (const auto& c : cases) {
        auto enc = make_encoder(false);
        enc.set_source_rate(48000);
        enc.enable_output(c.output, 1);
        Collected got;
        // Nine blocks, one more than a group, so that the numbering after the parity shows. The
        // low amplitude keeps neighbouring lossless blocks small enough to share a payload;
        // otherwise separate copies would appear among the shapes.
        enc.encode_capture_block(noise(9 * 144, 0.001f, 2), got.sink());
        auto blocks = got.blocks();
        // Lossless blocks small enough to pair carry their predecessor; keep only
        // the shapes.
        EXPECT_EQ(shapes(blocks), c.want)
            << (c.output == BlockOutput::Pcm24 ? "pcm24" : "lossless");
    }
}

// The primary lossless block inside a Packed payload, without the copy of its
// predecessor.
Bytes primary_part(const AudioBlock& b) {
    // prev_len is the size of the copy at the end of the payload, 0 if there is none. std::get
    // throws for other kinds, so the kind must be checked first.
    auto tail = std::get<kind::Packed>(b.kind).prev_len;
    return Bytes(b.data.begin(), b.data.end() - tail);
}

// Rebuilds the expected payloads from separately encoded blocks and walks the output against them.
// The signal has 6 × 5 × 144 = 4320 frames, which is 30 blocks.
TEST(CaptureEncoder, LosslessCopiesAndParityFollowTheBlocks) {
    // Quiet and loud stretches, so blocks both pair up and exceed the pair limit.
    std::vector<float> signal;
    for (int part = 0; part < 6; ++part) {
        auto n = noise(144 * 5, part % 2 ? 0.02f : 0.0005f, 10 + part);
        signal.insert(signal.end(), n.begin(), n.end());
    }
    auto enc = make_encoder(false);
    enc.set_source_rate(48000);
    enc.enable_output(BlockOutput::Lossless, 1);
    Collected got;
    // Calls of 100 frames do not line up with blocks of 144, so blocks have to be put together
    // across calls. The last call brings only 20 frames.
    for (std::size_t at = 0; at < signal.size(); at += 2 * 100) {
        std::size_t n = std::min<std::size_t>(2 * 100, signal.size() - at);
        enc.encode_capture_block(std::span(signal).subspan(at, n), got.sink());
    }
    // The encoder's own blocks, one per 144 frames.
    std::vector<Bytes> expected;
    // Ids start at 0 and rise by one per lossless block, so the index into expected is also the
    // block's id.
    for (std::size_t at = 0; at + 288 <= signal.size(); at += 288) {
        expected.emplace_back();
        kt_audio::encode_lossless_block(std::span(signal).subspan(at, 288), expected.back());
    }
    auto blocks = got.blocks();
    std::size_t pairs = 0;
    std::size_t repeats = 0;
    std::size_t next = 0;
    // next is the id of the lossless block due. Copies and parity leave it alone, since they take
    // no id of their own.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& b = blocks[i];
        if (b.kind.index() == 5) {
            // Parity k of a group: the length-prefixed XOR of blocks k, k + 2, k + 4,
            // k + 6.
            auto p = std::get<kind::PackedParity>(b.kind);
            Bytes want;
            for (std::uint32_t id = p.first; id < p.first + 8; id += 2) {
                const Bytes& blk = expected[id];
                // Grows with zeros and does not shrink, so shorter blocks count as padded to the
                // longest one, plus two bytes for the length.
                want.resize(std::max(want.size(), blk.size() + 2), 0);
                // The length is XORed in as well, low byte first, so that a rebuilt block's size
                // can be recovered along with its bytes.
                want[0] ^= static_cast<std::uint8_t>(blk.size());
                want[1] ^= static_cast<std::uint8_t>(blk.size() >> 8);
                for (std::size_t j = 0; j < blk.size(); ++j) {
                    want[j + 2] ^= blk[j];
                }
            }
            EXPECT_EQ(b.data, want) << "parity " << p.first;
            EXPECT_EQ(b.seq, p.first);
            continue;
        }
        if (b.kind.index() == 4) {
            continue; // checked with the block before it
        }
        // Fatal, because the std::get and the index into expected below rely on the kind and the
        // id.
        ASSERT_EQ(b.kind.index(), 3u);
        ASSERT_EQ(b.seq, next);
        ASSERT_EQ(primary_part(b), expected[next]) << next;
        auto tail = std::get<kind::Packed>(b.kind).prev_len;
        if (next > 0) {
            const Bytes& prev = expected[next - 1];
            // Two neighbours share a payload up to 1060 bytes in total. Above that the predecessor
            // follows as a block of its own, directly after the current one, so parity may not
            // come between them.
            if (prev.size() + expected[next].size() > 1060) {
                EXPECT_EQ(tail, 0);
                ASSERT_LT(i + 1, blocks.size());
                const auto& copy = blocks[i + 1];
                EXPECT_EQ(copy.kind.index(), 4u);
                EXPECT_EQ(copy.seq, next - 1);
                EXPECT_EQ(copy.pos, 144u * (next - 1));
                EXPECT_EQ(copy.data, prev);
                ++repeats;
            } else {
                EXPECT_EQ(tail, prev.size());
                EXPECT_EQ(Bytes(b.data.end() - tail, b.data.end()), prev);
                ++pairs;
            }
        } else {
            EXPECT_EQ(tail, 0);
        }
        ++next;
    }
    EXPECT_EQ(next, expected.size());
    // Both branches must have been taken; without these two checks a change in block sizes could
    // leave one of them untested.
    EXPECT_GT(pairs, 0u);
    EXPECT_GT(repeats, 0u);
}

// Hands over blocks of chosen sizes directly, which pins the limit to the byte: 460 + 600 = 1060
// still fits, 461 + 600 = 1061 does not.
TEST(CaptureEncoder, LosslessPairRule) {
    struct Case {
        const char* name;
        std::size_t held; // 0: no held block
        std::uint32_t held_id;
        std::size_t current; // the new block, id 7 at position 1008
        std::vector<std::tuple<std::size_t, std::uint32_t, std::uint64_t, std::uint16_t,
                               std::size_t>>
            want; // kind, id, position, tail, payload size
    };
    const std::vector<Case> cases = {
        {"500 then 600: apart", 500, 6, 600, {{3, 7, 1008, 0, 600}, {4, 6, 864, 0, 500}}},
        {"400 then 600: together", 400, 6, 600, {{3, 7, 1008, 400, 1000}}},
        {"460 then 600: exactly 1060", 460, 6, 600, {{3, 7, 1008, 460, 1060}}},
        {"461 then 600: one too many", 461, 6, 600, {{3, 7, 1008, 0, 600}, {4, 6, 864, 0, 461}}},
        {"no held block", 0, 0, 600, {{3, 7, 1008, 0, 600}}},
        {"held block not the predecessor", 300, 5, 600, {{3, 7, 1008, 0, 600}}},
    };
    for (const auto& c : cases) {
        kt_audio::PcmOutput out(48000, true);
        // The state after seven blocks: 7 × 144 = 1008. Only a held block with id 6 is the direct
        // predecessor, so the one with id 5 is not sent at all.
        out.next_id = 7;
        out.position = 1008;
        if (c.held > 0) {
            // The fill bytes 0xAB and 0xCD tell the held block from the new one in the payload
            // checks.
            out.held = kt_audio::HeldBlock{144u * c.held_id, c.held_id, Bytes(c.held, 0xAB)};
        }
        Collected got;
        kt_audio::hand_over_lossless(out, Bytes(c.current, 0xCD), got.sink());
        auto blocks = got.blocks();
        ASSERT_EQ(blocks.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            auto [k, id, pos, tail, size] = c.want[i];
            EXPECT_EQ(blocks[i].kind.index(), k) << c.name;
            EXPECT_EQ(blocks[i].seq, id) << c.name;
            EXPECT_EQ(blocks[i].pos, pos) << c.name;
            EXPECT_EQ(blocks[i].data.size(), size) << c.name;
            if (k == 3) {
                EXPECT_EQ(std::get<kind::Packed>(blocks[i].kind).prev_len, tail) << c.name;
                // The block's own bytes first, then the copy.
                EXPECT_EQ(blocks[i].data.front(), 0xCD) << c.name;
                EXPECT_EQ(blocks[i].data.back(), tail > 0 ? 0xAB : 0xCD) << c.name;
            }
        }
        // Whatever happened to the old held block, the new one takes its place and is ready as the
        // copy for the block after it.
        ASSERT_TRUE(out.held) << c.name;
        EXPECT_EQ(out.held->id, 7u);
        EXPECT_EQ(out.held->position, 1008u);
        EXPECT_EQ(out.held->bytes, Bytes(c.current, 0xCD));
    }
}

// Folds four blocks of different sizes, then removes three of them again to get the remaining one
// back.
TEST(CaptureEncoder, LosslessParityCarriesTheLengths) {
    Bytes parity;
    std::vector<Bytes> blocks;
    for (std::size_t n : {10, 20, 30, 40}) {
        blocks.emplace_back(n);
        for (std::size_t i = 0; i < n; ++i) {
            blocks.back()[i] = static_cast<std::uint8_t>(n + i);
        }
        kt_audio::fold_lossless_parity(parity, blocks.back());
    }
    // The longest block, 40 bytes, plus the two length bytes.
    ASSERT_EQ(parity.size(), 42u);
    EXPECT_EQ(parity[0], 10 ^ 20 ^ 30 ^ 40);
    EXPECT_EQ(parity[1], 0);
    // Any one block comes back from the parity and the other three.
    Bytes rebuilt = parity;
    // XOR undoes itself, so folding a block a second time takes it out. The length byte goes from
    // 40 over 34 and 54 to 30, the size of the block left.
    for (std::size_t skip : {0u, 1u, 3u}) {
        kt_audio::fold_lossless_parity(rebuilt, blocks[skip]);
    }
    ASSERT_EQ(rebuilt[0] | (rebuilt[1] << 8), 30);
    // The buffer keeps the size of the longest block, so the recovered length decides where the
    // block ends.
    EXPECT_EQ(Bytes(rebuilt.begin() + 2, rebuilt.begin() + 32), blocks[2]);
}

TEST(CaptureEncoder, RateChangeStartsANewGroupAndResamplesOpus) {
    auto enc = make_encoder(true);
    enc.set_source_rate(48000);
    Collected got;
    // 482 frames: three blocks and 50 frames left over, which the rate change drops. They do not
    // count towards the position either, so the next block starts at 432 and not at 482.
    enc.encode_capture_block(noise(144 * 3 + 50, 0.1f, 3), got.sink());
    enc.set_source_rate(44100);
    EXPECT_TRUE(enc.pcm24().accumulator.empty());
    EXPECT_EQ(enc.pcm24().group_index, 0);
    got.items.clear();
    // 44.1 kHz for one second: blocks at 44100, Opus at 48 kHz packets in
    // sequence.
    std::vector<float> tone(2 * 44100);
    for (std::size_t i = 0; i < 44100; ++i) {
        tone[2 * i] = tone[2 * i + 1] =
            static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 44100));
    }
    // 441 frames are 10 ms at 44.1 kHz.
    for (std::size_t at = 0; at < tone.size(); at += 2 * 441) {
        enc.encode_capture_block(std::span(tone).subspan(at, 2 * 441), got.sink());
    }
    auto blocks = got.blocks();
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0].rate, 44100u);
    EXPECT_EQ(blocks[0].seq, 3u);          // ids continue
    EXPECT_EQ(blocks[0].pos, 3u * 144);    // positions continue
    // Had the old group of three blocks carried on, its parity would already appear at index 5.
    EXPECT_EQ(blocks[8].kind.index(), 2u); // a fresh group of eight
    auto packets = got.of<kt_audio::OpusPacket>();
    // One second at 44.1 kHz becomes 48000 frames minus the resampler's 128-frame
    // look-ahead.
    std::size_t expected_packets = (432 + 50 + 48000 - 140) / 480 - 1;
    // 48342 / 480 is 100 in whole numbers; one is taken off for the packet that the first 482
    // frames completed before the items were cleared, which leaves 99.
    EXPECT_NEAR(double(packets.size()), double(expected_packets), 1.0);
    for (std::size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].position, packets[i - 1].position + 480);
    }
}

// An output that is switched on takes the encoder's total frame count as its position, so its
// blocks line up with audio that passed while it was off. Ids carry on from the last block sent.
TEST(CaptureEncoder, LateEnabledOutputStartsAtTheTotalFrameCount) {
    auto enc = make_encoder(false);
    enc.set_source_rate(48000);
    Collected got;
    enc.encode_capture_block(noise(1000, 0.1f, 4), got.sink());
    EXPECT_TRUE(got.blocks().empty());
    enc.enable_output(BlockOutput::Lossless, 1);
    enc.encode_capture_block(noise(200, 0.1f, 5), got.sink());
    // 200 frames give one block, and 56 frames stay behind as the partial block.
    ASSERT_EQ(got.blocks().size(), 1u);
    EXPECT_EQ(got.blocks()[0].pos, 1000u);
    EXPECT_EQ(got.blocks()[0].seq, 0u);
    // Off and on again: the partial block is dropped and the position jumps ahead
    // again.
    enc.enable_output(BlockOutput::Lossless, 0);
    enc.encode_capture_block(noise(500, 0.1f, 6), got.sink());
    enc.enable_output(BlockOutput::Lossless, 1);
    got.items.clear();
    enc.encode_capture_block(noise(144, 0.1f, 7), got.sink());
    // A count of one also rules out that the old block was sent as a separate copy.
    ASSERT_EQ(got.blocks().size(), 1u);
    // 1000 + 200 + 500 frames went in before this block, including those that arrived while the
    // output was off.
    EXPECT_EQ(got.blocks()[0].pos, 1700u);
    EXPECT_EQ(got.blocks()[0].seq, 1u);
    EXPECT_EQ(std::get<kind::Packed>(got.blocks()[0].kind).prev_len,
              0); // held block dropped
}

// Within one call PCM blocks come first, then lossless blocks, Opus packets and datagrams. Parity
// ranks with the blocks it protects.
TEST(CaptureEncoder, ItemsOfACallComeInOutputOrder) {
    auto enc = make_encoder(true);
    enc.set_source_rate(48000);
    enc.enable_output(BlockOutput::Lossless, 1);
    enc.set_want_t(true);
    // The wanted copies take effect on the datagram stream through this call, so it has to come
    // before the audio.
    enc.sync_datagram_stream();
    Collected got;
    enc.encode_capture_block(noise(1500, 0.1f, 8), got.sink());
    std::vector<int> order;
    for (const auto& item : got.items) {
        int rank = 0;
        if (auto* b = std::get_if<kt_audio::Block>(&item)) {
            rank = kt_proto::is_pcm_kind(b->block.kind) ? 0 : 1;
        } else {
            rank = item.index() == 0 ? 2 : 3;
        }
        order.push_back(rank);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(std::count(order.begin(), order.end(), 3),
              3); // three 480-frame 'T' datagrams
}

// Wanting a copy arms the stream and the first usable audio starts it. A rate change puts it back
// to armed, so it has to find a new starting point, and wanting no copy switches it off and
// releases its encoder.
TEST(DatagramStream, SwitchedByTheWantedCopies) {
    auto enc = make_encoder(false);
    using State = kt_audio::DatagramStream::State;
    EXPECT_EQ(enc.datagram_stream().state, State::Off);
    enc.set_want_s(true);
    enc.sync_datagram_stream();
    EXPECT_EQ(enc.datagram_stream().state, State::Armed);
    Collected got;
    enc.set_source_rate(48000);
    enc.encode_capture_block(noise(480, 0.1f, 9), got.sink());
    EXPECT_EQ(enc.datagram_stream().state, State::Running);
    enc.set_source_rate(44100);
    EXPECT_EQ(enc.datagram_stream().state, State::Armed);
    enc.set_want_s(false);
    enc.sync_datagram_stream();
    EXPECT_EQ(enc.datagram_stream().state, State::Off);
    EXPECT_FALSE(enc.datagram_stream().encoder);
}

// The stream may only start where a 48 kHz frame falls on a whole source frame. 160 frames at 48
// kHz last as long as 147 at 44.1 kHz, so from clock 100 the next such point is 160.
TEST(DatagramStream, GridOriginAndBothStamps) {
    auto main = kt_audio::OpusEncoder::create(510000);
    auto second = kt_audio::OpusEncoder::create(64000);
    ASSERT_TRUE(main && second);
    kt_audio::DatagramStream stream;
    stream.arm(std::move(*second));
    Collected got;
    std::uint64_t clock = 100;
    // 44100 Hz: the grid is 160 frames, so 60 are skipped and the origin is 1000
    // + 147.
    auto input = noise(2000, 0.2f, 12);
    kt_audio::encode_opus_frames(*main, stream, 44100, 1000, true, true, clock,
                                 std::span(input).first(2 * 100), got.sink());
    EXPECT_EQ(stream.state, kt_audio::DatagramStream::State::Running);
    EXPECT_EQ(stream.origin, 1147u);
    // The 60 skipped frames, which come back below as the start in the 'T' stamp.
    EXPECT_EQ(stream.base, 60u);
    EXPECT_EQ(clock, 200u);
    // 40 frames of the first call are already in the stream, and these 1000 join them.
    kt_audio::encode_opus_frames(*main, stream, 44100, 1000, true, true, clock,
                                 std::span(input).subspan(2 * 100, 2 * 1000), got.sink());
    auto s = got.of<kt_audio::DatagramS>();
    auto t = got.of<kt_audio::DatagramT>();
    ASSERT_EQ(s.size(),
              2u); // 1040 frames reached the stream: two 480-frame packets
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(Bytes(s[0].bytes.begin(), s[0].bytes.begin() + 2), (Bytes{0xFF, 'S'}));
    // The frame begins after the two marker bytes, while the 'T' decoder takes the datagram whole.
    auto s0 = kt_proto::decode_audio_frame(std::span(s[0].bytes).subspan(2));
    auto s1 = kt_proto::decode_audio_frame(std::span(s[1].bytes).subspan(2));
    auto t1 = kt_proto::decode_datagram_t(t[1].bytes);
    ASSERT_TRUE(s0 && s1 && t1);
    EXPECT_EQ(s0->start, 1147u);
    EXPECT_EQ(s0->rate, 44100u);
    EXPECT_EQ(s0->pos, 0u);
    EXPECT_EQ(s0->prev_pos,
              0u); // first packet: prev_pos = pos and no previous packet
    EXPECT_TRUE(s0->prev.empty());
    EXPECT_EQ(s1->pos, 480u);
    EXPECT_EQ(s1->prev_pos, 0u);
    // The second datagram repeats the first one's packet, so losing a single datagram loses no
    // audio.
    EXPECT_EQ(s1->prev, s0->data);
    // The origin counts source frames and is converted to 48 kHz, rounded down: 1147 becomes 1248,
    // so the position is 1728.
    EXPECT_EQ(s[1].position, 480u + 1147u * 48000 / 44100);
    EXPECT_EQ(t1->start, 60u);
    EXPECT_EQ(t1->rate, 48000u);
    // Both datagrams carry the same encoded packet and differ in their stamps.
    EXPECT_EQ(t1->data, s1->data);
    EXPECT_EQ(t[1].position, 480u + 60u);
}

// At clock 100 the grid point is 60 frames away: 60 frames only reach it, and the 61st is the
// first one the stream can take. Clock 0 lies on the grid at any rate, so 32 kHz starts at once.
TEST(DatagramStream, NoSkipAt48kAndWaitingForTheGrid) {
    struct Case {
        std::uint32_t rate;
        std::uint64_t clock;
        std::size_t frames;
        bool running;
    };
    // 48 kHz: N = 1, nothing skipped. 44.1 kHz at clock 100 with 60 frames or
    // fewer: waits.
    for (auto c : {Case{48000, 7, 1, true}, Case{44100, 100, 60, false}, Case{44100, 100, 61, true},
                   Case{32000, 0, 1, true}}) {
        auto main = kt_audio::OpusEncoder::create(510000);
        auto second = kt_audio::OpusEncoder::create(64000);
        ASSERT_TRUE(main && second);
        kt_audio::DatagramStream stream;
        stream.arm(std::move(*second));
        Collected got;
        std::uint64_t clock = c.clock;
        auto input = noise(c.frames, 0.1f, 13);
        kt_audio::encode_opus_frames(*main, stream, c.rate, 0, true, false, clock, input,
                                     got.sink());
        EXPECT_EQ(stream.state == kt_audio::DatagramStream::State::Running, c.running)
            << c.rate << " " << c.clock << " " << c.frames;
        // The clock counts every frame passed in, whether the stream took it, skipped it or is
        // still waiting.
        EXPECT_EQ(clock, c.clock + c.frames);
    }
}

} // namespace
