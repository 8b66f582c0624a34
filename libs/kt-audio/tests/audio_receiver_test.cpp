/*
 * Feeds AudioReceiver hand-made packets at chosen instants and checks the commands, counters and
 * log lines that come of them. Rig plays both neighbours of the receiver: the tests push packets
 * as the network would, drain empties the command ring in place of the mix callback, and report
 * writes a playback position into the shared fields. Packet times are counted from a fixed t0 and
 * not read from a clock, so they do not depend on the machine's speed. Undrained commands stay in
 * the ring; a test therefore drains before a step it wants to look at alone.
 */
#include "kt_audio/audio_receiver.hpp"
#include "kt_test_support/log_capture.hpp"
#include "tone_packets.hpp"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <vector>

namespace {

namespace bk = kt_proto::block_kind;
using kt_audio::AudioCodec;
using kt_audio::AudioReceiver;
using kt_audio::Instant;
using kt_audio::PlayoutBuffer;
using kt_audio::PlayoutCommandTag;
using Tag = kt_audio::PlayoutCommandTag;
using Bytes = std::vector<std::uint8_t>;

// Each packet covers 480 frames, 10 ms at 48000 Hz, so the tests place consecutive packets 480
// positions apart.
std::vector<Bytes> opus_packets(std::size_t count, std::uint32_t bitrate = 510000) {
    return kt_audio_test::tone_packets(count, bitrate);
}

// A PCM24 block whose every sample is `level` on the 24-bit scale.
kt_proto::AudioBlock pcm_block(std::uint32_t id, std::uint64_t pos, std::uint32_t rate,
                               std::uint16_t frames = 144, std::int32_t level = 1000) {
    kt_proto::AudioBlock b;
    b.seq = id;
    b.pos = pos;
    b.rate = rate;
    b.frames = frames;
    b.kind = bk::Pcm{};
    // Left and right alternate, three bytes per sample with the lowest first: the default level
    // 1000 is 0x0003E8 and becomes E8 03 00. The cast keeps the two's complement bits, so a
    // negative level comes out right as well.
    for (std::size_t i = 0; i < 2u * frames; ++i) {
        auto v = static_cast<std::uint32_t>(level);
        b.data.insert(b.data.end(),
                      {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                       static_cast<std::uint8_t>(v >> 16)});
    }
    return b;
}

kt_proto::AudioBlock packed_block(std::uint32_t id, std::uint64_t pos, std::uint32_t rate) {
    kt_proto::AudioBlock b;
    b.seq = id;
    b.pos = pos;
    b.rate = rate;
    b.frames = 144;
    b.kind = bk::Packed{0};
    b.data = {0x04}; // a silent block
    return b;
}

// A copy of one ring slot that outlives it. The buffer makes it movable but not copyable, which is
// why commands are handed on with std::move.
struct Command {
    Tag tag;
    std::uint16_t frames = 0;
    std::uint64_t position = 0;
    double target = 0;
    std::vector<float> samples;
    std::unique_ptr<PlayoutBuffer> buffer;
};

struct Rig {
    explicit Rig(std::uint32_t stream_rate = 48000, std::uint8_t profile = 1) {
        auto made = AudioReceiver::create(48000, stream_rate, profile,
                                          std::make_shared<kt_audio::LevelMeterBlock>(),
                                          std::make_shared<std::atomic<bool>>(false), t0);
        rx = std::move(made.first);
        mix = std::move(made.second);
    }

    Instant at(double s) const {
        return t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::duration<double>(s));
    }

    // Takes every command out of the ring, as the mix callback would.
    std::vector<Command> drain() {
        std::vector<Command> out;
        while (auto* slot = mix->commands.front()) {
            Command c{slot->tag, slot->frames, slot->position, slot->target_seconds, {}, nullptr};
            // Only the first 2 * frames samples of a slot belong to its command. Samples and
            // buffer have to be taken before pop, which gives the slot back to the receiver for
            // reuse.
            c.samples.assign(slot->samples.begin(), slot->samples.begin() + 2 * slot->frames);
            c.buffer = std::move(slot->buffer);
            out.push_back(std::move(c));
            mix->commands.pop();
        }
        return out;
    }

