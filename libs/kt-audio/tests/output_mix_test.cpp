#include "playout_rig.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <thread>

namespace {

using kt_audio::PlayoutBuffer;
using kt_audio::PlayoutCommandTag;
using kt_audio_test::constant;
using kt_audio_test::Rig;

constexpr std::uint64_t kFirst = 48000;

// A rig whose current buffer plays `value` steadily: audio well ahead, fade-in done.
struct Playing : Rig {
    std::uint64_t next = kFirst;

    explicit Playing(float value = 0.5f) {
        auto b = std::make_unique<PlayoutBuffer>(48000, 48000);
        b->set_stream_id(1);
        b->alloc_alt();
        new_stream(std::move(b));
        feed(4096, value);
        run(128);
        while (run(128)[0] != value) {
        }
        while (retired.try_pop()) { // the creation buffer
        }
    }
    // Periods of one size: a change of period size moves the expected level.
    std::vector<float> periods(int count) {
        std::vector<float> out;
        for (int i = 0; i < count; ++i) {
            const auto period = run(128);
            out.insert(out.end(), period.begin(), period.end());
        }
        return out;
    }
    void feed(std::size_t frames, float value) {
        audio(PlayoutCommandTag::OwnAudio, next, constant(frames, value));
        next += frames;
    }
    void feed(const std::vector<float>& samples) {
        audio(PlayoutCommandTag::OwnAudio, next, samples);
        next += samples.size() / 2;
    }
};

TEST(OutputMix, SilentBeforeTheFirstStream) {
    Rig rig;
    const auto out = rig.run(256);
    ASSERT_EQ(out.size(), 512u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
    EXPECT_TRUE(rig.run(0).empty());
}

// Periods of `frames` until the waiting stream has taken over; the last one is the first of
// the new stream. Every period before it is the old stream's audio to its last frame.
std::vector<std::vector<float>> until_switch(Playing& rig, std::size_t frames) {
    std::vector<std::vector<float>> periods;
    do { // the first period takes the new stream's command
        periods.push_back(rig.run(frames));
    } while (rig.mix->next && periods.size() < 1000);
    return periods;
}

TEST(OutputMix, StreamSwitchFadesOverRaisedCosine) {
    Playing rig(0.5f);
    rig.new_stream(std::make_unique<PlayoutBuffer>(48000, 48000)); // silent until audio
    const auto periods = until_switch(rig, 256);
    ASSERT_GE(periods.size(), 2u);
    ASSERT_FALSE(rig.mix->next);
    // The old stream played real audio to the end of the period before the switch.
    EXPECT_EQ(periods[periods.size() - 2].back(), 0.5f);
    const auto& out = periods.back();
    for (std::size_t i : {0u, 47u, 95u, 150u, 191u}) {
        const double w = 0.5 - 0.5 * std::cos(std::numbers::pi * double(i + 1) / 192);
        EXPECT_NEAR(out[i * 2], 0.5 * (1 - w), 1e-6) << i;
    }
    EXPECT_EQ(out[192 * 2], 0.0f);
    auto retired = rig.retired.try_pop();
    ASSERT_TRUE(retired.has_value());
    EXPECT_EQ((*retired)->stats().stream_id, 1u); // the old buffer goes back for release
}

// A new stream (a change of format, a jump of the host's timeline) waits for the old one to
// play out what it had built up, then plays from its own first frame: what arrived meanwhile
// is its lead. Switching at once dropped the old stream's level and started the new one from
// nothing, a hole of both (a second of silence with the playout at its usual level).
TEST(OutputMix, NewStreamTakesOverWithoutAHole) {
    Playing rig(0.5f);
    const double held = rig.mix->buffer->measured_level();
    ASSERT_GT(held, 1024.0);
    auto second = std::make_unique<PlayoutBuffer>(48000, 48000);
    second->set_stream_id(2);
    second->alloc_alt();
    rig.new_stream(std::move(second));
    // The new stream's timeline starts anywhere; its audio arrives in pace with the output
    // while the old stream plays out.
    std::uint64_t position = 900000;
    std::vector<float> heard;
    std::size_t old_periods = 0;
    for (int i = 0; i < 80; ++i) {
        rig.audio(PlayoutCommandTag::OwnAudio, position, constant(128, 0.25f));
        position += 128;
        const bool waiting = i == 0 || rig.mix->next;
        const auto p = rig.run(128);
        heard.insert(heard.end(), p.begin(), p.end());
        old_periods += waiting && rig.mix->next ? 1 : 0;
    }
    ASSERT_FALSE(rig.mix->next);
    EXPECT_EQ(rig.mix->buffer->stats().stream_id, 2u);
    EXPECT_EQ((*rig.retired.try_pop())->stats().stream_id, 1u);
    // The old stream's held audio, to within a period, played before the switch.
    EXPECT_NEAR(static_cast<double>(128 * old_periods), held, 128 + 64);
    // Never a hole: through the crossfade the sound stays within the two levels' range.
    for (std::size_t i = 0; i < heard.size(); ++i) {
        ASSERT_GT(heard[i], 0.1f) << "frame " << i / 2;
    }
    // And the new stream plays its own audio, with no lead of silence before it.
    EXPECT_EQ(heard.back(), 0.25f);
    EXPECT_EQ(rig.mix->buffer->stats().gap_events, 0u);
}

std::uint32_t heard_gaps(Rig& rig) {
    std::lock_guard lock(rig.shared->mutex);
    return rig.shared->fields.heard_gaps;
}

std::unique_ptr<PlayoutBuffer> stream(std::uint32_t id) {
    auto b = std::make_unique<PlayoutBuffer>(48000, 48000);
    b->set_stream_id(id);
    b->alloc_alt();
    return b;
}

TEST(OutputMix, DryDeviceAndChangeOfStreamAreHeardGapsCountedOverAllStreams) {
    Playing rig(0.5f);
    kt_audio::note_device_underrun(*rig.mix);
    rig.periods(1);
    EXPECT_EQ(rig.shared->device_underruns(), 1u);
    EXPECT_EQ(heard_gaps(rig), 1u);
    for (int i = 0; i < 20; ++i) { // 20 ms of the stream's own sound ends that gap
        rig.feed(128, 0.5f);
        rig.periods(1);
    }
    ASSERT_FALSE(rig.mix->buffer->in_heard_gap());

    // The next stream takes over while the old one plays: the join is heard once.
    rig.new_stream(stream(2));
    std::uint64_t position = 900000;
    for (int i = 0; i < 80; ++i) {
        rig.audio(PlayoutCommandTag::OwnAudio, position, constant(128, 0.25f));
        position += 128;
        rig.run(128);
    }
    ASSERT_EQ(rig.mix->buffer->stats().stream_id, 2u);
    EXPECT_EQ(heard_gaps(rig), 2u); // the first stream's gap stays counted
    EXPECT_EQ(rig.mix->buffer->stats().heard_gaps, 1u);
}

TEST(OutputMix, ChangeOfStreamWithinAGapAddsNone) {
    Playing rig(0.5f);
    for (int i = 0; i < 200 && rig.mix->buffer->stats().underruns == 0; ++i) {
        rig.run(128); // nothing more arrives
    }
    ASSERT_GT(rig.mix->buffer->stats().underruns, 0u);
    rig.new_stream(stream(2)); // the old stream holds nothing: it switches at once
    std::uint64_t position = 900000;
    for (int i = 0; i < 80; ++i) {
        rig.audio(PlayoutCommandTag::OwnAudio, position, constant(128, 0.25f));
        position += 128;
        rig.run(128);
    }
    ASSERT_EQ(rig.mix->buffer->stats().stream_id, 2u);
    EXPECT_EQ(heard_gaps(rig), 1u);
}

TEST(OutputMix, AStreamNeverHeardChangesSilently) {
    Rig rig;
    rig.new_stream(stream(1)); // replaces the creation buffer, which played nothing
    rig.audio(PlayoutCommandTag::OwnAudio, kFirst, constant(4096, 0.5f));
    for (int i = 0; i < 20; ++i) {
        rig.run(128);
    }
    EXPECT_EQ(heard_gaps(rig), 0u);
}

TEST(OutputMix, LaterStreamReplacesOneThatWaits) {
    Playing rig(0.5f);
    auto second = std::make_unique<PlayoutBuffer>(48000, 48000);
    second->set_stream_id(2);
    auto third = std::make_unique<PlayoutBuffer>(48000, 48000);
    third->set_stream_id(3);
    rig.new_stream(std::move(second));
    rig.new_stream(std::move(third));
    const auto out = rig.run(64);
    EXPECT_EQ(out[0], 0.5f);                                    // the old stream plays on
    EXPECT_EQ((*rig.retired.try_pop())->stats().stream_id, 2u); // never played
    EXPECT_FALSE(rig.retired.try_pop().has_value());
    EXPECT_EQ(rig.mix->buffer->stats().stream_id, 1u);
    ASSERT_TRUE(rig.mix->next);
    EXPECT_EQ(rig.mix->next->stats().stream_id, 3u);
    until_switch(rig, 128);
    EXPECT_EQ(rig.mix->buffer->stats().stream_id, 3u);
    EXPECT_EQ((*rig.retired.try_pop())->stats().stream_id, 1u);
}

TEST(OutputMix, TwoNewStreamsInOnePeriodWithNothingPlaying) {
    Rig rig;
    auto second = std::make_unique<PlayoutBuffer>(48000, 48000);
    second->set_stream_id(2);
    auto third = std::make_unique<PlayoutBuffer>(48000, 48000);
    third->set_stream_id(3);
    rig.new_stream(std::move(second));
    rig.new_stream(std::move(third));
    rig.run(64);
    EXPECT_EQ((*rig.retired.try_pop())->stats().stream_id, 0u); // the creation buffer
    EXPECT_EQ((*rig.retired.try_pop())->stats().stream_id, 2u); // never played
    EXPECT_FALSE(rig.retired.try_pop().has_value());
    EXPECT_EQ(rig.mix->buffer->stats().stream_id, 3u);
}

TEST(OutputMix, FullRetiredRingReleasesOnTheOutputThread) {
    Rig rig;
    for (std::uint32_t id = 1; id <= 10; ++id) {
        auto b = std::make_unique<PlayoutBuffer>(48000, 48000);
        b->set_stream_id(id);
        ASSERT_TRUE(rig.new_stream(std::move(b)));
    }
    rig.run(64);
    std::uint32_t expected = 0; // the creation buffer, then streams 1..7
    while (auto b = rig.retired.try_pop()) {
        EXPECT_EQ((*b)->stats().stream_id, expected++);
    }
    EXPECT_EQ(expected, 8u); // streams 8 and 9 were released by the callback
    EXPECT_EQ(rig.mix->buffer->stats().stream_id, 10u);
}

TEST(OutputMix, AtMost129CommandsPerPeriod) {
    Rig rig;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(rig.target(0.02));
    }
    rig.run(64);
    int free_slots = 0;
    while (rig.target(0.02)) {
        ++free_slots;
    }
    EXPECT_EQ(free_slots, 256 - (200 - 129));
}

TEST(OutputMix, CommandsReachTheBuffer) {
    Rig rig;
    auto b = std::make_unique<PlayoutBuffer>(48000, 48000);
    PlayoutBuffer* buffer = b.get();
    b->alloc_alt();
    rig.new_stream(std::move(b));
    rig.target(0.05);
    rig.audio(PlayoutCommandTag::OwnAudio, 100000, constant(2500, 0.1f));
    rig.audio(PlayoutCommandTag::OwnAudio, 90000, constant(10, 0.1f));    // late: counted
    rig.audio(PlayoutCommandTag::RepairAudio, 90000, constant(10, 0.1f)); // late: not counted
    rig.run(64);
    EXPECT_DOUBLE_EQ(buffer->target(), 2400.0);
    EXPECT_EQ(buffer->highest_end(), 102500u);
    EXPECT_EQ(buffer->stats().late_chunks, 1u);
}

TEST(OutputMix, VolumeRamps) {
    struct Case {
        float volume;
        std::size_t frames_to_reach;
    };
    for (auto c : {Case{0.0f, 480}, Case{0.5f, 240}, Case{0.9f, 48}}) {
        Playing rig(0.5f);
        rig.feed(4096, 0.5f);
        rig.shared->set_volume(c.volume);
        const auto out = rig.periods(8);
        const std::size_t last = c.frames_to_reach - 1;
        EXPECT_NEAR(out[last * 2], 0.5f * c.volume, 1e-5) << c.volume;
        EXPECT_GT(out[(last - 2) * 2], 0.5f * c.volume + 1e-4) << c.volume;
        EXPECT_NEAR(out[1000 * 2], 0.5f * c.volume, 1e-6) << c.volume;
    }
}

TEST(OutputMix, VolumeOutsideItsRangeIsClamped) {
    struct Case {
        float written;
        float stored;
    };
    for (auto c :
         {Case{-1.0f, 0.0f}, Case{2.0f, 1.0f}, Case{std::nanf(""), 0.0f}, Case{0.25f, 0.25f}}) {
        kt_audio::OutputShared shared(48000, 48000);
        shared.set_volume(c.written);
        EXPECT_EQ(shared.volume(), c.stored);
    }
}

// One frame at full scale and then a quieter signal, with the limiter on or off.
TEST(OutputMix, SoftLimiter) {
    for (bool on : {true, false}) {
        Playing rig(0.5f);
        std::vector<float> square;
        for (int i = 0; i < 480; ++i) {
            const float x = (i / 24) % 2 == 0 ? 1.0f : -1.0f;
            square.push_back(x);
            square.push_back(x);
        }
        rig.feed(square);
        rig.feed(8000, 0.5f);
        rig.shared->set_limiter(on);
        const auto out = rig.periods(160);
        const auto start =
            std::find_if(out.begin(), out.end(), [](float x) { return std::fabs(x) > 0.6f; });
        ASSERT_NE(start, out.end());
        const auto at = static_cast<std::size_t>(start - out.begin());
        const float peak = on ? 0.989f : 1.0f;
        EXPECT_FLOAT_EQ(out[at], peak);
        EXPECT_FLOAT_EQ(out[at + 2 * 24], -peak);
        // After the last peak the reduction of 0.011 releases with an 80 ms time constant.
        const std::size_t after = at + 2 * 480 + 2 * 3840;
        const float expected = on ? 0.5f * (1 - 0.011f * std::exp(-1.0f)) : 0.5f;
        EXPECT_NEAR(out[after], expected, 2e-4) << on;
        EXPECT_EQ(rig.shared->fields.limiter_active, on);
    }
}

TEST(OutputMix, NonFiniteSamplesNeverReachTheOutput) {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (bool limiter : {true, false}) {
        for (float bad : {kNan, kInf, -kInf}) {
            Playing rig(0.5f);
            rig.shared->set_limiter(limiter);
            auto samples = constant(256, 0.5f);
            samples[100] = bad;
            samples[201] = bad;
            rig.feed(samples);
            rig.audio(PlayoutCommandTag::BackupAudio, rig.next, samples);
            rig.feed(1024, 0.5f);
            const auto out = rig.periods(40);
            EXPECT_TRUE(
                std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); }))
                << bad << " limiter " << limiter;
            // Silenced where it was, and not smeared over its neighbours.
            EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 2) << bad;
        }
    }
}

