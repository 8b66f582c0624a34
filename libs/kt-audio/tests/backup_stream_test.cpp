/*
 * Checks how pushed tone packets turn into positioned audio chunks, first for MainBackup and then
 * for SourceBackup. The backup object keeps its decoder between pushes, so order matters: the
 * first chunk after a start is dropped as warm-up, and a new origin starts over. MainBackup places
 * a chunk at start plus packet position. SourceBackup places it 120 frames earlier, at the
 * stream's own rate, and resamples when that rate is not 48000. Chunks are appended to `out`,
 * which is why the tests clear it between steps.
 */
#include "kt_audio/backup_stream.hpp"
#include "tone_packets.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using kt_audio::BackupChunk;
using kt_audio::MainBackup;
using kt_audio::SourceBackup;
using kt_proto::AudioFrame;
using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> packets(std::size_t count, std::uint64_t frame_size = 480) {
    return kt_audio_test::tone_packets(count, 64000, frame_size);
}

AudioFrame frame(std::uint64_t start, std::uint32_t rate, std::uint64_t pos, Bytes data,
                 std::uint64_t prev_pos, Bytes prev) {
    AudioFrame f;
    f.start = start;
    f.rate = rate;
    f.pos = pos;
    f.data = std::move(data);
    f.prev_pos = prev_pos;
    f.prev = std::move(prev);
    return f;
}

AudioFrame single(std::uint64_t start, std::uint32_t rate, std::uint64_t pos, Bytes data) {
    // A previous position equal to the packet's own, with no bytes, stands for "no previous
    // packet": a previous packet has to lie before the current one to be decoded.
    return frame(start, rate, pos, std::move(data), pos, {});
}

std::vector<std::uint64_t> positions(const std::vector<BackupChunk>& chunks) {
    std::vector<std::uint64_t> out;
    for (const auto& c : chunks) {
        out.push_back(c.position);
    }
    return out;
}

TEST(MainBackup, WarmsUpThenPlacesAudioOnTheMainTimeline) {
    const auto p = packets(4);
    MainBackup backup;
    std::vector<BackupChunk> out;
    backup.push(single(5000, 48000, 0, p[0]), out);
    EXPECT_TRUE(out.empty()) << "the first chunk after a new origin is never queued";
    EXPECT_TRUE(backup.warm());
    backup.push(single(5000, 48000, 480, p[1]), out);
    EXPECT_EQ(positions(out), std::vector<std::uint64_t>{5480});
    // 480 frames of two interleaved channels give 960 samples.
    EXPECT_EQ(out[0].samples.size(), 960u);

    // A new origin configures the backup again and drops its first chunk again.
    out.clear();
    backup.push(single(9000, 48000, 960, p[2]), out);
    EXPECT_TRUE(out.empty());
    backup.push(single(9000, 48000, 1440, p[3]), out);
    EXPECT_EQ(positions(out), std::vector<std::uint64_t>{10440});
}

TEST(MainBackup, PreviousPacketCases) {
    const auto p = packets(3);
    struct Case {
        const char* name;
        std::uint64_t prev_pos;
        std::vector<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"missed previous packet is decoded first", 480, {480, 960}},
        {"previous not before the packet: packet only", 960, {960}},
        {"previous after the packet: packet only", 1000, {960}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainBackup backup;
        std::vector<BackupChunk> out;
        // Uses up the warm-up, so the chunks seen below come from the second push alone.
        backup.push(single(0, 48000, 0, p[0]), out);
        backup.push(frame(0, 48000, 960, p[2], c.prev_pos, p[1]), out);
        EXPECT_EQ(positions(out), c.expected);
    }

    // A fresh decoder takes the previous packet: here it absorbs the warm-up.
    MainBackup fresh;
    std::vector<BackupChunk> out;
    fresh.push(frame(0, 48000, 480, p[1], 0, p[0]), out);
    EXPECT_EQ(positions(out), std::vector<std::uint64_t>{480});

    // A repeat of what the decoder already has yields nothing.
    out.clear();
    // The frame is identical to the last one, so both its packets lie before the point the decoder
    // has reached.
    fresh.push(frame(0, 48000, 480, p[1], 0, p[0]), out);
    EXPECT_TRUE(out.empty());
}

TEST(MainBackup, OriginNearTheTopSaturates) {
    const auto p = packets(2);
    MainBackup backup;
    std::vector<BackupChunk> out;
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    backup.push(single(top - 100, 48000, 0, p[0]), out);
    // The sum top - 100 + 480 would wrap to 379; the position has to stop at the maximum instead.
    backup.push(single(top - 100, 48000, 480, p[1]), out);
    EXPECT_EQ(positions(out), std::vector<std::uint64_t>{top});
}

TEST(SourceBackup, IgnoresThePreviousPacketWhileFresh) {
    const auto p = packets(3);
    SourceBackup backup;
    std::vector<BackupChunk> out;
    backup.push(frame(0, 48000, 480, p[1], 0, p[0]), out);
    EXPECT_TRUE(out.empty()) << "only the packet was decoded, and it warmed the decoder";
    backup.push(frame(0, 48000, 960, p[2], 480, p[1]), out);
    // The previous packet at 480 was already decoded by the first push, so it adds no second
    // chunk. The remaining chunk sits 120 frames before its packet, at 840.
    EXPECT_EQ(positions(out), std::vector<std::uint64_t>{960 - 120});
}

