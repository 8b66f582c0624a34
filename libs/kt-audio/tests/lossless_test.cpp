/*
 * Exercises the lossless codec from both ends: hand-built bit patterns go into the decoder, known
 * samples into the encoder, and whole signals through both. The decoder cases lean on block, which
 * packs a mode byte and bit fields just as given, so that malformed input can be made as well. The
 * encoder cases look at the planner's choices, at the match between a plan's cost and the bits
 * written, and at finished bytes. round_trip joins the two ends by comparing decoded floats with
 * integers it works out on its own. Samples are interleaved stereo, mostly 144 frames or 288
 * floats a block, on a grid of 1/8388608.
 */
#include "kt_audio/lossless_codec.hpp"
#include "material.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using kt_audio::BitWriter;
using kt_audio::decode_lossless_packet;
using kt_audio::LosslessError;
using Bytes = std::vector<std::uint8_t>;

// A block built field by field: the mode byte, then {value, bits} pairs, padded to a byte.
Bytes block(std::uint8_t mode, std::initializer_list<std::pair<std::int64_t, unsigned>> fields) {
    // The writer is handed a buffer that already holds the mode byte, so the first field starts at
    // the top bit of the second byte.
    Bytes out{mode};
    BitWriter w(out);
    for (auto [value, bits] : fields) {
        // The cast turns a negative value into its two's complement pattern, of which the field
        // takes the low bits: -1 in a field of width 1 is a lone one bit.
        w.write_bits(static_cast<std::uint64_t>(value), bits);
    }
    w.flush();
    return out;
}

// Gives "ok" or the error's text, so that a table of cases can compare plain strings. The single
// 9.0f put in beforehand shows whether a failed decode has added or removed samples.
std::string decode_text(const Bytes& bytes, std::size_t frames) {
    std::vector<float> out{9.0f};
    auto r = decode_lossless_packet(bytes, frames, out);
    if (r) {
        return "ok";
    }
    EXPECT_EQ(out.size(), 1u) << "a failed decode must leave the output alone";
    return std::string(kt_audio::display(r.error()));
}

TEST(LosslessDecoder, ErrorsAndSilentModes) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t frames;
        std::string want;
    };
    // The fields of a subframe run: kind in 2 bits (0 constant, 1 verbatim, 2 fixed, 3 LPC),
    // wasted bits in 5, for a predictor its order in 3, then the sample width in 6. A residual
    // adds the partition order in 3 bits and a 6-bit K per partition, where 63 marks an escape.
    // The partition cases follow from division: 144 frames do not split into 32 parts, and 12
    // frames in 4 parts leave 3 each, fewer than order 4 needs. In the wasted shift case, 1
    // shifted by 31 is 2^31, one above the largest 32-bit sample.
    const std::vector<Case> cases = {
        {"no bytes", {}, 144, "truncated packet"},
        {"mode 8", {0x08}, 144, "unknown header bits"},
        {"mode 255", {0xFF}, 144, "unknown header bits"},
        {"silent 4, no frames", {0x04}, 0, "ok"},
        {"silent 5 with trailing bytes", {0x05, 0xAA, 0xBB}, 144, "ok"},
        {"silent 7", {0x07}, 3, "ok"},
        {"mode 0 without frames", {0x00}, 0, "empty block"},
        {"mode 0 without subframes", {0x00}, 144, "truncated packet"},
        {"fixed order 4 in 4 frames", block(0, {{2, 2}, {0, 5}, {4, 3}, {0, 6}}), 4,
         "order exceeds block"},
        {"fixed order 5", block(0, {{2, 2}, {0, 5}, {5, 3}}), 144, "fixed order"},
        {"lpc order 8 in 8 frames",
         block(0, {{3, 2},
                   {0, 5},
                   {7, 3},
                   {13, 4},
                   {0, 5},
                   {0, 14},
                   {0, 14},
                   {0, 14},
                   {0, 14},
                   {0, 14},
                   {0, 14},
                   {0, 14},
                   {0, 14}}),
         8, "order exceeds block"},
        {"partition order 5 in 144 frames", block(0, {{2, 2}, {0, 5}, {0, 3}, {0, 6}, {5, 3}}), 144,
         "partition order"},
        {"partition smaller than the order", block(0, {{2, 2}, {0, 5}, {4, 3}, {0, 6}, {2, 3}}), 12,
         "partition order"},
        {"unary run off the end",
         block(0, {{2, 2}, {0, 5}, {0, 3}, {0, 6}, {0, 3}, {0, 6}, {0, 16}}), 144,
         "truncated packet"},
        {"rice quotient too large for K 62",
         block(0, {{2, 2}, {0, 5}, {0, 3}, {0, 6}, {0, 3}, {62, 6}, {1, 3}}), 144, "rice overflow"},
        {"verbatim sample of 2^34",
         block(0, {{1, 2}, {0, 5}, {36, 6}, {std::int64_t{1} << 34, 36}}), 1,
         "sample out of range"},
        {"constant 2^31 does not fit 32 bits",
         block(0, {{0, 2}, {0, 5}, {33, 6}, {std::int64_t{1} << 31, 33}, {0, 2}, {0, 5}, {0, 6}}),
         1, "sample out of range"},
        {"wasted shift pushes a sample past 32 bits",
         block(0, {{0, 2}, {31, 5}, {2, 6}, {1, 2}, {0, 2}, {0, 5}, {0, 6}}), 1,
         "sample out of range"},
        {"escaped residual near 2^62 wraps and is caught",
         block(0, {{2, 2},
                   {0, 5},
                   {1, 3},
                   {35, 6},
                   {(std::int64_t{1} << 34) - 1, 35},
                   {0, 3},
                   {63, 6},
                   {63, 6},
                   {std::int64_t{1} << 62, 63}}),
         2, "sample out of range"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_text(c.bytes, c.frames), c.want) << c.name;
    }
}

