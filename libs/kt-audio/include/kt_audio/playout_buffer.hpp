#pragma once
// The guest's adaptive playout buffer for one stream of the host: decoded audio goes in by
// stream position, a continuous signal at the device rate comes out. It keeps its level near a
// target derived from the measured jitter, follows clock drift by nudging its resampler's step,
// jumps ahead when too much audio piles up, sheds early surplus by dropping digital silence,
// fades over holes and cross-fades between real, backup and concealment audio.
//
// After construction the buffer belongs to the output thread: push, push_alt and pull run
// inside the device callback and neither allocate (except push_alt's first use of the
// alternative ring when the creator did not call alloc_alt) nor lock.

#include "kt_audio/resampler.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kt_audio {

inline constexpr std::size_t kPlayoutRingFrames = 131072;
inline constexpr std::size_t kPlayoutChunkLimit = 4096;
inline constexpr std::size_t kPlayoutStagingFrames = 128;
// Rates a buffer accepts; outside them the constructor clamps (callers refuse such streams
// before they get here). The stream rate is also held to at most 16 × the device rate.
inline constexpr std::uint32_t kMinPlayoutRate = 8000;
inline constexpr std::uint32_t kMaxPlayoutRate = 384000;

enum class AltKind : std::uint8_t { None = 0, Concealment = 1, Backup = 2 };

// What the mix callback copies into OutputShared after each period.
struct PlayoutStats {
    std::uint64_t missing_frames = 0;
    std::uint64_t alt_frames = 0;
    std::uint64_t backup_frames = 0;
    std::uint64_t read_position = 0;
    std::uint64_t silence_skipped = 0;
    float level_ms = 0;
    float expected_ms = 0;
    float rate_ppm = 0;
    std::uint32_t underruns = 0;
    std::uint32_t late_chunks = 0;
    std::uint32_t resyncs = 0;
    std::uint32_t gap_events = 0;
    // Runs of concealment played where no real or backup audio was: heard as a gap, though a
    // smoothed one.
    std::uint32_t concealed_runs = 0;
    // Gaps as a listener hears them: each stretch where the output is not the stream's own
    // audio at full level counts once, whatever made it and however many of the counts above
    // it took (an underrun and the resync it leads to, a hole and the concealment over it, the
    // device running dry meanwhile). It ends after kHeardGapEndSeconds of real audio. Nothing
    // counts before the stream was first heard: its lead-in is no gap.
    std::uint32_t heard_gaps = 0;
    std::uint32_t stream_id = 0;
};

// Two gaps closer than this are heard as one.
inline constexpr double kHeardGapEndSeconds = 0.02;

class PlayoutBuffer {
public:
    PlayoutBuffer(std::uint32_t stream_rate, std::uint32_t device_rate);
    ~PlayoutBuffer();
    PlayoutBuffer(const PlayoutBuffer&) = delete;
    PlayoutBuffer& operator=(const PlayoutBuffer&) = delete;

    // Allocates the alternative ring; call before handing the buffer to the output thread.
    void alloc_alt();
    // Target level of t seconds, clamped to 2 ms … 500 ms (a non-number counts as 2 ms).
    void set_target(double seconds) noexcept;
    void set_stream_id(std::uint32_t id) noexcept { stats_.stream_id = id; }

    // Real audio (interleaved stereo); own is false for audio repaired after the fact.
    void push(std::uint64_t position, std::span<const float> samples, bool own) noexcept;
    // Backup or concealment audio; never starts the buffer.
    void push_alt(std::uint64_t position, std::span<const float> samples, AltKind kind);
    // Fills out (interleaved stereo, out.size() / 2 device frames).
    void pull(std::span<float> out) noexcept;
    // For a stream that takes over from one that played out all it held: plays from the first
    // frame pushed, since what arrived while the other played is the lead. Only before the
    // first pull.
    void start_at_first() noexcept;
    // The device played silence that this buffer did not make (it ran dry): one heard gap,
    // unless the buffer is in one already.
    void note_output_gap() noexcept { open_gap(); }
    // For the stream that replaces `previous` on the output: the change is heard as one gap,
    // which continues the one `previous` was in, if any.
    void follow(const PlayoutBuffer& previous) noexcept;
    bool in_heard_gap() const noexcept { return gap_open_; }
    // Whether audio of this stream is still ahead of what the output has read.
    bool holds_audio() const noexcept {
        return started_ && !resync_pending_ && highest_end_ > read_pos_;
    }

