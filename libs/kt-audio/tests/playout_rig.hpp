/*
 * Builds an output mix in memory and feeds it through its command ring, with no device or thread
 * of its own. A test queues commands with audio, target or new_stream, then calls run to get
 * samples from the mix. The rig keeps the producer end of the command ring and the consumer end of
 * the retired ring, while the mix owns the opposite ends.
 */
#pragma once
// Shared set-up for the output-side tests: the rings, shared blocks and mix state wired the way
// the receiver wires them, plus a probe into single frames of a playout buffer.

#include "kt_audio/output_mix.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kt_audio {

struct PlayoutBufferTestAccess {
    static std::array<float, 2> frame(PlayoutBuffer& b) {
        std::array<float, 2> out{};
        b.produce_frame(out.data());
        return out;
    }
    static void set_slack(PlayoutBuffer& b, double g) { b.slack_ = g; }
    static void set_fade(PlayoutBuffer& b, float d) { b.fade_ = d; }
    static void set_last(PlayoutBuffer& b, float l, float r) { b.last_frame_ = {l, r}; }
};

} // namespace kt_audio

namespace kt_audio_test {

using namespace kt_audio;

// Samples are interleaved stereo, so constant(3, 0.5f) holds 6 floats.
inline std::vector<float> constant(std::size_t frames, float value) {
    return std::vector<float>(frames * 2, value);
}

struct Rig {
    std::shared_ptr<OutputShared> shared;
    std::shared_ptr<LevelMeterBlock> meters = std::make_shared<LevelMeterBlock>();
    CommandProducer commands;
    RetiredConsumer retired;
    // Optional because the mix takes ring ends that exist only once the constructor's body runs.
    std::optional<MixState> mix;

    explicit Rig(std::uint32_t device_rate = 48000, std::uint32_t stream_rate = 48000)
        : shared(std::make_shared<OutputShared>(device_rate, stream_rate)) {
        auto [cp, cc] = kt_core::make_spsc_ring<PlayoutCommand>(kCommandRingSlots);
        auto [rp, rc] = kt_core::make_spsc_ring<std::unique_ptr<PlayoutBuffer>>(kRetiredRingSlots);
        commands = std::move(cp);
        retired = std::move(rc);
        // The buffer takes the stream rate first, unlike OutputShared; both are plain integers, so
        // a swap would still compile. shared and meters are passed without a move, so the rig's
        // own pointers stay usable.
        mix.emplace(device_rate, std::make_unique<PlayoutBuffer>(stream_rate, device_rate),
                    std::move(cc), std::move(rp), shared, meters);
    }

    // Queues audio in slot-sized pieces; false when the ring filled up.
    bool audio(PlayoutCommandTag tag, std::uint64_t position, std::span<const float> samples) {
        // With pieces of 4 frames, 10 frames at position 100 would go out as 4, 4 and 2 at 100,
        // 104 and 108. An empty span queues nothing and returns true.
        for (std::size_t done = 0; done < samples.size() / 2;) {
            const std::size_t n = std::min(kCommandFrames, samples.size() / 2 - done);
            PlayoutCommand* slot = commands.try_claim();
            if (slot == nullptr) {
                // Pieces already published stay queued, so repeating the whole call would queue
                // them twice.
                return false;
            }
            slot->tag = tag;
            slot->frames = static_cast<std::uint16_t>(n);
            slot->position = position + done;
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(done * 2), n * 2,
                        slot->samples.begin());
            // Publishing comes last, once the slot is completely filled, because it hands the slot
            // to the consumer.
            commands.publish();
            done += n;
        }
        return true;
    }

    bool target(double seconds) {
        PlayoutCommand* slot = commands.try_claim();
        if (slot == nullptr) {
            return false;
        }
        slot->tag = PlayoutCommandTag::SetTarget;
        slot->target_seconds = seconds;
        commands.publish();
        return true;
    }

    // Takes ownership even on failure: with the ring full, the buffer is destroyed with the
    // parameter.
    bool new_stream(std::unique_ptr<PlayoutBuffer> buffer) {
        PlayoutCommand* slot = commands.try_claim();
        if (slot == nullptr) {
            return false;
        }
        slot->tag = PlayoutCommandTag::NewStream;
        slot->buffer = std::move(buffer);
        commands.publish();
        return true;
    }

    std::vector<float> run(std::size_t frames) {
        auto out = fill_output(*mix, frames);
        return {out.begin(), out.end()};
    }
};

} // namespace kt_audio_test