TEST(LosslessDecoder, SilentBlockGivesZerosForAnyFrameCount) {
    // All four silent modes are a bare byte with no payload, so the frame count comes from the
    // caller alone: 144 frames give 288 floats.
    for (std::uint8_t mode : {4, 5, 6, 7}) {
        std::vector<float> out;
        ASSERT_TRUE(decode_lossless_packet(Bytes{mode}, 144, out));
        EXPECT_EQ(out, std::vector<float>(288, 0.0f));
    }
}

TEST(LosslessDecoder, PartitionOrderThreeSplitsIntoEighteens) {
    // Fixed order 2 over 144 frames: partition order 3 has 8 partitions of 18, the first 16;
    // every residual is a Rice zero with K 0 (a lone one bit).
    Bytes bytes{0};
    BitWriter w(bytes);
    // Left subframe: kind 2, no wasted bits, order 2, a sample width of 2 bits, then the two
    // warm-up samples of 1 and partition order 3.
    w.write_bits(2, 2);
    w.write_bits(0, 5);
    w.write_bits(2, 3);
    w.write_bits(2, 6);
    w.write_bits(1, 2);
    w.write_bits(1, 2);
    w.write_bits(3, 3);
    for (int p = 0; p < 8; ++p) {
        w.write_bits(0, 6);
        // The warm-up samples belong to the first partition's 18 places, so it codes only 16
        // residuals: 16 + 7 * 18 + 2 = 144.
        for (int i = 0; i < (p == 0 ? 16 : 18); ++i) {
            w.write_bits(1, 1);
        }
    }
    // Thirteen zero bits are a whole subframe: kind 0 in 2 bits, no wasted bits in 5 and width 0
    // in 6, after which the constant itself takes no bits.
    w.write_bits(0, 13); // channel 1: constant 0
    w.flush();
    std::vector<float> out;
    ASSERT_TRUE(decode_lossless_packet(bytes, 144, out));
    // Warm-up 1, 1 and zero residuals: a constant line of 1 on the left.
    for (std::size_t i = 0; i < 144; ++i) {
        // Order 2 predicts twice the last sample minus the one before it, so 2 * 1 - 1 = 1 repeats
        // to the end of the block.
        ASSERT_EQ(out[2 * i], 1.0f / 8388608.0f) << i;
    }
}

