#pragma once
// What the guest engine uses of an audio output: a device opened for the host's sound, with the
// receiver that takes the host's packets. The guest's session thread is the only caller; the
// device's own thread adds to the shared level accumulator. The real output plugs in through
// AudioOutputOpener; tests give a fake (one that fails, to drive the retry schedule).

#include "kt_proto/audio.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kt_session::guest {

// Filled by the output's device callback once per buffer, before the volume is applied; read
// and reset by GuestHandle::levels.
struct LevelAccumulator {
    std::mutex lock;
    double sum_sq_left = 0;
    double sum_sq_right = 0;
    float peak_left = 0;
    float peak_right = 0;
    std::uint64_t frames = 0;

    // Adds one buffer of interleaved stereo samples.
    void add(const float* interleaved, std::size_t frame_count);
};

struct AudioStats {
    float jitter_ms = 0;
    float buffer_ms = 0;
    float target_ms = 0;
    std::uint32_t underruns = 0;
    std::uint32_t dropouts = 0;
    std::uint32_t late_frames = 0;
    std::uint32_t resyncs = 0;
    std::uint32_t restarts = 0;
    std::uint32_t input_rate = 0;
    std::uint32_t output_rate = 0;
    std::uint64_t unrecovered_lost = 0;
    std::uint64_t concealed = 0;
    std::uint64_t rebuilt = 0;
    std::uint64_t rebuilt_from_copies = 0;
    std::string output_mode;
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    virtual void push_opus(std::uint64_t rtp_time, kt_proto::ByteView packet) = 0;
    virtual void push_lossless(const kt_proto::AudioBlock& block) = 0;
    virtual void push_datagram_s(const kt_proto::AudioFrame& frame) = 0;
    virtual void push_datagram_t(const kt_proto::AudioFrame& frame) = 0;
    virtual void set_latency_mode(std::uint8_t playout_profile) = 0;
    virtual void set_volume(float volume) = 0;
    virtual void set_hearing_protection(bool on) = 0;
    // Set by the output's thread when the device went away.
    virtual bool device_stopped() const = 0;
    // Why exclusive mode was refused (the output then plays shared).
    virtual std::optional<std::string> exclusive_refused() const = 0;
    virtual AudioStats stats() const = 0;
};

struct AudioOpenRequest {
    std::optional<std::string> device; // none: the system's default output
    std::uint32_t rate_hint = 48000;
    std::uint8_t playout_profile = 1;
    bool exclusive = false;
    std::shared_ptr<LevelAccumulator> levels;
};

// A user-readable error text when the device cannot be opened.
using AudioOutputOpener = std::function<std::expected<std::unique_ptr<AudioOutput>, std::string>(
    const AudioOpenRequest&)>;

} // namespace kt_session::guest
