#pragma once
// The host's sound: the sink that sends each captured item to the guests by their one-byte route,
// and the worker's side that decides every guest's route (Standard or Lossless, the fall-back
// when a link cannot carry lossless sound and the retry after a doubling back-off), steers the
// capture thread and reports each guest's sound state.

#include "kt_audio/capture_output.hpp"
#include "kt_audio/host_capture.hpp"
#include "kt_proto/control.hpp"
#include "kt_session/host/services.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>

namespace kt_session::host {

struct HostState;

// Guest id to what the audio sink needs to send it sound. Written by the worker when a guest's
// transport is made or the guest goes; read by the sink once per item.
struct AudioRouteEntry {
    std::shared_ptr<PeerLink> transport;
    std::shared_ptr<std::atomic<std::uint8_t>> media_ready;
    std::shared_ptr<std::atomic<std::uint8_t>> audio_mode;
};
struct AudioRouteTable {
    std::shared_mutex lock;
    std::map<std::uint32_t, AudioRouteEntry> routes;
};

// The low four bits of a guest's `audio_mode` byte.
enum class RoutePath : std::uint8_t { Opus = 0, PcmMedia = 1, PcmHq = 2, LosslessMedia = 3 };
inline constexpr std::uint8_t kRoutePathMask = 0x0F;
inline constexpr std::uint8_t kLossSeen = 0x10;
inline constexpr std::uint8_t kOpusBackup = 0x20;

// Sends one item of the capture thread to every ready guest that takes it; each encoded form is
// made once and shared. Never waits on a guest and never logs: it runs every few milliseconds
// on "kt-host-audio".
void send_captured_audio(AudioRouteTable& table, kt_audio::CaptureOutput item, Instant now);

// What one guest asked for and can decode.
struct GuestSoundWish {
    std::uint8_t asked_quality = 2; // 0 Standard, 1 Lossless, 2 not stated
    bool wish_protocol = false;
    bool decodes_lossless = false;
    bool backup_ok = false;
};

// One guest's route state: loss flags, dropout tracking and the fall-back with its back-off.
struct AudioRoute {
    std::deque<Instant> dropout_times;
    bool has_prev_dropouts = false;
    std::uint32_t prev_dropouts = 0;
    Duration retry_backoff = std::chrono::seconds(60);
    std::optional<Instant> fallback_since;
    std::optional<Instant> route_since;
    std::shared_ptr<std::atomic<std::uint8_t>> audio_mode =
        std::make_shared<std::atomic<std::uint8_t>>(0);
    std::uint32_t quiet_light = 0;
    std::uint32_t quiet_heavy = 0;
    std::uint32_t heavy_streak = 0;
    std::uint32_t clean_streak = 0;
    bool loss_light = false;
    bool loss_heavy = false;
    bool fallback = false;

    // One statistics report; true when the route's flags or its fall-back state changed, and the
    // caller then runs update_guest_sound. A NaN loss counts as no loss.
    bool update(const GuestSoundWish& wish, float loss, std::uint32_t dropouts, Instant now);
    std::uint8_t mode() const { return audio_mode->load(std::memory_order_relaxed); }
};

// The route byte of a guest with these wishes and loss flags.
std::uint8_t route_byte(const GuestSoundWish& wish, const AudioRoute& route, bool granted);

struct GuestSound {
    GuestSoundWish wish;
    // asked (byte 0), granted (1), reason (2), source rate (4..7); byte 0 = 2: nothing reported.
    std::uint64_t last_reported = 2;
    AudioRoute route;
};

struct CaptureStatusSeen {
    kt_audio::CaptureSource source = kt_audio::CaptureSource::None;
    std::uint32_t rate = 0;
    bool daw_unheard = false;
    bool loopback_silent = false;
    bool operator==(const CaptureStatusSeen&) const = default;
};

// The worker's fields of the host's sound.
struct HostAudio {
    std::unique_ptr<HostAudioCapture> capture;
    std::map<std::uint32_t, GuestSound> guests;
    bool want_pcm = false;
    bool want_lossless = false;
    bool want_s = false;
    bool want_t = false;
    std::map<std::uint32_t, float> loss_by_guest;
    std::optional<std::pair<bool, std::uint8_t>> loss_hint_sent;
    std::optional<CaptureStatusSeen> status_seen;
    std::uint32_t source_rate = 0;
    // Sound reports that came from guests the worker does not know, or carried values outside
    // the wire's range; counted, never acted upon.
    std::uint64_t refused_reports = 0;
};

// Start-up: the capture thread with its sink bound to the route table. False when a factory
// was given and failed: the session cannot run without it.
bool start_host_audio(HostState& s);
// QualityWish, StudioWish, AudioAbilities and a statistics report's loss and dropouts.
void guest_sound_message(HostState& s, std::uint32_t guest,
                         const kt_proto::ControlMessage& message);
void update_guest_sound(HostState& s);
// Each tick: the loss hint and the capture status.
void host_audio_tick(HostState& s);
// The greeting: the guest has heard nothing of its sound state on this connection yet.
void reset_guest_sound_report(HostState& s, std::uint32_t guest);
void stop_host_audio(HostState& s);

} // namespace kt_session::host