TEST(OutputMix, HugeSamplesThroughTheResamplerStayFinite) {
    Rig rig(44100, 48000);
    auto b = std::make_unique<PlayoutBuffer>(48000, 44100);
    rig.new_stream(std::move(b));
    std::vector<float> loud;
    for (int i = 0; i < 4096; ++i) {
        loud.push_back(i % 2 ? 3.0e38f : -3.0e38f);
        loud.push_back(i % 2 ? -3.0e38f : 3.0e38f);
    }
    rig.audio(PlayoutCommandTag::OwnAudio, 1000, loud);
    for (int i = 0; i < 30; ++i) {
        const auto out = rig.run(441);
        ASSERT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); }));
    }
}

// Holds a mutex from another thread until released or until a deadline, so the test fails
// instead of hanging if the callback were to wait on it.
class Holder {
public:
    explicit Holder(std::mutex& mutex) {
        thread_ = std::thread([this, &mutex] {
            std::lock_guard lock(mutex);
            held_ = true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!release_ && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            timed_out_ = !release_;
        });
        while (!held_) {
            std::this_thread::yield();
        }
    }
    // True when the holder gave up waiting: the caller was blocked on the lock.
    bool release() {
        release_ = true;
        thread_.join();
        return timed_out_;
    }

private:
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    bool timed_out_ = false;
    std::thread thread_;
};

