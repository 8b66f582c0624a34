#pragma once
// The "kt-video-decode" threads: one per decoded host stream, fed by the session thread through
// a channel of DecoderMessage, asking it for keyframes through KeyframeReport, and handing each
// picture to the window its slot points at. The slot and the two counters are the only state a
// decoder shares; the slot's lock is held only to copy the window reference.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_session/guest/stream_window.hpp"
#include "kt_transport/transport.hpp"
#include "kt_video/bitstream.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace kt_session::guest {

using kt_core::Duration;
using kt_core::Instant;
using kt_transport::SharedBytes;

struct StreamFormat {
    kt_video::VideoCodec codec = kt_video::VideoCodec::H264;
    bool chroma444 = false;
    friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

namespace decoder_message {
struct SetFormat {
    StreamFormat format;
};
struct AccessUnit {
    std::uint64_t rtp_time = 0;
    SharedBytes data;
};
struct Reset {};
} // namespace decoder_message

using DecoderMessage =
    std::variant<decoder_message::SetFormat, decoder_message::AccessUnit, decoder_message::Reset>;

// A decoder's statement that its stream needs a keyframe.
struct KeyframeReport {
    std::uint32_t tagged = 0; // 1: a per-display stream
    std::uint32_t display = 0;
    friend bool operator==(const KeyframeReport&, const KeyframeReport&) = default;
};

struct WindowSlot {
    std::mutex lock;
    WindowRef window;

    WindowRef get() {
        std::lock_guard guard(lock);
        return window;
    }
    void set(WindowRef w) {
        std::lock_guard guard(lock);
        window = std::move(w);
    }
};

// Written by every decoder thread, read by the statistics tick.
struct DecodeCounters {
    std::atomic<std::uint32_t> pictures{0};
    std::atomic<std::uint32_t> decode_us{0};
};

// One decoded stream as the session thread sees it: the decoder's channel and the receive
// bookkeeping of the video path.
struct StreamReceiveState {
    kt_core::Sender<DecoderMessage> decoder;
    std::shared_ptr<WindowSlot> slot;
    std::optional<kt_core::JoinHandle> thread;
    std::optional<StreamFormat> format_sent;

    bool has_last = false;
    std::uint32_t last_frame = 0;
    Duration lost_total{};
    std::optional<Instant> loss_since;
    std::uint32_t episodes = 0;
    std::uint32_t recoveries = 0;
    bool received = false;

    // Closes an open loss episode into lost_total.
    void close_episode(Instant now);
};

// Starts a decoder thread; a thread that cannot start is a fault of the caller.
using DecoderSpawner =
    std::function<StreamReceiveState(WindowRef window, std::optional<std::uint32_t> display)>;

DecoderSpawner real_decoder_spawner(std::shared_ptr<DecodeCounters> counters,
                                    kt_core::Sender<KeyframeReport> reports);

// Empties the window slot and lets the thread end; the caller joins the handle.
std::optional<kt_core::JoinHandle> shutdown_decoder(StreamReceiveState& state);

struct BacklogOutcome {
    bool dropped = false;
    bool keyframe_kept = false;
};

// From five queued access units on, everything in front of the newest keyframe goes (all of
// them when none is a keyframe or no format is known for it, from `format` or a SetFormat
// queued ahead of it); other messages keep their places. A decoder `in_step` with its stream
// (open, not waiting for a keyframe) keeps a backlog without a keyframe of fewer than
// kCatchUpUnits: it catches up by decoding without presenting, where dropping would break its
// references and leave the window black until the host's next keyframe.
inline constexpr std::size_t kCatchUpUnits = 60;
BacklogOutcome drop_backlog(std::deque<DecoderMessage>& queue,
                            const std::optional<StreamFormat>& format, bool in_step);

// What one decode thread owns and the steps its loop takes, so that a test drives them without
// the thread. Used by one thread only; decoding allocates.
class DecoderLoop {
public:
    DecoderLoop(std::optional<std::uint32_t> display, kt_core::Sender<KeyframeReport> reports,
                std::shared_ptr<DecodeCounters> counters, std::shared_ptr<WindowSlot> slot,
                Instant now);
    ~DecoderLoop();
    DecoderLoop(DecoderLoop&&) noexcept;
    DecoderLoop& operator=(DecoderLoop&&) noexcept;

    void enqueue(DecoderMessage message);
    bool idle() const;
    // The backlog check, then the message at the front of the queue.
    void step(Instant now);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kt_session::guest
