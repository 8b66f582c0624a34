#pragma once
// The host's audio capture thread "kt-host-audio": takes the DAW's master bus from the plug-in's
// link ring, or, while no plug-in writes and the host allows it, from a capture of one of the
// DAW's processes, and hands everything the guests receive to the sink. The owner talks to it
// through two-byte control messages and reads a small status record; dropping the handle stops
// and joins the thread.

#include "kt_audio/capture_output.hpp"
#include "kt_audio/loopback.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kt_audio {

enum class CaptureSource : std::uint8_t { None = 0, Vido = 1, Loopback = 2 };
std::string_view capture_source_name(CaptureSource source);

namespace capture_tag {
inline constexpr std::uint8_t kSetPcm24 = 0;
inline constexpr std::uint8_t kSetLossless = 1;
inline constexpr std::uint8_t kSetDatagramS = 2;
inline constexpr std::uint8_t kSetDatagramT = 3;
inline constexpr std::uint8_t kSetLoopbackAllowed = 4;
inline constexpr std::uint8_t kSetShortFrames = 5;
inline constexpr std::uint8_t kSetPacketLoss = 6;
inline constexpr std::uint8_t kStopCapture = 7; // any higher tag stops too
} // namespace capture_tag

struct CaptureControl {
    std::uint8_t tag = 0;
    std::uint8_t value = 0;
};

struct CaptureStatusFields {
    std::optional<std::uint32_t> loopback_pid;
    double tempo = 0;
    std::int64_t position = 0;
    std::uint64_t frames = 0; // captured frames encoded (not filled-in silence)
    std::uint32_t rate = 0;   // the block encoder's source rate
    float peak = 0;           // since the previous publication
    std::uint32_t link_overruns = 0;
    float frame_ms = 0;
    bool playing = false;
    bool daw_unheard = false;
    bool loopback_silent = false;
    CaptureSource source = CaptureSource::None;
};

// Written by the capture thread only; the lock is held for a few stores or loads.
struct CaptureStatus {
    mutable std::mutex mutex;
    CaptureStatusFields fields;
    CaptureStatusFields snapshot() const {
        std::lock_guard lock(mutex);
        return fields;
    }
};

struct CaptureConfig {
    bool pcm24_initially = false;
    bool loopback_allowed = false;
    // The link section's name; tests give one of their own.
    std::string link_section = "KestruneLink.v1";
    DawLocator daw_locator;
    // Absent: no process capture on this machine, the fallback never starts.
    std::shared_ptr<LoopbackPlatform> loopback;
};

class AudioCapture {
public:
    // Starts the thread; an error text when the thread or its Opus encoder cannot be made.
    static std::expected<AudioCapture, std::string> start(CaptureConfig config, CaptureSink sink);

    AudioCapture(AudioCapture&&) noexcept;
    AudioCapture& operator=(AudioCapture&&) noexcept;
    ~AudioCapture();

    // Fire and forget; a stopped thread ignores it.
    void send(CaptureControl control) const;
    CaptureStatusFields status() const { return status_->snapshot(); }

private:
    struct Thread;
    AudioCapture(kt_core::Sender<CaptureControl> control, std::shared_ptr<CaptureStatus> status,
                 std::unique_ptr<Thread> thread);

    kt_core::Sender<CaptureControl> control_;
    std::shared_ptr<CaptureStatus> status_;
    std::unique_ptr<Thread> thread_;
};

} // namespace kt_audio
