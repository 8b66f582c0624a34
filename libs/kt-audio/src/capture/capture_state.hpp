#pragma once
// Everything the capture thread owns, and the steps of one cycle as functions over it. Tests
// build a state and drive the steps with a hand-moved clock; the thread (capture_loop.cpp) only
// waits and calls them.

#include "kt_audio/capture_encoder.hpp"
#include "kt_audio/host_capture.hpp"
#include "kt_link_shm/link_reader.hpp"
#include "loopback_fallback.hpp"
#include "source_rate_limit.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kt_audio {

struct LinkSource {
    std::string section;
    std::optional<kt_link_shm::LinkReader> reader;
    Instant last_attempt;
};

struct CaptureStats {
    Instant period_start;
    float peak = 0;
    std::uint64_t delivered = 0;
    std::uint64_t filled = 0;
};

struct CaptureState {
    CaptureState(CaptureEncoder encoder, const CaptureConfig& config, CaptureSink sink,
                 std::shared_ptr<CaptureStatus> status, WakeSender wake, Instant now);

    CaptureEncoder encoder;
    SourceRateLimit rate_limit;
    bool loopback_allowed;
    bool short_frames = false;
    LinkSource link;
    DawLocator daw_locator;
    std::shared_ptr<LoopbackPlatform> loopback;
    LoopbackFallback fallback;
    std::vector<float> buffer;
    CaptureSource source = CaptureSource::None;
    float publication_peak = 0;
    CaptureStats stats;
    std::optional<Instant> vido_absent_since;
    std::optional<Instant> silence_since;
    Instant last_real_audio;
    Instant last_delivery;
    // A gap filled in with silence, until the source's audio is back at real time: since
    // when, when audio came again, how much silence (at the encoder's source rate), and how
    // much audio came since, kept and dropped (at the input rate).
    Instant gap_from;
    std::optional<Instant> gap_back;
    std::uint64_t gap_filled = 0;
    std::uint64_t gap_kept = 0;
    std::uint64_t gap_dropped = 0;
    Instant last_publication;
    CaptureSink sink;
    std::shared_ptr<CaptureStatus> status;
    WakeSender wake;
};

// Returns false when the message ends the thread.
bool apply_control(CaptureState& state, CaptureControl control);
// The rest of a cycle, after the wait.
void run_cycle(CaptureState& state, Instant now);

// The cycle's parts, in order.
void open_link(CaptureState& state, Instant now);
bool link_live(const CaptureState& state, Instant now);
void manage_source(CaptureState& state, Instant now, bool live);
void take_audio(CaptureState& state, bool live);
void encode_audio(CaptureState& state, Instant now);
void log_statistics(CaptureState& state, Instant now);
void publish_status(CaptureState& state, Instant now);

// The link ring's clock (CLOCK_MONOTONIC in ns) at an instant of the engines' clock.
std::uint64_t link_clock_ns(Instant t);

} // namespace kt_audio
