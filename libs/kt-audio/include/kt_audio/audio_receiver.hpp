#pragma once
// The guest's receiving side of the host's sound. On the session thread it takes every audio
// payload (bare Opus packets, 'T' and 'S' backup datagrams, PCM24 or lossless blocks), decides
// which stream is current and restarts the playout when the stream changes or its timeline
// jumps, decodes and repairs, measures the arrival jitter and hands decoded audio to the mix
// callback through the wait-free command ring.

#include "kt_audio/audio_codec.hpp"
#include "kt_audio/backup_stream.hpp"
#include "kt_audio/block_table.hpp"
#include "kt_audio/jitter.hpp"
#include "kt_audio/opus_codec.hpp"
#include "kt_audio/output_mix.hpp"
#include "kt_proto/audio.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace kt_audio {

struct AudioStats {
    std::optional<AudioCodec> format;
    // The callback's figures for the current stream: zero, with the receiver's stream id, until
    // the callback has reported that stream.
    PlayoutStats playout;
    // Over all streams, and the block table's repairs.
    std::uint64_t alt_frames_total = 0;
    std::uint64_t repaired = 0;
    std::uint64_t repaired_by_copy = 0;
    std::uint32_t device_rate = 0;
    std::uint32_t stream_rate = 0;
    std::uint32_t period_frames = 0;
    float jitter_ms = 0;
    std::uint32_t late_packets = 0;
    float latency_ms = 0;
    float device_latency_ms = 0;
    float device_period_ms = 0;
    std::uint32_t restarts = 0;
    std::uint32_t gap_events_total = 0;
    // Times the sound server ran dry because the output thread was late: silence the playout
    // never saw.
    std::uint32_t device_underruns = 0;
    // Every gap a listener hears, over all streams and their changes, each once: a hole or an
    // underrun of the playout, a concealment run, a resync (a fade to silence and a jump), a
    // change of stream or the device running dry, or any of them together.
    std::uint32_t dropouts = 0;
    bool refusal_notice = false;
    bool limiter_active = false;
    OutputMode mode = OutputMode::None;
};

class AudioReceiver {
public:
    // Speculative concealment computed ahead of the newest packet.
    static constexpr std::uint64_t kLookaheadFrames = 2400;
    static constexpr std::uint16_t kMaxBlockFrames = 8192;
    // No stream of this system comes near it (2^62 frames are millennia at any rate); a
    // position beyond it could only overflow the playout's sums.
    static constexpr std::uint64_t kMaxPosition = std::uint64_t{1} << 62;
    // New streams handed to the callback and not yet playing. Each carries a playout buffer of
    // several megabytes; a peer that forces restarts while the output stalls must not fill the
    // whole command ring with them.
    static constexpr std::uint32_t kMaxStreamsAhead = 4;
    // A peer can jump its time stamps on every datagram, and each jump restarts the playout
    // with a new buffer and a log line. A host restarts a few times at most when it switches
    // streams; beyond this many restarts in one window, the packets that would restart are
    // dropped until the window ends, and that is logged once per window.
    static constexpr std::uint32_t kMaxRestartsPerWindow = 8;
    static constexpr std::chrono::seconds kRestartWindow{10};

    // The receiver and the mix callback's state that goes to the output thread. stream_rate is
    // 48000, or the rate of the lossless stream that made the session open the output.
    static std::pair<std::unique_ptr<AudioReceiver>, std::unique_ptr<MixState>>
    create(std::uint32_t device_rate, std::uint32_t stream_rate, std::uint8_t profile,
           std::shared_ptr<LevelMeterBlock> meters, OutputFailedFlag output_failed, Instant now);

    AudioReceiver(const AudioReceiver&) = delete;
    AudioReceiver& operator=(const AudioReceiver&) = delete;

    // A bare packet of the media track at its 48 kHz position.
    void push_opus(std::uint64_t position, std::span<const std::uint8_t> payload, Instant now);
    // The Opus backup beside an Opus stream.
    void push_datagram_t(const kt_proto::AudioFrame& frame);
    // The Opus backup beside a PCM24 or lossless stream.
    void push_datagram_s(const kt_proto::AudioFrame& frame);
    // The body of an 'R' datagram.
    void push_lossless(const kt_proto::AudioBlock& packet, Instant now);
    void set_latency_mode(std::uint8_t profile);

