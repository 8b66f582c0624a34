/*
 * Runs the Opus wrapper on synthetic tones and recorded expectations of its timing. The encoder
 * tests check how input is cut into frames and how positions advance. The stream decoder tests
 * encode a quarter of a second once per test and then feed chosen packets at chosen positions,
 * which imitates loss, jumps and damage. The last test writes the packets to an Ogg file and
 * measures what ffmpeg decodes from it. Positions count frames at 48 kHz, while sample vectors
 * count interleaved floats, twice as many.
 */
#include "kt_audio/opus_codec.hpp"
#include "material.hpp"
#include "ogg_opus.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <numeric>
#include <vector>

namespace {

using kt_audio::DecodedChunk;
using kt_audio::OpusEncoder;
using kt_audio::OpusStreamDecoder;
using Bytes = std::vector<std::uint8_t>;

// The channels differ in pitch and level, so swapped or merged channels would not pass for the
// source.
std::vector<float> tone(std::size_t frames, double freq = 440.0, std::size_t start = 0) {
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(start + i) / 48000.0;
        v[2 * i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * freq * t));
        v[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * freq * 1.5 * t));
    }
    return v;
}

struct Packet {
    std::uint64_t position;
    Bytes bytes;
};

std::vector<Packet> encode_all(OpusEncoder& enc, std::span<const float> samples) {
    std::vector<Packet> packets;
    enc.encode(samples, [&](std::uint64_t pos, std::span<const std::uint8_t> b) {
        // The bytes are copied inside the callback, so the packets do not depend on the span once
        // it has returned.
        packets.push_back({pos, Bytes(b.begin(), b.end())});
    });
    return packets;
}

TEST(OpusEncoder, WaitsForWholeFrames) {
    auto enc = OpusEncoder::create(510000);
    ASSERT_TRUE(enc);
    auto samples = tone(2000);
    // 958 floats are 479 frames, one short of the 480 the encoder waits for. The next two floats
    // complete the frame, and its position is that of its first sample.
    EXPECT_TRUE(encode_all(*enc, std::span(samples).first(958)).empty());
    EXPECT_EQ(enc->pending_floats(), 958u);
    auto first = encode_all(*enc, std::span(samples).subspan(958, 2));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].position, 0u);
    EXPECT_EQ(enc->pending_floats(), 0u);
    enc->set_frame_size(240);
    auto more = encode_all(*enc, std::span(samples).subspan(960, 1000));
    // 240 frames are 480 floats, so 1000 floats give two packets and leave 40 pending. The
    // positions go on from 480 in steps of the new size.
    ASSERT_EQ(more.size(), 2u);
    EXPECT_EQ(more[0].position, 480u);
    EXPECT_EQ(more[1].position, 720u);
    EXPECT_EQ(enc->pending_floats(), 40u);
}

TEST(OpusEncoder, FailedFrameIsDroppedButTimeMovesOn) {
    auto enc = OpusEncoder::create(64000);
    ASSERT_TRUE(enc);
    enc->set_frame_size(100); // not an Opus duration
    auto samples = tone(300);
    EXPECT_TRUE(encode_all(*enc, samples).empty());
    // Three frames of 100 fail in turn, and each still moves the position by 100. Later packets
    // thus keep their true place in time.
    EXPECT_EQ(enc->position(), 300u);
}

TEST(OpusError, Texts) {
    EXPECT_EQ(kt_audio::OpusError("opus_encode_float", -1).display(),
              "opus_encode_float: invalid argument");
    // libopus's own error codes run from -1 to -7. One outside them is expected to come out as -8.
    EXPECT_EQ(kt_audio::OpusError("opus_encoder_create", -42).code, -8);
}

class StreamDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto enc = OpusEncoder::create(64000);
        ASSERT_TRUE(enc);
        // 12000 frames make 25 packets of 480, enough for the highest index the tests feed, which
        // is 14.
        auto samples = tone(48000 / 4);
        packets = encode_all(*enc, samples);
        ASSERT_GE(packets.size(), 20u);
        auto dec = OpusStreamDecoder::create();
        ASSERT_TRUE(dec);
        decoder.emplace(std::move(*dec));
    }

    // The position is independent of the index, so a test loses packets by skipping indexes and
    // moves one by giving it another place. The result holds the chunks of this call alone.
    std::vector<DecodedChunk> feed(std::size_t index, std::uint64_t position) {
        std::vector<DecodedChunk> out;
        decoder->decode(position, packets[index].bytes, out);
        return out;
    }

    std::vector<Packet> packets;
    std::optional<OpusStreamDecoder> decoder;
};