TEST(LosslessDecoder, MidSideReconstruction) {
    struct Case {
        std::int64_t mid, side;
        float left, right;
    };
    const float one = 1.0f / 8388608.0f;
    // Side is left minus right, and mid is half their sum rounded down. An odd side tells the
    // decoder that mid has lost a half: left 0 and right 1 give mid 0 and side -1, while left 0
    // and right -1 give mid -1 and side 1. The three cases cover both signs of side and a negative
    // mid.
    for (auto c : {Case{0, -1, 0, one}, Case{0, 1, one, 0}, Case{-1, 1, 0, -one}}) {
        auto mw = kt_audio::signed_width(c.mid);
        auto sw = kt_audio::signed_width(c.side);
        // Mode 3 carries mid and then side, each as a constant subframe. A mid of 0 has width 0,
        // so its value field adds nothing to the block.
        Bytes bytes =
            block(3, {{0, 2}, {0, 5}, {mw, 6}, {c.mid, mw}, {0, 2}, {0, 5}, {sw, 6}, {c.side, sw}});
        std::vector<float> out;
        ASSERT_TRUE(decode_lossless_packet(bytes, 1, out));
        EXPECT_EQ(out, (std::vector<float>{c.left, c.right})) << c.mid << " " << c.side;
    }
}

// Appending block after block to one buffer costs amortised constant time per block: the buffer
// is reallocated a logarithmic number of times, not once per block.
TEST(LosslessDecoder, AppendingManyBlocksGrowsTheBufferGeometrically) {
    auto mw = kt_audio::signed_width(5);
    Bytes bytes = block(0, {{0, 2}, {0, 5}, {mw, 6}, {5, mw}, {0, 2}, {0, 5}, {mw, 6}, {5, mw}});
    std::vector<float> out;
    std::size_t reallocations = 0;
    for (int i = 0; i < 2000; ++i) {
        // A changed data pointer after the call means that the vector moved to a larger buffer.
        // The first block counts too, since it takes the vector from empty to its first
        // allocation.
        const float* before = out.data();
        ASSERT_TRUE(decode_lossless_packet(bytes, 1, out));
        reallocations += out.data() != before ? 1 : 0;
    }
    ASSERT_EQ(out.size(), 4000u);
    // Doubling from 2 floats to 4000 takes 11 steps; one per block would be 2000.
    EXPECT_LE(reallocations, 16u);
}

// One block of 144 interleaved frames in which each channel holds a single value throughout.
std::vector<float> constant_block(float left, float right) {
    std::vector<float> v(288);
    for (std::size_t i = 0; i < 144; ++i) {
        v[2 * i] = left;
        v[2 * i + 1] = right;
    }
    return v;
}

TEST(LosslessEncoder, GivenBlocks) {
    const float one = 1.0f / 8388608.0f;
    struct Case {
        const char* name;
        std::vector<float> samples;
        Bytes want;
    };
    // The five bytes for "all 1" can be read by hand. After mode 1 come kind 0 (2 bits), wasted 0
    // (5), width 2 (6) and the value 1 (2), which make 0x00 0x12 up to the last bit. The second
    // channel is zero because left equals right, and takes 13 zero bits. That is 28 bits, padded
    // to four bytes.
    const std::vector<Case> cases = {
        {"silence", std::vector<float>(288, 0.0f), {0x04}},
        {"left and right all 1", constant_block(one, one), {0x01, 0x00, 0x12, 0x00, 0x00}},
        {"NaN is silence", constant_block(NAN, NAN), {0x04}},
    };
    for (const auto& c : cases) {
        // The byte already in the buffer must survive, since the encoder appends to its output
        // rather than replacing it.
        Bytes out{0xEE};
        kt_audio::encode_lossless_block(c.samples, out);
        Bytes want{0xEE};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(out, want) << c.name;
    }
}

TEST(LosslessEncoder, SignedWidths) {
    // Widths are those of two's complement, sign bit included, with 0 as the special case that
    // needs no bits. That makes them uneven around zero: 1 is 01 and takes 2 bits, while -1 is a
    // lone 1 and takes one.
    const std::vector<std::pair<std::int64_t, unsigned>> cases = {
        {0, 0}, {1, 2}, {-1, 1}, {-2, 2}, {8388607, 24}, {-8388608, 24}, {2, 3}};
    for (auto [v, w] : cases) {
        EXPECT_EQ(kt_audio::signed_width(v), w) << v;
    }
}