    static std::vector<Command> of(std::vector<Command> commands, Tag tag) {
        std::vector<Command> out;
        for (auto& c : commands) {
            if (c.tag == tag) {
                out.push_back(std::move(c));
            }
        }
        return out;
    }

    void report(std::uint64_t read_position) {
        std::lock_guard lock(rx->shared()->mutex);
        // The report carries the current stream's id because figures under another id are not
        // credited to it, as the statistics test shows. With a period of 128 frames the tests
        // reckon a deadline of read_position + 256.
        rx->shared()->fields.playout.stream_id = rx->stream_id();
        rx->shared()->fields.playout.read_position = read_position;
        rx->shared()->fields.period_frames = 128;
    }

    Instant t0 = Instant{} + std::chrono::seconds(1000);
    std::unique_ptr<AudioReceiver> rx;
    std::unique_ptr<kt_audio::MixState> mix;
};

// Each step pushes one packet and checks the totals so far. The first packet opens stream 1
// without counting as a restart, so stream_id is restarts + 1 throughout.
TEST(AudioReceiver, FormatChangesAndTimelineJumps) {
    const auto packets = opus_packets(8);
    enum class Kind { Opus, Pcm, Packed };
    struct Step {
        const char* what;
        double at;
        Kind kind;
        std::uint32_t rate;
        std::uint64_t position;
        std::uint32_t stream_id; // after the step
        std::uint32_t restarts;
    };
    struct Scenario {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> logs;
    };
    // A jump is the distance from the position due next, not from the arrival time. After the
    // packet at 960 + 43200 the next is due at 1440 + 43200; 72000 frames more are 1.5 s and
    // restart the stream, while the earlier 43200 were 0.9 s and did not. A new rate or kind gets
    // in after 100 ms without a packet or once the hold time is over, so 44100 Hz is turned away
    // at 0.10 s and taken at 0.30 s.
    const Scenario scenarios[] = {
        {"another rate waits for the hold time",
         {{"first packet starts stream 1", 0.00, Kind::Pcm, 48000, 0, 1, 0},
          {"", 0.05, Kind::Pcm, 48000, 2400, 1, 0},
          {"50 ms after the last packet, 100 ms after the restart", 0.10, Kind::Pcm, 44100, 0, 1,
           0},
          {"", 0.15, Kind::Pcm, 48000, 7200, 1, 0},
          {"", 0.20, Kind::Pcm, 48000, 9600, 1, 0},
          {"", 0.25, Kind::Pcm, 48000, 12000, 1, 0},
          {"0.3 s after the restart", 0.30, Kind::Pcm, 44100, 0, 2, 1}},
         {"audio stream format Some(Pcm24 { rate: 48000 }) → Pcm24 { rate: 44100 }"}},
        {"another kind after 100 ms of quiet",
         {{"", 0.00, Kind::Pcm, 48000, 0, 1, 0}, {"", 0.11, Kind::Packed, 48000, 0, 2, 1}},
         {"audio stream format Some(Pcm24 { rate: 48000 }) → Packed { rate: 48000 }"}},
        {"Opus timeline jumps",
         {{"", 0.00, Kind::Opus, 48000, 0, 1, 0},
          {"", 0.01, Kind::Opus, 48000, 480, 1, 0},
          {"0.9 s ahead: no restart", 0.02, Kind::Opus, 48000, 960 + 43200, 1, 0},
          {"1.5 s ahead: restart", 0.03, Kind::Opus, 48000, 1440 + 43200 + 72000, 2, 1},
          {"", 0.04, Kind::Opus, 48000, 1920 + 43200 + 72000, 2, 1},
          {"1.5 s back: restart", 0.05, Kind::Opus, 48000, 2400 + 43200, 3, 2}},
         {"audio stream timeline jumped by 1.5 s: restarting the playout",
          "audio stream timeline jumped by -1.5 s: restarting the playout"}},
        {"a stream late by a stall goes on where it was",
         {{"", 0.00, Kind::Opus, 48000, 0, 1, 0},
          {"", 0.01, Kind::Opus, 48000, 480, 1, 0},
          {"1.5 s later, the next packet: no restart", 1.51, Kind::Opus, 48000, 960, 1, 0},
          {"then on time again", 1.52, Kind::Opus, 48000, 1440, 1, 0}},
         {}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        kt_test_support::LogCapture logs;
        Rig rig;
        std::uint32_t id = 0;
        std::size_t next_packet = 0;
        for (const Step& step : s.steps) {
            SCOPED_TRACE(step.what);
            switch (step.kind) {
            case Kind::Opus:
                rig.rx->push_opus(step.position, packets[next_packet++], rig.at(step.at));
                break;
            case Kind::Pcm:
                rig.rx->push_lossless(pcm_block(id++, step.position, step.rate), rig.at(step.at));
                break;
            case Kind::Packed:
                rig.rx->push_lossless(packed_block(id++, step.position, step.rate),
                                      rig.at(step.at));
                break;
            }
            EXPECT_EQ(rig.rx->stream_id(), step.stream_id);
            EXPECT_EQ(rig.rx->restarts(), step.restarts);
            // Every restart hands the callback a buffer for the new stream at its rate.
            for (auto& c : Rig::of(rig.drain(), Tag::NewStream)) {
                ASSERT_TRUE(c.buffer);
                EXPECT_EQ(c.buffer->stats().stream_id, step.stream_id);
                EXPECT_EQ(c.buffer->stream_rate(), step.rate);
                EXPECT_TRUE(c.buffer->has_alt());
            }
        }
        // The whole list is compared, so an unexpected line fails too; opening the first stream
        // must log nothing under this name.
        EXPECT_EQ(logs.lines("kt_audio::output"), s.logs);
    }
}

TEST(AudioReceiver, RestartIntoAFullRingWaitsForRoom) {
    Rig rig;
    // 1024-frame blocks: one command each. The first block's restart took one slot.
    // Arrivals exactly on the media clock, so no jitter target takes a slot.
    std::uint32_t id = 0;
    // Fills the ring to its 256 slots: one NewStream and 255 blocks of audio.
    for (std::uint64_t i = 0; i < 255; ++i) {
        rig.rx->push_lossless(pcm_block(id++, 1024 * i, 48000, 1024),
                              rig.at(static_cast<double>(1024 * i) / 48000));
    }
    // More than 0.2 s after the last block, a long enough silence for the new rate to be accepted
    // at once.
    const double later = 1024 * 255 / 48000.0 + 0.2;
    rig.rx->push_lossless(pcm_block(id++, 0, 44100, 1024), rig.at(later));
    EXPECT_EQ(rig.rx->stream_id(), 2u);
    // The restart has happened in the receiver, but its buffer found no free slot and waits. Audio
    // that arrives meanwhile is not queued, since it may only follow that buffer.
    EXPECT_TRUE(rig.rx->stream_pending());
    rig.rx->set_latency_mode(2);
    rig.rx->push_lossless(pcm_block(id++, 1024, 44100, 1024), rig.at(later + 1024 / 44100.0));

    // Everything in the ring is the old stream's: the new one's audio never reached the old
    // buffer.
    auto old = rig.drain();
    ASSERT_EQ(old.size(), 256u);
    EXPECT_EQ(old[0].tag, Tag::NewStream);
    for (std::size_t i = 1; i < old.size(); ++i) {
        EXPECT_EQ(old[i].tag, Tag::OwnAudio);
        EXPECT_EQ(old[i].position, 1024 * (i - 1));
    }

    // The ring is empty again, so this push first sends the waiting buffer and then its own audio.
    // The blocks at 0 and 1024 are lost for good: the new stream's first audio is at 2048.
    rig.rx->push_lossless(pcm_block(id++, 2048, 44100, 1024), rig.at(later + 2048 / 44100.0));
    EXPECT_FALSE(rig.rx->stream_pending());
    auto next = rig.drain();
    ASSERT_GE(next.size(), 2u);
    ASSERT_EQ(next[0].tag, Tag::NewStream);
    EXPECT_EQ(next[0].buffer->stream_rate(), 44100u);
    EXPECT_EQ(next[0].buffer->stats().stream_id, 2u);
    // The latency mode set while waiting reached the waiting buffer.
    const double wanted =
        std::clamp(kt_audio::latency_target(rig.rx->allowance(), 2,
                                            AudioCodec{kt_audio::codec::Pcm24{44100}}, 44100),
                   0.002, 0.5);
    // The buffer holds its target in stream frames while latency_target gives seconds: 0.01 s
    // would be 441 frames here.
    EXPECT_NEAR(next[0].buffer->target(), 44100 * wanted, 1e-6);
    EXPECT_EQ(next[1].tag, Tag::OwnAudio);
    EXPECT_EQ(next[1].position, 2048u);
}

TEST(AudioReceiver, RestartStormWaitsForTheOutput) {
    Rig rig;
    // Every block jumps two seconds ahead: each one restarts the stream, while the output
    // (not running here) takes none of the new buffers.
    for (std::uint32_t k = 0; k < 6; ++k) {
        // 96000 frames are 2 s, while the blocks arrive 10 ms apart. The first block opens stream
        // 1 and the other five restart it, which leads to stream 6.
        rig.rx->push_lossless(pcm_block(k, 96000 * k, 48000), rig.at(0.01 * k));
    }
    EXPECT_EQ(rig.rx->stream_id(), 6u);
    EXPECT_TRUE(rig.rx->stream_pending());
    std::vector<std::uint32_t> sent;
    std::vector<std::uint64_t> audio;
    for (const auto& c : rig.drain()) {
        if (c.tag == Tag::NewStream) {
            sent.push_back(c.buffer->stats().stream_id);
        } else if (c.tag == Tag::OwnAudio) {
            audio.push_back(c.position);
        }
    }
    // Four buffers go out unconfirmed, then the receiver holds back. Stream 5 is replaced by 6
    // while waiting and is never sent, and the first audio of both is dropped, so no block lands
    // in another stream's buffer.
    EXPECT_EQ(sent, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(audio, (std::vector<std::uint64_t>{0, 96000, 192000, 288000}));

    // Once the output plays stream 4, the newest stream goes out ahead of its audio.
    {
        std::lock_guard lock(rig.rx->shared()->mutex);
        rig.rx->shared()->fields.playout.stream_id = 4;
    }
    // Follows directly on the sixth block, 144 frames or 3 ms later, so it belongs to stream 6 and
    // causes no further restart.
    rig.rx->push_lossless(pcm_block(6, 96000 * 5 + 144, 48000), rig.at(0.053));
    auto next = rig.drain();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].tag, Tag::NewStream);
    EXPECT_EQ(next[0].buffer->stats().stream_id, 6u);
    EXPECT_EQ(next[1].position, 96000u * 5 + 144);
}