struct ChunkShape {
    std::uint64_t position;
    std::size_t frames;
    bool concealed;
    bool operator==(const ChunkShape&) const = default;
};

// Reduces chunks to place, length and flag, since the samples of a concealed chunk are not worth
// fixing in a test.
std::vector<ChunkShape> shapes(const std::vector<DecodedChunk>& chunks) {
    std::vector<ChunkShape> out;
    for (const auto& c : chunks) {
        out.push_back({c.position, c.samples.size() / 2, c.concealed});
    }
    return out;
}

TEST_F(StreamDecoderTest, GapsAreConcealedThenRecoveredWithFec) {
    EXPECT_EQ(shapes(feed(0, 0)), (std::vector<ChunkShape>{{0, 480, false}}));
    EXPECT_EQ(shapes(feed(1, 480)), (std::vector<ChunkShape>{{480, 480, false}}));
    EXPECT_FALSE(decoder->snapshot);
    // Packets 2 and 3 lost: 480 concealed, 480 from the FEC call, then packet 4.
    EXPECT_EQ(shapes(feed(4, 1920)),
              (std::vector<ChunkShape>{{960, 480, true}, {1440, 480, true}, {1920, 480, false}}));
    EXPECT_EQ(decoder->concealed, 960u);
    ASSERT_TRUE(decoder->snapshot);
    EXPECT_EQ(decoder->snapshot->position, 960u);
    EXPECT_EQ(decoder->snapshot->frame_size, 480u);
    EXPECT_EQ(decoder->snapshot->queue.size(), 1u);
    EXPECT_EQ(decoder->expected, 2400u);

    // A jump beyond 60 ms: no concealment, the stream goes on at the new place.
    EXPECT_EQ(shapes(feed(5, 2400 + 2881)), (std::vector<ChunkShape>{{2400 + 2881, 480, false}}));
    EXPECT_FALSE(decoder->snapshot);
    // A packet from before the expected position is a huge wrapped gap: decoded as it is.
    EXPECT_EQ(shapes(feed(6, 100)), (std::vector<ChunkShape>{{100, 480, false}}));
}

TEST_F(StreamDecoderTest, SnapshotQueueHoldsTwelvePackets) {
    feed(0, 0);
    feed(2, 960); // packet 1 missing: snapshot taken
    ASSERT_TRUE(decoder->snapshot);
    // Packet 2 is in the queue already, and packets 3 to 13 add eleven more, which makes twelve.
    for (std::size_t i = 3; i < 14; ++i) {
        feed(i, 480 * i);
    }
    ASSERT_TRUE(decoder->snapshot);
    EXPECT_EQ(decoder->snapshot->queue.size(), 12u);
    feed(14, 480 * 14); // the thirteenth
    EXPECT_FALSE(decoder->snapshot);
}

TEST_F(StreamDecoderTest, SnapshotReplaysLikeTheOriginal) {
    feed(0, 0);
    feed(2, 960);
    ASSERT_TRUE(decoder->snapshot);
    // Restoring the snapshot and decoding packet 1 late equals a decoder that never lost it.
    auto reference = OpusStreamDecoder::create();
    ASSERT_TRUE(reference);
    std::vector<DecodedChunk> ref_out;
    reference->decode(0, packets[0].bytes, ref_out);
    reference->decode(480, packets[1].bytes, ref_out);
    kt_audio::OpusDecoder restored = decoder->snapshot->decoder;
    // Both the decoder and the expected position have to go back. With the position left at its
    // later value, packet 1 would not count as the next one.
    decoder->main = restored;
    decoder->expected = decoder->snapshot->position;
    std::vector<DecodedChunk> out;
    decoder->decode(480, packets[1].bytes, out);
    ASSERT_EQ(out.size(), 1u);
    // Exact equality shows that the snapshot was taken before concealment altered the decoder's
    // state.
    EXPECT_EQ(out[0].samples, ref_out[1].samples);
}

TEST_F(StreamDecoderTest, EmptyPacketIsConcealedAsANormalChunk) {
    feed(0, 0);
    std::vector<DecodedChunk> out;
    decoder->decode(480, {}, out);
    ASSERT_EQ(out.size(), 1u);
    // No position was skipped here, so the chunk is not flagged, although an empty packet carries
    // no audio of its own.
    EXPECT_FALSE(out[0].concealed);
    EXPECT_GT(out[0].samples.size(), 0u);
}