// H is the packet position less 120 frames. At 44100 the ratio is 147/160, so only multiples of
// 160 input frames map to whole output frames: 880 is 80 past 800, and skipping 80 more reaches
// 960, which maps to 882. The start of 700 is added after the conversion, unscaled.
TEST(SourceBackup, PlacementAtTheStreamRate) {
    struct Case {
        std::uint32_t rate;
        std::uint64_t first_position; // of the chunk decoded at P = 1000
    };
    // 48000: H = 880 unchanged. 44100: K = 160, skip = 80, (880 + 80) × 44100 / 48000 = 882.
    const Case cases[] = {{48000, 880 + 700}, {44100, 882 + 700}};
    const auto p = packets(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        SourceBackup backup;
        std::vector<BackupChunk> out;
        // 520 is one packet before 1000, so the second push sees no gap and conceals nothing.
        backup.push(single(700, c.rate, 520, p[0]), out);
        ASSERT_TRUE(out.empty());
        backup.push(single(700, c.rate, 1000, p[1]), out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0].position, c.first_position);
        EXPECT_EQ(backup.resampling(), c.rate != 48000);
    }
}

// Positions must advance by exactly the frames delivered, so rounding in the rate conversion may
// not open gaps or overlaps between chunks.
TEST(SourceBackup, ResampledOutputIsContiguous) {
    const auto p = packets(40);
    SourceBackup backup;
    std::vector<BackupChunk> out;
    for (std::size_t i = 0; i < p.size(); ++i) {
        backup.push(
            frame(0, 44100, 480 * i, p[i], i == 0 ? 0 : 480 * (i - 1), i == 0 ? Bytes{} : p[i - 1]),
            out);
    }
    ASSERT_FALSE(out.empty());
    std::uint64_t next = out.front().position;
    std::uint64_t frames = 0;
    for (const auto& c : out) {
        EXPECT_EQ(c.position, next);
        next += c.samples.size() / 2;
        frames += c.samples.size() / 2;
    }
    // 39 packets after the warm-up, less the 120-frame skip to the grid (P = 480, H = 360) and
    // the resampler's look-ahead.
    const double expected = (39 * 480 - 120 - 128) * 44100.0 / 48000.0;
    EXPECT_NEAR(static_cast<double>(frames), expected, 2.0);
}

TEST(SourceBackup, GapIsConcealedAsBackup) {
    const auto p = packets(5);
    SourceBackup backup;
    std::vector<BackupChunk> out;
    backup.push(single(0, 48000, 0, p[0]), out);
    backup.push(single(0, 48000, 480, p[1]), out);
    out.clear();
    // 960 frames missing before 1920: concealment at 960 and the FEC call at 1440.
    backup.push(single(0, 48000, 1920, p[4]), out);
    // The decoder had reached 960, so two 480-frame packets are missing. The three chunks start
    // 120 frames before 960, 1440 and 1920.
    EXPECT_EQ(positions(out), (std::vector<std::uint64_t>{840, 1320, 1800}));
    // Counted in frames, not in packets: both missing packets of 480.
    EXPECT_EQ(backup.concealed(), 960u);
}

TEST(SourceBackup, ChunkTooShortForTheGridDropsTheResampler) {
    const auto p = packets(4, 120);
    SourceBackup backup;
    std::vector<BackupChunk> out;
    backup.push(single(0, 44100, 980, p[0]), out); // warm-up
    // P = 1100: H = 980, skip = 140 frames, more than the 120 the chunk holds.
    backup.push(single(0, 44100, 1100, p[1]), out);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(backup.resampling());
    // P = 1220: H = 1100, skip = 20; starts again at (1100 + 20) × 44100 / 48000 = 1029.
    backup.push(single(0, 44100, 1220, p[2]), out);
    // After the skip of 20 the third packet leaves 100 frames, fewer than the 128 of look-ahead
    // counted in the contiguity test, so a fourth packet is pushed before the output is checked.
    backup.push(single(0, 44100, 1340, p[3]), out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].position, 1029u);
}

TEST(SourceBackup, NewStampOrRateStartsOver) {
    const auto p = packets(4);
    SourceBackup backup;
    std::vector<BackupChunk> out;
    backup.push(single(0, 48000, 0, p[0]), out);
    backup.push(single(0, 48000, 480, p[1]), out);
    ASSERT_EQ(out.size(), 1u);
    out.clear();
    // The position follows on from the last packet and the start is unchanged, so the rate alone
    // causes the restart.
    backup.push(single(0, 44100, 960, p[2]), out);
    EXPECT_TRUE(out.empty()) << "another rate: fresh decoder, first chunk dropped";
    // Had the decoder been kept, H = 1320 and a skip of 120 would leave 360 frames for the
    // resampler, enough for output. An empty result therefore shows the restart.
    backup.push(single(50, 44100, 1440, p[3]), out);
    EXPECT_TRUE(out.empty()) << "another stamp: the same";
}

} // namespace
