#pragma once
// The guest's decoders for the host's 64 kbit/s Opus backup: 'T' datagrams beside an Opus main
// stream, 'S' datagrams beside a PCM24 or lossless one (resampled to that stream's rate). Each
// datagram repeats the previous packet, so one lost datagram costs nothing.

#include "kt_audio/opus_codec.hpp"
#include "kt_audio/resampler.hpp"
#include "kt_proto/audio.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace kt_audio {

// Backup audio on the main stream's timeline.
struct BackupChunk {
    std::uint64_t position = 0;
    std::vector<float> samples; // interleaved stereo
};

// A new stream decoder; the fixed parameters cannot fail, so a failure throws "opus decoder".
OpusStreamDecoder make_stream_decoder();

// Backup of an Opus main stream; `start` is the backup's origin on the main 48 kHz timeline.
class MainBackup {
public:
    MainBackup();
    void push(const kt_proto::AudioFrame& frame, std::vector<BackupChunk>& out);

    bool configured() const { return configured_; }
    bool warm() const { return warm_; }
    std::uint64_t origin() const { return origin_; }

private:
    void emit(std::vector<std::pair<std::uint64_t, std::vector<float>>>& decoded,
              std::vector<BackupChunk>& out);

    OpusStreamDecoder decoder_;
    std::uint64_t origin_ = 0;
    bool configured_ = false;
    bool warm_ = false;
};

// Backup of a PCM24 or lossless stream; `start` is its origin on that stream's timeline, in
// frames at the stream's rate.
class SourceBackup {
public:
    static constexpr std::size_t kChunkLimit = 8192;
    static constexpr std::uint64_t kCodecDelay = 120; // 2.5 ms at 48 kHz

    SourceBackup();
    // A new decoder (keeping the concealment count) and no resampler; unconfigured.
    void reset();
    // The caller has checked that the main stream is PCM24 or lossless at frame.rate.
    void push(const kt_proto::AudioFrame& frame, std::vector<BackupChunk>& out);

    bool configured() const { return configured_; }
    std::uint64_t concealed() const { return decoder_.concealed; }
    bool resampling() const { return resampler_.has_value(); }

private:
    void place(std::uint64_t input_position, const std::vector<float>& samples,
               std::vector<BackupChunk>& out);
    void feed(std::span<const float> samples, std::vector<BackupChunk>& out);

    OpusStreamDecoder decoder_;
    std::optional<Resampler> resampler_;
    std::vector<float> scratch_;
    std::uint64_t origin_ = 0;
    std::uint64_t next_input_ = 0;
    std::uint64_t next_output_ = 0;
    std::uint32_t rate_ = 0;
    bool configured_ = false;
    bool warm_ = false;
};

} // namespace kt_audio