// A peer jumping its time stamp on every datagram restarted the playout (a new buffer of
// megabytes and a log line) on every one. Here a block every 10 ms jumps 2 s ahead: 8 restarts
// go through in the 10 s window, the rest of the window's jumps are dropped with one line, and
// the next window restarts again.
TEST(AudioReceiver, RestartsAreLimitedPerWindow) {
    kt_test_support::LogCapture logs;
    Rig rig;
    constexpr std::uint32_t kBlocks = 300; // 3 s of blocks
    for (std::uint32_t k = 0; k < kBlocks; ++k) {
        rig.rx->push_lossless(pcm_block(k, 96000 * std::uint64_t{k}, 48000), rig.at(0.01 * k));
        // Confirms each stream as playing; otherwise the receiver would hold back new buffers
        // after the fourth, as in the storm test.
        rig.report(0);
        rig.drain();
    }
    EXPECT_EQ(rig.rx->restarts(), AudioReceiver::kMaxRestartsPerWindow);
    EXPECT_EQ(rig.rx->stream_id(), AudioReceiver::kMaxRestartsPerWindow + 1);
    auto lines = logs.lines("kt_audio::output");
    // One line for each of the 8 restarts and a single one for the start of the dropping, however
    // many packets follow.
    ASSERT_EQ(lines.size(), AudioReceiver::kMaxRestartsPerWindow + 1);
    EXPECT_EQ(lines.back(), "audio stream restarted 8 times within 10 s: dropping packets that "
                            "would restart it again");

    // 10 s after the window opened with the first restart (at 10 ms), jumps restart again.
    rig.rx->push_lossless(pcm_block(kBlocks, 96000 * std::uint64_t{kBlocks}, 48000), rig.at(10.02));
    EXPECT_EQ(rig.rx->restarts(), AudioReceiver::kMaxRestartsPerWindow + 1);
    lines = logs.lines("kt_audio::output");
    // Two more than before: the count of dropped packets, written once the window has passed, and
    // then the line of the new restart.
    ASSERT_EQ(lines.size(), AudioReceiver::kMaxRestartsPerWindow + 3);
    // (300 blocks - 1 first stream - 8 restarts = 291 dropped)
    EXPECT_EQ(lines[lines.size() - 2],
              "audio stream: 291 packets that would restart the playout dropped");
}