TEST(LosslessEncoder, PlannerChoices) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> small(-3000, 3000);
    std::vector<std::int64_t> wasted(144);
    for (auto& s : wasted) {
        s = std::int64_t{small(rng)} * 512;
    }
    // Multiples of 512 have at least nine zero low bits. This one sample of 2^8 has only eight,
    // and the shift must suit the whole block, so the plan can drop eight and no more.
    wasted[5] = 256;
    auto plan = kt_audio::plan_subframe(wasted, true);
    EXPECT_EQ(plan.wasted, 8);
    EXPECT_NE(plan.kind, kt_audio::SubframeKind::Constant);

    // A smooth signal favours prediction, but LPC is only tried from 17 frames and when asked.
    std::vector<std::int64_t> smooth(144);
    // The division small(rng) / 300 is done in integers, so the noise on the sine is a whole step
    // between -10 and 10.
    for (std::size_t i = 0; i < smooth.size(); ++i) {
        smooth[i] = static_cast<std::int64_t>(
            std::lround(3e6 * std::sin(0.07 * static_cast<double>(i)) + small(rng) / 300));
    }
    EXPECT_NE(kt_audio::plan_subframe(smooth, false).kind, kt_audio::SubframeKind::Lpc);
    // Sixteen samples are one short of the length from which LPC is tried, so asking for it must
    // change nothing.
    EXPECT_NE(kt_audio::plan_subframe(std::span(smooth).first(16), true).kind,
              kt_audio::SubframeKind::Lpc);

    // Zeros: an escape of width 0 (12 bits) beats Rice with K 0 (m + 6 bits).
    std::vector<std::int64_t> zeros(144, 0);
    auto rp = kt_audio::plan_residual(zeros, 144, 0);
    EXPECT_EQ(rp.partition_order, 0);
    EXPECT_TRUE(rp.partitions[0].escape);
    EXPECT_EQ(rp.partitions[0].parameter, 0);
    // The total of 15 is 3 bits for the partition order, 6 for the escape mark and 6 for its width
    // of 0. With K 0 it would be 3 + 6 + 144 = 153.
    EXPECT_EQ(rp.cost, 15u);
}

// Every plan's cost is the exact length of what write_subframe emits.
TEST(LosslessEncoder, CostIsTheWrittenLength) {
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 1);
    // The remainders of the trial number vary the level (24 steps), the pitch (13), the zero low
    // bits (0 to 4) and the second planner argument independently. Whenever trial % 13 is 0 the
    // phase stands still and only noise is left.
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<std::int64_t> s(144);
        double scale = std::pow(2.0, trial % 24);
        double phase = 0;
        for (auto& v : s) {
            phase += 0.01 * (trial % 13);
            v = static_cast<std::int64_t>(scale * (std::sin(phase) + 0.1 * noise(rng))) *
                (std::int64_t{1} << (trial % 5));
        }
        auto plan = kt_audio::plan_subframe(s, trial % 2 == 0);
        // Eight paddings start the subframe at each bit offset within a byte, so a cost that held
        // only for aligned output would show.
        for (int pad = 0; pad < 8; ++pad) {
            Bytes out;
            BitWriter w(out);
            w.write_bits(0, static_cast<unsigned>(pad));
            kt_audio::write_subframe(w, s, plan);
            w.write_bits(1, 1); // a marker bit right after the subframe
            w.flush();
            // The marker's index is the number of bits before it. With pad 3 and cost 15 it is bit
            // 18: the output must have 18 / 8 + 1 = 3 bytes, and the marker sits at bit 7 - 2 = 5
            // of the last one.
            std::uint64_t marker = static_cast<std::uint64_t>(pad) + plan.cost;
            ASSERT_EQ(out.size(), marker / 8 + 1) << trial;
            ASSERT_EQ((out[marker / 8] >> (7 - marker % 8)) & 1, 1) << trial;
        }
    }
}