    AudioStats stats() const;

    const std::shared_ptr<OutputShared>& shared() const { return shared_; }
    const OutputFailedFlag& output_failed() const { return output_failed_; }
    const std::optional<AudioCodec>& format() const { return format_; }
    std::uint32_t stream_id() const { return stream_id_; }
    std::uint32_t stream_rate() const { return stream_rate_; }
    std::uint32_t restarts() const { return restarts_; }
    std::uint32_t late_packets() const { return late_packets_; }
    double allowance() const { return allowance_.allowance(); }
    const OpusStreamDecoder& opus_decoder() const { return primary_; }
    const BlockTable& block_table() const { return table_; }
    // A restart whose buffer the full command ring could not take yet.
    bool stream_pending() const { return pending_stream_ != nullptr; }

private:
    struct Anchor {
        std::uint64_t position = 0;
        Instant at;
    };

    AudioReceiver(std::uint32_t device_rate, std::uint32_t stream_rate, std::uint8_t profile,
                  CommandProducer commands, RetiredConsumer retired,
                  std::shared_ptr<OutputShared> shared, std::shared_ptr<LevelMeterBlock> meters,
                  OutputFailedFlag output_failed, Instant now);

    bool check_stream_timeline(const AudioCodec& format, std::uint64_t position, Instant now);
    // Whether the restart budget of the current window has room; counts the restart if so.
    bool take_restart(Instant now);
    void reset_stream(const AudioCodec& format, Instant now);
    void release_retired();
    std::uint64_t deadline();
    void decode_late_from_snapshot(std::uint64_t position, std::span<const std::uint8_t> payload,
                                   std::vector<DecodedChunk>& decoded);
    void conceal_ahead();
    void note_real_audio(std::uint64_t position, std::size_t frames, Instant now);
    void note_arrival(std::uint64_t position, Instant now);
    void queue_chunk(std::uint64_t position, std::span<const float> samples,
                     PlayoutCommandTag kind);
    void queue_backup(std::vector<BackupChunk>& chunks);
    void send_target(double seconds);
    void note_refused_rate(std::uint32_t rate);
    // Hands a waiting new stream to the callback; false while the ring is still full.
    bool flush_pending_stream();
    double target_seconds() const;

    std::optional<AudioCodec> format_;
    Instant restart_at_;
    Instant last_packet_at_;
    std::uint32_t stream_id_ = 0;
    std::uint32_t restarts_ = 0;
    Instant restart_window_at_;
    std::uint32_t restarts_in_window_ = 0;
    std::uint64_t refused_restarts_ = 0;
    bool refusal_logged_ = false;
    std::optional<Anchor> anchor_;

    OpusStreamDecoder primary_;
    MainBackup main_backup_;
    SourceBackup source_backup_;
    BlockTable table_;

    JitterAllowance allowance_;
    std::uint8_t profile_;

    std::uint32_t late_packets_ = 0;
    // The rate of the last block stream dropped for running above what a playout buffer plays.
    std::uint32_t refused_rate_ = 0;
    std::uint32_t finished_gap_events_ = 0;
    std::uint64_t finished_alt_frames_ = 0;

    CommandProducer commands_;
    RetiredConsumer retired_;
    std::unique_ptr<PlayoutBuffer> pending_stream_;
    std::uint32_t sent_stream_id_ = 0;
    std::shared_ptr<OutputShared> shared_;
    std::shared_ptr<LevelMeterBlock> meters_;
    std::uint32_t device_rate_;
    std::uint32_t stream_rate_;
    OutputFailedFlag output_failed_;

    // Reused across payloads so a packet costs no allocation beyond its decoded audio.
    std::vector<DecodedChunk> decoded_;
    std::vector<BlockChunk> blocks_;
    std::vector<BackupChunk> backup_;
};

} // namespace kt_audio