TEST(AudioReceiver, LongChunksAreCutInto1024FramePieces) {
    Rig rig;
    // 2500 frames make pieces of 1024, 1024 and 452, and each position moves on by the frames
    // already sent: 96000 + 1024 = 97024.
    auto block = pcm_block(7, 96000, 48000, 2500);
    // Sample i of the block carries i so the pieces can be told apart.
    for (std::size_t i = 0; i < 5000; ++i) {
        auto v = static_cast<std::uint32_t>(i);
        block.data[3 * i] = static_cast<std::uint8_t>(v);
        block.data[3 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        block.data[3 * i + 2] = 0;
    }
    rig.rx->push_lossless(block, rig.at(0));
    auto audio = Rig::of(rig.drain(), Tag::OwnAudio);
    ASSERT_EQ(audio.size(), 3u);
    const std::uint16_t frames[] = {1024, 1024, 452};
    const std::uint64_t positions[] = {96000, 97024, 98048};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(audio[k].frames, frames[k]);
        EXPECT_EQ(audio[k].position, positions[k]);
        // Piece k begins with the left sample of frame 1024 * k, which is sample 2048 * k of the
        // block. For k = 1 that is 2048 / 8388608, the divisor being 2^23, full scale at 24 bits.
        EXPECT_EQ(audio[k].samples.front(), static_cast<float>(2 * 1024 * k) / 8388608.0f);
    }
}