TEST(OutputMix, BusyMeterBlockLosesNothing) {
    Playing rig(0.5f);
    rig.meters->take();
    Holder holder(rig.meters->mutex);
    for (int i = 0; i < 5; ++i) {
        rig.feed(128, 0.5f);
        rig.run(128);
    }
    EXPECT_FALSE(holder.release());
    EXPECT_EQ(rig.meters->sums.frames, 0u);
    rig.feed(128, 0.5f);
    rig.run(128);
    const auto reading = rig.meters->take();
    EXPECT_NEAR(reading.rms[0], 0.5f, 1e-6);
    EXPECT_FLOAT_EQ(reading.peak[1], 0.5f);
    EXPECT_EQ(rig.meters->sums.frames, 0u); // reset by the reader
    EXPECT_EQ(rig.meters->take().rms[0], 0.0f);
}

TEST(OutputMix, MetersCountAllSixPeriods) {
    Playing rig(0.5f);
    rig.meters->take();
    {
        Holder holder(rig.meters->mutex);
        for (int i = 0; i < 5; ++i) {
            rig.run(100);
        }
        EXPECT_FALSE(holder.release());
    }
    rig.run(100);
    std::lock_guard lock(rig.meters->mutex);
    EXPECT_EQ(rig.meters->sums.frames, 600u);
}

