#pragma once
// Turns the captured audio (interleaved stereo f32 at the source's rate) into everything that
// leaves the host as sound: 144-frame PCM24 and lossless blocks at the source rate with XOR
// parity (and, for lossless, a copy of the previous block), and the Opus outputs at 48 kHz.

#include "kt_audio/capture_output.hpp"
#include "kt_audio/datagram_stream.hpp"
#include "kt_audio/opus_codec.hpp"
#include "kt_audio/resampler.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kt_audio {

inline constexpr std::uint16_t kBlockFrames = 144;
inline constexpr std::size_t kBlockFloats = 2 * kBlockFrames;
inline constexpr std::size_t kPcmBlockBytes = 3 * kBlockFloats;
inline constexpr std::uint8_t kParityGroup = 8;
// A lossless block travels with its predecessor only while both fit one datagram.
inline constexpr std::size_t kLosslessPairLimit = 1060;

struct HeldBlock {
    std::uint64_t position = 0;
    std::uint32_t id = 0;
    std::vector<std::uint8_t> bytes;
};

struct PcmOutput {
    std::vector<float> accumulator;
    std::array<std::vector<std::uint8_t>, 2> parity; // blocks 0, 2, 4, 6 and 1, 3, 5, 7
    std::optional<HeldBlock> held;                   // lossless only
    std::uint64_t position = 0;
    std::uint64_t group_position = 0;
    std::uint32_t rate = 0;
    std::uint32_t next_id = 0;
    std::uint32_t group_id = 0;
    bool lossless = false;
    std::uint8_t group_index = 0;

    PcmOutput(std::uint32_t rate, bool lossless);
    // Drops the partial block and the held block and starts a new group.
    void restart();
};

enum class BlockOutput { Pcm24, Lossless };

class CaptureEncoder {
public:
    CaptureEncoder(OpusEncoder main_encoder, bool pcm24_enabled);

    void encode_capture_block(std::span<const float> samples, const CaptureSink& sink);
    void set_source_rate(std::uint32_t rate);
    void enable_output(BlockOutput output, std::uint8_t on);
    void set_want_s(bool on) { want_s_ = on; }
    void set_want_t(bool on) { want_t_ = on; }
    // After want_s or want_t changed: creates or releases the datagram stream's encoder.
    void sync_datagram_stream();

    OpusEncoder& main_encoder() { return main_; }
    const DatagramStream& datagram_stream() const { return stream_; }
    const PcmOutput& pcm24() const { return pcm24_; }
    const PcmOutput& lossless() const { return lossless_; }
    std::uint64_t total_frames() const { return total_frames_; }
    std::uint32_t source_rate() const { return source_rate_; }

private:
    void encode_opus(std::span<const float> samples, const CaptureSink& sink);

    DatagramStream stream_;
    OpusEncoder main_;
    PcmOutput pcm24_;
    PcmOutput lossless_;
    std::vector<float> scratch_;
    std::optional<Resampler> resampler_;
    std::uint64_t total_frames_ = 0;
    std::uint64_t origin_ = 0;
    std::uint64_t stream_clock_ = 0;
    std::uint32_t source_rate_ = 0;
    bool pcm24_enabled_ = false;
    bool lossless_enabled_ = false;
    bool want_s_ = false;
    bool want_t_ = false;
};

// The PCM24 form of one sample: rounded half away from zero, clipped, NaN as 0.
std::int32_t pcm24_sample(float x);

} // namespace kt_audio