TEST(AudioReceiver, CommandSlotsCarryOnlyTheirFrames) {
    Rig rig;
    rig.rx->push_lossless(pcm_block(0, 0, 48000, 1024, 1000), rig.at(0));
    rig.rx->push_lossless(pcm_block(1, 1024, 48000, 10, 2000), rig.at(0.01));
    // Read the raw slots, as the callback sees them.
    std::vector<float> tail;
    // drain copies no more than the frames in use and would hide the rest of the slot, so the ring
    // is read directly.
    while (auto* slot = rig.mix->commands.front()) {
        if (slot->tag == Tag::OwnAudio && slot->frames == 10) {
            tail.assign(slot->samples.begin() + 20, slot->samples.end());
        }
        rig.mix->commands.pop();
    }
    ASSERT_FALSE(tail.empty());
    for (float x : tail) {
        ASSERT_EQ(x, 0.0f) << "a short piece leaves zeros after its frames";
    }
}

TEST(AudioReceiver, LatePacketsAndSnapshotRepair) {
    const auto p = opus_packets(6);
    {
        SCOPED_TRACE("on time for the decoder but behind the output");
        Rig rig;
        for (int i = 0; i < 3; ++i) {
            rig.rx->push_opus(480 * i, p[i], rig.at(0.01 * i));
        }
        rig.drain();
        rig.report(2000); // deadline 2000 + 128 + 128 = 2256
        // The packet covers 1440 to 1920 and so ends before the deadline of 2256. It is counted as
        // late and does not advance the decoder, whose next expected position stays at 1440.
        rig.rx->push_opus(1440, p[3], rig.at(0.03));
        EXPECT_EQ(rig.rx->late_packets(), 1u);
        EXPECT_EQ(rig.rx->opus_decoder().expected, 1440u);
        EXPECT_TRUE(Rig::of(rig.drain(), Tag::OwnAudio).empty());
    }
    {
        SCOPED_TRACE("a lost packet turns up while its snapshot is still ahead of the output");
        Rig rig;
        // Packet 2 is left out, so a snapshot of the decoder at 960 is kept when packet 3 arrives;
        // the late packet can then be decoded from there.
        for (int i : {0, 1, 3, 4}) {
            rig.rx->push_opus(480 * i, p[i], rig.at(0.01 * i));
        }
        rig.drain();
        rig.rx->push_opus(960, p[2], rig.at(0.05));
        auto commands = rig.drain();
        auto own = Rig::of(std::move(commands), Tag::OwnAudio);
        ASSERT_EQ(own.size(), 1u);
        EXPECT_EQ(own[0].position, 960u);
        // The same packet a second time changes nothing: resyncs stays at 1 and the decoder still
        // expects 2400, the end of packet 4.
        rig.rx->push_opus(960, p[2], rig.at(0.051));
        EXPECT_EQ(rig.rx->opus_decoder().resyncs, 1u);
        EXPECT_EQ(rig.rx->opus_decoder().expected, 2400u);
    }
    {
        SCOPED_TRACE("repair audio follows the late packet at its positions");
        Rig rig;
        for (int i : {0, 1, 3, 4}) {
            rig.rx->push_opus(480 * i, p[i], rig.at(0.01 * i));
        }
        rig.drain();
        rig.rx->push_opus(960, p[2], rig.at(0.05));
        std::vector<std::pair<Tag, std::uint64_t>> real;
        for (const auto& c : rig.drain()) {
            if (c.tag == Tag::OwnAudio || c.tag == Tag::RepairAudio) {
                real.emplace_back(c.tag, c.position);
            }
        }
        // Packets 3 and 4 were first decoded without packet 2 before them. Once it is in, their
        // audio is made again and sent as repairs at 1440 and 1920, after the late packet's own
        // audio.
        const std::vector<std::pair<Tag, std::uint64_t>> expected = {
            {Tag::OwnAudio, 960}, {Tag::RepairAudio, 1440}, {Tag::RepairAudio, 1920}};
        EXPECT_EQ(real, expected);
    }
    {
        SCOPED_TRACE("the output has passed the gap: the late packet is dropped");
        Rig rig;
        for (int i : {0, 1, 3, 4}) {
            rig.rx->push_opus(480 * i, p[i], rig.at(0.01 * i));
        }
        rig.drain();
        rig.report(1000); // deadline 1256, after the snapshot at 960
        rig.rx->push_opus(960, p[2], rig.at(0.05));
        // Nothing goes out once the deadline lies past the start of the gap. The snapshot is given
        // up as well, and resyncs stays 0: it counts repairs, not gaps.
        EXPECT_TRUE(rig.drain().empty());
        EXPECT_FALSE(rig.rx->opus_decoder().snapshot);
        EXPECT_EQ(rig.rx->opus_decoder().resyncs, 0u);
    }
}