// Encodes a signal block by block and checks each block's size and its exact decoding.
std::size_t round_trip(const std::string& name, const std::vector<float>& signal) {
    EXPECT_GE(signal.size(), 288u) << name;
    std::size_t blocks = 0;
    std::size_t retries = 0;
    std::size_t bytes = 0;
    // Samples after the last whole block of 288 floats are left out. The return value counts the
    // blocks whose first attempt was too large, and a mismatch ends the run early.
    for (std::size_t at = 0; at + 288 <= signal.size(); at += 288) {
        std::span<const float> in(signal.data() + at, 288);
        Bytes out;
        kt_audio::encode_lossless_block(in, out);
        // Decoding must give the first attempt's integers unless that attempt was too large.
        std::vector<std::int32_t> l(144), r(144);
        // Gives the integer expected from the first attempt, which keeps samples beyond full
        // scale. NaN becomes 0 and infinities the ends of the 24-bit range. Other values are
        // clamped to 32 bits, where 2147483520 is the largest float below 2^31.
        auto wide = [](float x) {
            if (std::isnan(x)) {
                return std::int32_t{0};
            }
            if (std::isinf(x)) {
                return x > 0 ? std::int32_t{8388607} : std::int32_t{-8388608};
            }
            return static_cast<std::int32_t>(
                std::clamp(std::round(double(x) * 8388608.0), -2147483648.0, 2147483520.0));
        };
        for (std::size_t i = 0; i < 144; ++i) {
            l[i] = wide(in[2 * i]);
            r[i] = wide(in[2 * i + 1]);
        }
        Bytes first;
        // Encoding the same integers directly shows how large the first attempt is. That decides
        // which size bound and which expected samples apply to the block.
        kt_audio::LosslessEncoder::encode(l, r, true, true, first);
        bool retried = first.size() > kt_audio::kLosslessFirstAttemptLimit;
        retries += retried ? 1 : 0;
        EXPECT_LE(out.size(), retried ? 869u : 960u) << name << " block " << blocks;
        std::vector<float> decoded;
        auto ok = decode_lossless_packet(out, 144, decoded);
        if (!ok) {
            ADD_FAILURE() << name << " block " << blocks << ": " << kt_audio::display(ok.error());
            return retries;
        }
        for (std::size_t i = 0; i < 288; ++i) {
            std::int32_t want = i % 2 == 0 ? l[i / 2] : r[i / 2];
            if (retried) {
                // NaN has to go before the clamp, which would let it through to an integer cast
                // with no defined result.
                float x = std::isnan(in[i]) ? 0.0f : in[i];
                want = static_cast<std::int32_t>(
                    std::clamp(std::round(x * 8388608.0f), -8388608.0f, 8388607.0f));
            }
            // Exact comparison is meant here: the same integer cast to float and divided by a
            // power of two must give the same float on both sides.
            if (decoded[i] != static_cast<float>(want) / 8388608.0f) {
                ADD_FAILURE() << name << " block " << blocks << " sample " << i;
                return retries;
            }
        }
        ++blocks;
        bytes += out.size();
    }
    std::printf("  %-22s %5zu blocks, %6.1f bytes per block, %zu clamped\n", name.c_str(), blocks,
                double(bytes) / double(blocks), retries);
    return retries;
}

#ifndef _WIN32
// Material made by sox and espeak-ng through a POSIX shell: Linux only.
TEST(LosslessRoundTrip, GeneratedMaterial) {
    kt_audio_test::TempDir dir;
    round_trip("sweep", kt_audio_test::sox_synth(dir, 48000, "0.5 sine 20-20000 vol 0.9"));
    round_trip("white noise", kt_audio_test::sox_synth(dir, 48000, "0.25 whitenoise"));
    round_trip("pink noise 44.1k", kt_audio_test::sox_synth(dir, 44100, "0.25 pinknoise"));
    round_trip("speech", kt_audio_test::espeak_speech(dir, 48000, "Bass up."));
}
#endif