TEST_F(StreamDecoderTest, DatagramDecodingEmitsPacketsOnly) {
    std::vector<std::pair<std::uint64_t, std::vector<float>>> out;
    decoder->decode_datagram(0, packets[0].bytes, out);
    decoder->decode_datagram(1920, packets[4].bytes, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].first, 1920u);
    // The gap from 480 to 1920 is counted in full but puts nothing in the output, and this path
    // takes no snapshot.
    EXPECT_EQ(decoder->concealed, 1440u);
    EXPECT_FALSE(decoder->snapshot);
}

TEST_F(StreamDecoderTest, CorruptPacketLeavesStateAlone) {
    feed(0, 0);
    std::vector<DecodedChunk> out;
    Bytes bad{0x0B}; // a code 3 packet without its frame-count byte
    decoder->decode(480, bad, out);
    EXPECT_TRUE(out.empty());
    // The expected position must not move, so that a good packet for 480 can still be decoded in
    // its place.
    EXPECT_EQ(decoder->expected, 480u);
}

#ifndef _WIN32
// Decoded by ffmpeg from material made by sox and espeak-ng, through a POSIX shell: Linux only.
double snr_at(const std::vector<float>& source, const std::vector<float>& decoded, std::size_t lag,
              std::size_t begin, std::size_t end) {
    double signal = 0;
    double noise = 0;
    for (std::size_t i = begin; i < end && i + lag < decoded.size() / 2 && i < source.size() / 2;
         ++i) {
        for (int c = 0; c < 2; ++c) {
            double s = source[2 * i + c];
            double e = decoded[2 * (i + lag) + c] - s;
            signal += s * s;
            noise += e * e;
        }
    }
    return noise > 0 ? 10 * std::log10(signal / noise) : 200.0;
}

// The codec's delay (a few milliseconds) is found rather than assumed; the first 20 ms are left
// out of the comparison.
double aligned_snr(const std::vector<float>& source, const std::vector<float>& decoded) {
    double best = -1000;
    // The search covers lags up to 299 frames, about 6 ms. A wrong lag scores poorly, so the best
    // score is taken as the aligned one.
    for (std::size_t lag = 0; lag < 300; ++lag) {
        best = std::max(best, snr_at(source, decoded, lag, 960, source.size() / 2));
    }
    return best;
}

TEST(OpusInterop, IndependentDecoderReadsOurPackets) {
    kt_audio_test::TempDir dir;
    struct Case {
        const char* name;
        std::uint32_t bitrate;
        std::vector<float> source;
        double min_snr;
    };
    std::vector<Case> cases;
    cases.push_back({"sweep at 510k", 510000,
                     kt_audio_test::sox_synth(dir, 48000, "0.5 sine 50-15000 vol 0.5"), 20});
    cases.push_back(
        {"speech at 510k", 510000, kt_audio_test::espeak_speech(dir, 48000, "Play it again."), 20});
    cases.push_back({"tones at 64k", 64000, tone(24000), 10});
    for (const auto& c : cases) {
        auto enc = OpusEncoder::create(c.bitrate);
        ASSERT_TRUE(enc);
        auto packets = encode_all(*enc, c.source);
        std::vector<Bytes> bytes;
        for (auto& p : packets) {
            bytes.push_back(p.bytes);
        }
        std::string ogg = dir.file("ours.opus");
        std::string raw = dir.file("decoded.f32");
        // The 480 must equal the encoder's frame size, here its default, or the page positions
        // would not match the audio.
        kt_audio_test::write_ogg_opus(ogg, bytes, 480);
        // Naming the opus decoder ahead of the input selects ffmpeg's own implementation rather
        // than libopus, which is what makes the check independent.
        ASSERT_TRUE(kt_audio_test::run("ffmpeg -v error -y -c:a opus -i " + ogg +
                                       " -f f32le -ac 2 -ar 48000 " + raw))
            << c.name;
        auto decoded = kt_audio_test::read_f32(raw);
        // Guards the measurement below: a decoder that gave up early could otherwise score well on
        // a short stretch.
        ASSERT_GE(decoded.size(), c.source.size() / 2) << c.name;
        double snr = aligned_snr(c.source, decoded);
        std::printf(
            "  %-16s %zu packets, %.0f bytes each, SNR %.1f dB (ffmpeg's decoder)\n", c.name,
            packets.size(),
            double(std::accumulate(bytes.begin(), bytes.end(), std::size_t{0},
                                   [](std::size_t a, const Bytes& b) { return a + b.size(); })) /
                double(bytes.size()),
            snr);
        EXPECT_GE(snr, c.min_snr) << c.name;
    }
}
#endif

} // namespace