TEST(AudioReceiver, ConcealsAheadWithoutMovingTheDecoder) {
    const auto p = opus_packets(1);
    Rig rig;
    rig.rx->push_opus(4800, p[0], rig.at(0));
    auto commands = rig.drain();
    ASSERT_EQ(commands[0].tag, Tag::NewStream);
    ASSERT_EQ(commands[1].tag, Tag::OwnAudio);
    // Concealment must join the real audio at 4800 + 480 = 5280 and run on without a gap or
    // overlap.
    std::uint64_t next = 4800 + 480;
    std::uint64_t frames = 0;
    for (std::size_t i = 2; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i].tag, Tag::ConcealedAudio);
        EXPECT_EQ(commands[i].position, next);
        next += commands[i].frames;
        frames += commands[i].frames;
    }
    // The lookahead has to be covered in full; the concealment may overshoot it, but by less than
    // one packet of 480 frames.
    EXPECT_GE(frames, AudioReceiver::kLookaheadFrames);
    EXPECT_LT(frames, AudioReceiver::kLookaheadFrames + 480);
    // The audio made ahead leaves the decoder where it was: it still expects the packet at 5280
    // and counts nothing as concealed, so the real packet can follow on directly.
    EXPECT_EQ(rig.rx->opus_decoder().expected, 4800u + 480);
    EXPECT_EQ(rig.rx->opus_decoder().concealed, 0u);
}

