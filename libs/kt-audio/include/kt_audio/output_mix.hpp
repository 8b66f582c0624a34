#pragma once
// The guest's output side: what the receiver (session thread) and the mix callback (output
// thread) share, and the callback that produces one device period. The two threads meet only
// through two wait-free rings, a block that the callback updates with try-lock, and two plain
// atomics (volume, limiter switch), so the output thread never allocates, frees or waits.

#include "kt_audio/playout_buffer.hpp"
#include "kt_core/spsc_ring.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kt_audio {

inline constexpr std::size_t kCommandRingSlots = 256;
inline constexpr std::size_t kRetiredRingSlots = 8;
inline constexpr std::size_t kCommandFrames = 1024;
inline constexpr std::size_t kCommandsPerPeriod = 129;
inline constexpr std::size_t kSwitchFadeFrames = 192;
inline constexpr std::size_t kInitialScratchFrames = 8192;

enum class PlayoutCommandTag : std::uint16_t {
    OwnAudio = 0,
    RepairAudio = 1,
    BackupAudio = 2,
    ConcealedAudio = 3,
    SetTarget = 4,
    NewStream = 5,
};

// One fixed-size slot of the command ring. Audio kinds use frames/position/samples (the first
// `frames` frames), SetTarget uses target_seconds, NewStream hands over buffer.
struct PlayoutCommand {
    PlayoutCommandTag tag = PlayoutCommandTag::OwnAudio;
    std::uint16_t frames = 0; // 1 … kCommandFrames
    std::uint64_t position = 0;
    double target_seconds = 0;
    std::unique_ptr<PlayoutBuffer> buffer;
    std::array<float, kCommandFrames * 2> samples{};
};

using CommandProducer = kt_core::SpscProducer<PlayoutCommand>;
using CommandConsumer = kt_core::SpscConsumer<PlayoutCommand>;
using RetiredProducer = kt_core::SpscProducer<std::unique_ptr<PlayoutBuffer>>;
using RetiredConsumer = kt_core::SpscConsumer<std::unique_ptr<PlayoutBuffer>>;

enum class OutputMode : std::uint8_t {
    None = 0,
    SharedDefault = 1,
    SharedLowLatency = 2,
    Exclusive = 3,
};

// The part of OutputShared guarded by its mutex.
struct OutputFields {
    PlayoutStats playout; // of the callback's current stream
    // Every gap heard since the output opened, over all its streams and their changes: what the
    // "Dropouts" figure shows.
    std::uint32_t heard_gaps = 0;
    std::uint32_t device_rate = 0;   // set at creation
    std::uint32_t stream_rate = 0;   // written by the callback
    std::uint32_t period_frames = 0; // of the last device period, written by the callback
    float device_latency_ms = 0;     // 0 until known
    float device_period_ms = 0;
    bool refusal_notice = false;
    OutputMode mode = OutputMode::None;
    bool limiter_active = false; // whether the limiter switch was on in the last period
};

struct OutputShared {
    OutputShared(std::uint32_t device_rate, std::uint32_t stream_rate);

    // Guards `fields`. The callback only ever tries it once per period.
    std::mutex mutex;
    OutputFields fields;

    // One writer (the session engine), one reader (the callback); no lock.
    void set_volume(float v) noexcept; // clamped to 0..1, a non-number counts as 0
    float volume() const noexcept { return volume_.load(std::memory_order_relaxed); }
    void set_limiter(bool on) noexcept { limiter_.store(on, std::memory_order_relaxed); }
    bool limiter() const noexcept { return limiter_.load(std::memory_order_relaxed); }

    // One writer (the output thread, when the device ran dry), any reader; no lock.
    void count_device_underrun() noexcept {
        device_underruns_.fetch_add(1, std::memory_order_relaxed);
    }
    std::uint32_t device_underruns() const noexcept {
        return device_underruns_.load(std::memory_order_relaxed);
    }

private:
    std::atomic<float> volume_{1.0f};
    std::atomic<bool> limiter_{false};
    std::atomic<std::uint32_t> device_underruns_{0};
};

// Set by the renderer thread when rendering stops on an error; polled by the session engine.
using OutputFailedFlag = std::shared_ptr<std::atomic<bool>>;

struct LevelSums {
    std::array<double, 2> sum_squares{};
    std::array<float, 2> peak{};
    std::uint64_t frames = 0;
};

struct LevelReading {
    std::array<float, 2> rms{};
    std::array<float, 2> peak{};
};

// Accumulated by the callback (try-lock), read and reset by the session's handle.
struct LevelMeterBlock {
    std::mutex mutex;
    LevelSums sums;

    // Per channel √(sum / frames) (0 when nothing accumulated) and the peak; then resets.
    LevelReading take();
};

// The output thread's state for fill_output. Built on the session thread with the consumer
// end of the command ring, the producer end of the retired-buffer ring and the first buffer.
struct MixState {
    MixState(std::uint32_t device_rate, std::unique_ptr<PlayoutBuffer> first,
             CommandConsumer commands, RetiredProducer retired,
             std::shared_ptr<OutputShared> shared, std::shared_ptr<LevelMeterBlock> meters);

    std::vector<float> scratch;
    CommandConsumer commands;
    std::unique_ptr<PlayoutBuffer> buffer;
    // A new stream that waits for `buffer` to play out what it holds: it takes every command
    // meanwhile. Switching at once would throw away the level the old stream had built and
    // start the new one from nothing: a hole of both, heard at every change of format.
    std::unique_ptr<PlayoutBuffer> next;
    std::array<float, 2> last_frame{};
    std::array<float, 2> fade_from{};
    std::uint64_t fade_position = kSwitchFadeFrames;
    float reduction = 0;
    float release;
    LevelSums levels;
    float gain = 1.0f;
    std::uint32_t finished_heard_gaps = 0; // of the streams played before `buffer`
    RetiredProducer retired;
    std::shared_ptr<OutputShared> shared;
    std::shared_ptr<LevelMeterBlock> meters;
};

// One device period of `frames` frames as interleaved stereo; valid until the next call.
// Never returns a non-number sample.
std::span<const float> fill_output(MixState& state, std::size_t frames) noexcept;

// The device ran dry and played silence of its own; on the output thread. Counted as a device
// underrun, and as a heard gap unless the playout was in one already.
void note_device_underrun(MixState& state) noexcept;

} // namespace kt_audio