TEST(OutputMix, StatisticsArePublishedWhenTheLockIsFree) {
    Playing rig(0.5f);
    rig.shared->set_limiter(true);
    {
        Holder holder(rig.shared->mutex);
        rig.run(100);
        EXPECT_FALSE(holder.release());
    }
    EXPECT_NE(rig.shared->fields.period_frames, 100u); // skipped while busy
    rig.run(100);
    std::lock_guard lock(rig.shared->mutex);
    const auto& f = rig.shared->fields;
    EXPECT_EQ(f.period_frames, 100u);
    EXPECT_EQ(f.stream_rate, 48000u);
    EXPECT_EQ(f.playout.stream_id, 1u);
    EXPECT_TRUE(f.limiter_active);
    EXPECT_GT(f.playout.read_position, kFirst);
}

TEST(OutputMix, LargePeriodsGrowTheScratch) {
    Playing rig(0.5f);
    rig.feed(12000, 0.5f);
    const auto out = rig.run(10000);
    ASSERT_EQ(out.size(), 20000u);
    EXPECT_FLOAT_EQ(out[1], 0.5f);
    EXPECT_EQ(rig.run(64).size(), 128u);
    // A count whose sample count would not fit in a size_t is served from the scratch.
    EXPECT_EQ(rig.run(std::numeric_limits<std::size_t>::max() / 2 + 1).size(), 20000u);
}

} // namespace