TEST(AudioReceiver, RefusesWhatNoStreamSends) {
    const auto p = opus_packets(1);
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint64_t position;
        std::uint16_t frames;
        bool starts_stream;
    };
    const Case cases[] = {
        {"rate 0", 0, 0, 144, false},
        {"rate below 8 kHz", 7999, 0, 144, false},
        {"rate above the playout's reach", 4000000000u, 0, 144, false},
        {"position near the top", 48000, std::uint64_t{1} << 63, 144, false},
        // Admitted, so a change of stream still shows, but never decoded.
        {"more than 8192 frames", 48000, 0, 8193, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto block = pcm_block(0, c.position, c.rate, 16);
        // The frame count is overwritten after the block was built, so it no longer matches the
        // data of 16 frames. 8193 is one past the limit: that block still opens a stream but
        // yields no audio.
        block.frames = c.frames;
        rig.rx->push_lossless(block, rig.at(0));
        EXPECT_EQ(rig.rx->format().has_value(), c.starts_stream);
        EXPECT_TRUE(Rig::of(rig.drain(), Tag::OwnAudio).empty());
    }
    Rig rig;
    rig.rx->push_opus(std::uint64_t{1} << 62, p[0], rig.at(0));
    EXPECT_FALSE(rig.rx->format());
}

// A 705.6 kHz host sends thousands of blocks a second that no playout buffer runs: the guest
// says so once per such stream, again when the host comes back at such a rate after a playable
// stream, and never for the playable one.
TEST(AudioReceiver, DroppedFastStreamIsLoggedOncePerStream) {
    Rig rig;
    kt_test_support::LogCapture logs;
    const std::string fast =
        "audio blocks at 705600 Hz dropped: above the 384000 Hz this guest plays";
    const std::string faster =
        "audio blocks at 768000 Hz dropped: above the 384000 Hz this guest plays";
    std::uint32_t id = 0;
    for (int i = 0; i < 50; ++i) {
        rig.rx->push_lossless(pcm_block(id++, 144 * i, 705600), rig.at(0.001 * i));
    }
    EXPECT_EQ(logs.count(fast), 1u);
    // Another unplayable rate gets its own line. The 48000 Hz block after it is playable, so the
    // return to 705600 Hz is logged once more, and the block following that return is not.
    rig.rx->push_lossless(pcm_block(id++, 0, 768000), rig.at(0.06));
    rig.rx->push_lossless(pcm_block(id++, 0, 48000), rig.at(0.07));
    rig.rx->push_lossless(pcm_block(id++, 144, 705600), rig.at(0.08));
    rig.rx->push_lossless(pcm_block(id++, 288, 705600), rig.at(0.09));
    EXPECT_EQ(logs.count(fast), 2u);
    EXPECT_EQ(logs.count(faster), 1u);
}

TEST(AudioReceiver, BackupsFollowOnlyTheirOwnStream) {
    const auto backup = opus_packets(3, 64000);
    const auto frame = [&](std::size_t i, std::uint32_t rate) {
        kt_proto::AudioFrame f;
        f.start = 10000;
        f.rate = rate;
        f.pos = 480 * i;
        f.data = backup[i];
        f.prev_pos = f.pos;
        return f;
    };
    const auto backup_count = [](std::vector<Command> commands) {
        return Rig::of(std::move(commands), Tag::BackupAudio).size();
    };
    {
        SCOPED_TRACE("'T' beside Opus, 'S' ignored");
        const auto p = opus_packets(1);
        Rig rig;
        rig.rx->push_datagram_t(frame(0, 48000));
        rig.rx->push_opus(0, p[0], rig.at(0));
        rig.drain();
        for (std::size_t i = 0; i < 3; ++i) {
            rig.rx->push_datagram_s(frame(i, 48000));
        }
        EXPECT_EQ(backup_count(rig.drain()), 0u);
        // Of these two frames only the second yields audio, at start + pos = 10000 + 960 = 10960.
        rig.rx->push_datagram_t(frame(1, 48000));
        rig.rx->push_datagram_t(frame(2, 48000));
        auto commands = Rig::of(rig.drain(), Tag::BackupAudio);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].position, 10000u + 960);
    }
    {
        SCOPED_TRACE("'S' beside PCM24 at the stream's rate only");
        Rig rig(44100);
        rig.rx->push_lossless(pcm_block(0, 0, 44100), rig.at(0));
        rig.drain();
        // 'T' at the right rate and 'S' at the wrong one go in together, and neither may produce
        // audio. Only then are 'S' frames at 44100 Hz sent, so backups found afterwards must be
        // theirs.
        for (std::size_t i = 0; i < 3; ++i) {
            rig.rx->push_datagram_t(frame(i, 44100));
            rig.rx->push_datagram_s(frame(i, 48000));
        }
        EXPECT_EQ(backup_count(rig.drain()), 0u);
        for (std::size_t i = 0; i < 3; ++i) {
            rig.rx->push_datagram_s(frame(i, 44100));
        }
        EXPECT_GT(backup_count(rig.drain()), 0u);
    }
}

