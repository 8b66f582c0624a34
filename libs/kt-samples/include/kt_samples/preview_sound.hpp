#pragma once
// A previewed file decoded ahead of playback: stereo f32 frames at the output's rate in chunks
// that are allocated once, as the decoding thread first writes into them, and never move, so
// that the real-time voice reads while the file still grows. One writer (the "sample-decode"
// thread), any number of readers; no locks.

#include "kt_samples/decode.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kt_samples {

class PreviewSound {
public:
    static constexpr std::uint64_t kChunkFrames = 32768;

    explicit PreviewSound(std::uint32_t rate);
    ~PreviewSound();
    PreviewSound(const PreviewSound&) = delete;
    PreviewSound& operator=(const PreviewSound&) = delete;

    std::uint32_t rate() const { return rate_; }
    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t written() const { return written_.load(std::memory_order_acquire); }
    std::uint64_t expected() const { return expected_.load(std::memory_order_acquire); }
    bool complete() const { return complete_.load(std::memory_order_acquire); }
    // Written frames when complete, else the larger of expected and written.
    std::uint64_t length() const;

    void cancel() { cancel_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed); }

    // The chunk's 65536 values, nullptr while it is not allocated. Frames below written() are
    // in place. Never allocates.
    const float* chunk(std::uint64_t index) const;

    // Writer side. Appends up to capacity and publishes; returns the frames kept.
    std::uint64_t append(std::span<const float> stereo);
    void set_expected(std::uint64_t frames);
    // Trims written to `frames` when smaller, fixes expected, then marks the sound complete.
    void finish(std::uint64_t frames);

private:
    std::uint32_t rate_;
    std::uint64_t capacity_;
    std::uint64_t chunk_count_;
    std::unique_ptr<std::atomic<float*>[]> chunks_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> expected_{0};
    std::atomic<bool> complete_{false};
    std::atomic<bool> cancel_{false};
};

// The body of a "sample-decode" thread: decodes at most ten minutes of the file, converted to
// the sound's rate, appending as it goes; marks the sound complete at the end, on a decoding
// stop or once cancelled.
void decode_for_preview(OpenedAudio opened, std::shared_ptr<PreviewSound> sound);

} // namespace kt_samples