    const PlayoutStats& stats() const { return stats_; }
    std::uint32_t stream_rate() const { return sr_; }
    std::uint32_t device_rate() const { return dr_; }

    // State readings for statistics and diagnostics.
    bool started() const { return started_; }
    bool has_alt() const { return alt_ != nullptr; }
    bool resync_pending() const { return resync_pending_; }
    std::uint64_t read_position() const { return read_pos_; }
    std::uint64_t highest_end() const { return highest_end_; }
    double level() const { return level_; }
    double target() const { return target_; }
    double slack() const { return slack_; }
    std::uint64_t hold() const { return hold_; }
    double rate_ratio() const { return ratio_; }
    bool rate_control_active() const { return rate_active_; }
    float fade() const { return fade_; }
    float alt_weight() const { return alt_weight_; }
    // The level as the control step measures it: stream frames ahead of the read position,
    // plus what the resampler holds beyond its look-ahead, plus pending hold frames.
    double measured_level() const;

private:
    friend struct PlayoutBufferTestAccess; // unit tests drive single frames
    struct AltRing;

    void control_step(std::size_t device_frames) noexcept;
    void produce(std::span<float> staging) noexcept;
    void produce_frame(float* dst) noexcept;
    void do_resync() noexcept;
    double start_lead() const noexcept;
    void move_fade() noexcept;
    void open_gap() noexcept;
    void heard_clean_frame() noexcept;

    bool resync_pending_ = false;
    std::uint64_t resync_target_ = 0;
    std::unique_ptr<float[]> main_samples_;
    std::unique_ptr<std::uint64_t[]> main_tags_;
    Resampler resampler_;
    std::array<float, kPlayoutStagingFrames * 2> staging_{};
    std::unique_ptr<AltRing> alt_;
    std::uint64_t read_pos_ = 0;
    std::uint64_t start_pos_ = 0;
    std::uint64_t highest_end_ = 0;
    double level_ = 0;
    std::uint64_t largest_chunk_ = 0;
    // The largest pull of the last one to two seconds (stream frames), kept as the largest of
    // the window that ended and of the one under way.
    double largest_pull_ = 0;
    double pulls_before_ = 0;
    double pulls_now_ = 0;
    std::uint64_t pull_window_frames_ = 0; // device frames into the window under way
    // During settling, how far the pulls grew since the level last met the expected level: the
    // server took that much early (nothing is missing), so the hold leaves it to the rate control.
    double pull_growth_ = 0;
    double target_ = 0;
    std::array<float, 2> last_frame_{};
    std::uint64_t device_frames_ = 0;
    double consumed_since_new_ = 0;
    std::uint64_t hold_ = 0;
    double ratio_ = 1.0;
    double slack_ = 0;
    double prev_expected_ = 0; // target + largest chunk of the last period (the pull apart)
    std::array<float, 2> blend_step_{};
    std::uint64_t blend_left_ = 0;
    std::uint64_t frames_per_ms_ = 1;
    PlayoutStats stats_;
    std::uint32_t sr_;
    std::uint32_t dr_;
    float fade_ = 0;
    float alt_weight_ = 0;
    bool started_ = false;
    bool in_underrun_ = false;
    bool in_gap_ = false;
    bool rate_active_ = false;
    bool on_concealment_ = false;
    bool heard_ = false;             // real audio of this stream has reached the output
    bool gap_open_ = false;          // in a gap already counted in heard_gaps
    std::uint64_t clean_frames_ = 0; // real audio at full level since the last gap
    AltKind last_alt_kind_ = AltKind::None;
};

} // namespace kt_audio