TEST(AudioReceiver, StatisticsOfTheCurrentStreamOnly) {
    Rig rig;
    rig.rx->push_lossless(pcm_block(0, 0, 48000), rig.at(0));
    {
        std::lock_guard lock(rig.rx->shared()->mutex);
        auto& f = rig.rx->shared()->fields;
        // The output still plays another buffer, so the 9 underruns and 4 gaps are not those of
        // stream 1 and must read as 0. The latency is estimated without a measured level: 2.67 + 2
        // * 10 = 22.67 ms.
        f.playout.stream_id = 0; // still the silent first buffer
        f.playout.underruns = 9;
        f.playout.gap_events = 4;
        f.stream_rate = 48000;
        f.period_frames = 480;
    }
    auto s = rig.rx->stats();
    EXPECT_EQ(s.playout.stream_id, 1u);
    EXPECT_EQ(s.playout.underruns, 0u);
    EXPECT_EQ(s.gap_events_total, 0u);
    // 128 frames plus two device periods of 10 ms.
    EXPECT_NEAR(s.latency_ms, 128 / 48.0 + 20.0, 1e-3);
    EXPECT_EQ(s.format, std::optional<AudioCodec>(kt_audio::codec::Pcm24{48000}));

    {
        std::lock_guard lock(rig.rx->shared()->mutex);
        auto& f = rig.rx->shared()->fields;
        // With the ids equal, the figures count. The latency now uses the reported values: 2.67 +
        // 30 + 12 = 44.67 ms.
        f.playout.stream_id = 1;
        f.playout.level_ms = 30;
        f.playout.alt_frames = 100;
        f.playout.concealed_runs = 2;
        f.playout.resyncs = 1;
        f.playout.heard_gaps = 3;
        f.heard_gaps = 5; // two more in streams that played before
        f.device_latency_ms = 12;
    }
    rig.rx->shared()->count_device_underrun();
    s = rig.rx->stats();
    EXPECT_EQ(s.playout.underruns, 9u);
    EXPECT_EQ(s.playout.gap_events, 4u);
    EXPECT_EQ(s.device_underruns, 1u);
    // The gaps heard over all streams, as the output counted them: the stream's own counts
    // overlap (an underrun and its resync are one gap) and are not added up.
    EXPECT_EQ(s.dropouts, 5u);
    EXPECT_NEAR(s.latency_ms, 128 / 48.0 + 30.0 + 12.0, 1e-3);

    // A restart folds the finished stream's gaps and alternative frames into the totals.
    rig.rx->push_lossless(packed_block(1, 144, 48000), rig.at(1.0));
    s = rig.rx->stats();
    EXPECT_EQ(s.playout.stream_id, 2u);
    EXPECT_EQ(s.restarts, 1u);
    // The shared fields still describe stream 1, but the current one is 2, so its own count is 0
    // while the 4 gaps live on in the total.
    EXPECT_EQ(s.playout.gap_events, 0u);
    EXPECT_EQ(s.gap_events_total, 4u);
    EXPECT_EQ(s.dropouts, 5u); // the finished stream's gaps stay counted
    EXPECT_EQ(s.alt_frames_total, 100u);
}

TEST(AudioReceiver, LatencyModeSendsTheProfilesTarget) {
    Rig rig;
    rig.rx->push_lossless(pcm_block(0, 0, 48000), rig.at(0));
    rig.drain();
    for (std::uint8_t profile : {0, 1, 2}) {
        rig.rx->set_latency_mode(profile);
        auto targets = Rig::of(rig.drain(), Tag::SetTarget);
        ASSERT_EQ(targets.size(), 1u);
        // The command carries the target in seconds, unlike the buffer's own target(), which
        // counts stream frames.
        EXPECT_DOUBLE_EQ(targets[0].target, kt_audio::latency_target(
                                                rig.rx->allowance(), profile,
                                                AudioCodec{kt_audio::codec::Pcm24{48000}}, 48000));
    }
}

} // namespace