TEST(LosslessRoundTrip, EdgeSignals) {
    round_trip("silence", std::vector<float>(2880, 0.0f));

    // Each signal has 2880 floats, which makes ten blocks.
    std::vector<float> square(2880);
    std::vector<float> clipped(2880);
    std::vector<float> overs(2880);
    std::vector<float> odd(2880);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> big(-200.0f, 200.0f);
    for (std::size_t i = 0; i < square.size(); ++i) {
        // The sign flips every 40 floats, or 20 frames. A sample of 1.0 scales to 8388608, one
        // more than 24 bits can hold, so the first attempt needs a width of 25.
        square[i] = (i / 40) % 2 ? 1.0f : -1.0f;
        clipped[i] = 1.7f * std::sin(0.01f * static_cast<float>(i));
        // Large values mixed with fine ones, so no low bits are wasted: too wide for 960 bytes.
        overs[i] = (i / 2) % 2 ? big(rng) : big(rng) / 1000.0f;
        // The six values alternate between the channels: left gets INFINITY, NAN and 1e-30, right
        // gets -INFINITY, -0.0 and 0.25.
        odd[i] = std::array<float, 6>{INFINITY, -INFINITY, NAN, -0.0f, 1e-30f, 0.25f}[i % 6];
    }
    round_trip("full scale square", square);
    round_trip("clipped sine", clipped);
    // All ten blocks must take the retry, which proves that the material reaches that path.
    EXPECT_EQ(round_trip("wide overs", overs), 10u);
    round_trip("inf, NaN, tiny", odd);

    // Halves of the 24-bit step round away from zero, whatever their sign and size; the floats
    // next to them round to the nearer integer.
    std::vector<float> halves(2880);
    for (std::size_t i = 0; i < halves.size(); ++i) {
        // Staying below 2^22 keeps whole + 0.5 within a float's 24 significant bits, so the cast
        // below preserves the tie exactly.
        const double whole = static_cast<double>((i * 7919) % 4194304);
        const double tie = (whole + 0.5) / 8388608.0 * (i % 2 ? -1.0 : 1.0);
        const auto x = static_cast<float>(tie);
        // In turn: the tie itself, its neighbour towards zero and its neighbour away from zero, as
        // 2x lies on the same side as x. The sign follows i % 2 and the choice i % 3, so all six
        // combinations occur.
        halves[i] = i % 3 == 0 ? x : std::nextafter(x, i % 3 == 1 ? 0.0f : 2.0f * x);
    }
    round_trip("halves of the step", halves);
}

// The planner's search is pruned and its loops vectorised for speed only: on material that takes
// every path (fixed and LPC orders, stereo modes, wasted bits, escapes, partition orders, the
// clamped retry), the bytes stay those of the exhaustive search. The digest was taken from it.
TEST(LosslessEncoder, OutputIsThatOfTheExhaustiveSearch) {
    std::mt19937 rng(29);
    std::normal_distribution<double> noise(0, 1);
    std::vector<float> m;
    for (int block = 0; block < 600; ++block) {
        // The kind repeats every 6 blocks, the level every 17, the pitch every 23 and the hiss
        // every 5, so the blocks of one kind differ in loudness, pitch and noise.
        const int kind = block % 6;
        const double level = std::pow(2.0, -(block % 17));
        double phase = 0;
        for (int i = 0; i < 144; ++i) {
            phase += 0.002 * (1 + block % 23);
            double tone = level * std::sin(phase) + level * 0.3 * std::sin(7.1 * phase);
            // The draws come from one generator in a fixed order. One draw more or fewer shifts
            // all later blocks and with them the digest.
            double hiss = noise(rng) * level * std::pow(10.0, -(block % 5));
            double l = tone + hiss;
            double r = kind == 1 ? l : kind == 2 ? -l : tone * 0.7 - hiss;
            if (kind == 3) { // coarse: low bits wasted
                // A step of 1/256 is 2^15 steps of the 24-bit grid, which leaves fifteen zero low
                // bits in each sample.
                l = std::round(l * 256) / 256;
                r = std::round(r * 256) / 256;
            }
            if (kind == 4 && i % 37 == 0) { // a click in smooth material
                l = std::copysign(0.9, l);
            }
            if (kind == 5 && block % 12 == 5) { // wide overs: the clamped retry
                l = noise(rng) * 150;
                r = noise(rng) * 0.001;
            }
            m.push_back(static_cast<float>(l));
            m.push_back(static_cast<float>(r));
        }
    }
    std::uint64_t digest = 14695981039346656037u; // FNV-1a over every block's bytes
    std::size_t total = 0;
    Bytes out;
    for (std::size_t at = 0; at < m.size(); at += 288) {
        // Each block is encoded into an emptied buffer, because leftovers would be hashed a second
        // time.
        out.clear();
        kt_audio::encode_lossless_block(std::span(m).subspan(at, 288), out);
        total += out.size();
        for (std::uint8_t b : out) {
            digest = (digest ^ b) * 1099511628211u;
        }
    }
    // The total tells a change in size from a change in content: if it holds and the digest does
    // not, the blocks still add up to the same length but their bytes differ.
    EXPECT_EQ(total, 189574u);
    EXPECT_EQ(digest, 11297734702050774216u);
}

} // namespace
