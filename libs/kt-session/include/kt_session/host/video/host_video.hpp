#pragma once
// The host worker's side of display streaming: which displays are captured, one encode thread
// per captured display, who watches what, and what the threads report back. Owned and called by
// the host worker thread only (every method takes the worker's current instant); the encode
// threads share with it only their stop flags, viewer tables and command channels.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_proto/control.hpp"
#include "kt_session/host/video/encode_thread.hpp"
#include "kt_session/host/video/fan_out.hpp"
#include "kt_video/display.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kt_session::host {

enum class VideoQuality : uint8_t { Auto = 0, Studio = 1, Eco = 2 };

struct HostVideoConfig {
    uint32_t frame_rate = 60;
    VideoQuality quality = VideoQuality::Auto;
    std::optional<uint64_t> fixed_bitrate;
    std::optional<std::string> preferred_encoder;
    bool disable_444 = false;
    bool allow_downscale = true;
};

struct EncodingState;

inline constexpr size_t kMaxRequestedDisplays = 4;
inline constexpr Duration kSyncEvery = std::chrono::milliseconds(250);
inline constexpr Duration kUnwatchedStop = std::chrono::seconds(5);
inline constexpr Duration kUnavailableRetry = std::chrono::seconds(15);
inline constexpr Duration kSecondTierBlock = std::chrono::seconds(60);

// What a guest's display-status message says: the displays it watches that are captured, and
// those it asked for that cannot be streamed.
struct DisplayStatus {
    std::vector<uint32_t> live;
    std::vector<uint32_t> unavailable;
    friend bool operator==(const DisplayStatus&, const DisplayStatus&) = default;
};

// The video part of a guest's record.
struct VideoGuest {
    std::shared_ptr<VideoSink> sink;
    std::shared_ptr<std::atomic<uint8_t>> media_ready;
    bool follow = true; // watches exactly the host's selected display
    std::vector<uint32_t> requested;
    uint32_t chosen = 0;
    bool own_request = false;
    bool wants_side_data = false;
    bool wants_input_marks = false;
    // Computed at each synchronisation.
    std::vector<uint32_t> watched;
    uint32_t primary = 0;
    // Nothing is announced to the guest before this instant (set when its hello is accepted).
    std::optional<Instant> announce_after;
    // What was last announced, so that only changes are sent again.
    std::map<uint32_t, kt_proto::control_message::StreamInfo> announced_geometry;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> announced_size;
    std::optional<DisplayStatus> announced_status;
    // The DAW's windows as last sent, placed over the guest's displays (none at first).
    std::vector<kt_proto::WindowEntry> windows_sent;
};

struct SlotGeometry {
    bool known = false;
    kt_video::VideoCodec codec = kt_video::VideoCodec::H264;
    bool yuv444 = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frame_rate = 0;
    // The display's crop the capture was opened with, in 1/65535 units of the display.
    std::optional<kt_proto::Rect16> crop;
    friend bool operator==(const SlotGeometry&, const SlotGeometry&) = default;
};

struct CaptureSlot {
    uint32_t display = 0;
    kt_core::Sender<EncoderCommand> commands;
    kt_core::JoinHandle thread;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<ViewerTable> viewers;
    kt_video::EncoderSettings settings;
    uint64_t bitrate = 0;
    std::optional<uint64_t> second_tier;
    std::set<uint32_t> second_tier_members;
    std::optional<Instant> second_tier_blocked_until;
    SlotGeometry geometry;
    uint64_t pipeline_value = 0;
    std::optional<Instant> unwatched_since;
    // Guests whose link was ready at the last synchronisation: they already hold a picture to
    // predict from.
    std::set<uint32_t> ready_viewers;
};

// What the worker must carry out for the video side: it owns the guests' control lanes and the
// session's end.
namespace video_output {
// ControlMessage 36 at level 1 on the guest's control lane.
struct GuestNotice {
    uint32_t guest = 0;
    std::string text;
};
// A control message for one guest, whatever its media-ready flag.
struct GuestControl {
    uint32_t guest = 0;
    kt_proto::ControlMessage message;
};
// A control message for every guest whose link is ready.
struct Broadcast {
    kt_proto::ControlMessage message;
};
// A thread could not be started: the session ends as after a failed start-up.
struct ThreadStartFailed {
    std::string error;
};
// The bitrate the guest's connection may use now.
struct GuestBitrate {
    uint32_t guest = 0;
    uint64_t bitrate = 0;
};
// For the shell: the guest moved to a tier (0 main, 1 second) of the display.
struct TierChanged {
    uint8_t tier = 0;
    uint32_t guest = 0;
    uint32_t display = 0;
};
} // namespace video_output
using VideoOutput = std::variant<video_output::GuestNotice, video_output::GuestControl,
                                 video_output::Broadcast, video_output::ThreadStartFailed,
                                 video_output::GuestBitrate, video_output::TierChanged>;

// Starts one encode thread; tests replace it to hold the thread's start data themselves.
using EncodeThreadStarter =
    std::function<std::expected<kt_core::JoinHandle, kt_core::SpawnError>(EncodeStart)>;
EncodeThreadStarter spawn_encode_thread();

// Starts the unnamed thread that joins a stopped capture; tests make it fail.
using ReaperStarter = std::function<std::expected<kt_core::JoinHandle, kt_core::SpawnError>(
    std::move_only_function<void()>)>;
ReaperStarter spawn_reaper_thread();

struct HostVideoDeps {
    HostVideoConfig config;
    Instant epoch{};
    VideoEventSink events;
    std::shared_ptr<InputMarkStore> marks = std::make_shared<InputMarkStore>();
    PipelineOpener open = desktop_pipeline_opener();
    EncodeThreadStarter start_thread = spawn_encode_thread();
    ReaperStarter start_reaper = spawn_reaper_thread();
};

class HostVideo {
public:
    explicit HostVideo(HostVideoDeps deps);
    HostVideo(const HostVideo&) = delete;
    HostVideo& operator=(const HostVideo&) = delete;
    // Stops every capture and waits for them, within the capture join limit.
    ~HostVideo();

    // The select input of the worker loop.
    const kt_core::Receiver<EncoderFeedback>& feedback() const { return feedback_rx_; }
    std::vector<VideoOutput> take_output() { return std::exchange(output_, {}); }

    // The host's displays (at start-up and from the slow thread): announced to every guest and
    // reported to the shell when they changed.
    void set_host_displays(std::vector<kt_video::DisplayInfo> displays);
    // The displays that show a DAW window: the list is announced again with their marks, and the
    // captures re-checked.
    void set_daw_displays(std::set<uint32_t> displays, Instant now);
    // The DAW's windows, each placed in 1/65535 units of the virtual desktop.
    void set_daw_windows(std::vector<kt_proto::WindowEntry> windows, Instant now);
    // Each ready guest gets the DAW's windows placed over the display it sees each one on, once
    // per change and not before its announce instant.
    void send_guest_window_lists(Instant now);
    // The host display list as guests are told it.
    std::vector<kt_proto::DisplayLayoutEntry> display_entries() const;
    void select_display(uint32_t display, Instant now);
    // A guest admitted, greeted or back on a new connection; replaces its video record.
    void add_viewer(uint32_t guest, VideoGuest record, Instant now);
    void remove_viewer(uint32_t guest, Instant now);
    void set_requested_displays(uint32_t guest, std::span<const uint32_t> displays, uint32_t chosen,
                                Instant now);
    void set_follow(uint32_t guest, bool follow, Instant now);
    void set_video_options(uint32_t guest, bool side_data, bool input_marks, Instant now);
    // The worker's crop of a display changed (none: removed): its capture is reconfigured to the
    // narrowed rectangle, its viewers learn the new geometry and their DAW window lists follow.
    void set_crop(uint32_t display, std::optional<kt_proto::Rect16> crop, Instant now);
    void set_announce_after(uint32_t guest, Instant at);

    // What the encoding decisions follow: each guest's link estimate, its other traffic and
    // round trip, what it can decode and the area it shows each display in.
    void set_bitrate_target(uint32_t guest, uint64_t bitrate, Instant now);
    void set_link_stats(uint32_t guest, uint64_t other_traffic, float rtt_ms);
    void set_hevc444(uint32_t guest, bool can);
    void set_avc444(uint32_t guest, bool can);
    void set_view_area(uint32_t guest, uint32_t display, uint32_t width, uint32_t height);
    void set_quality(VideoQuality quality, Instant now);
    // A guest asks for keyframes of these displays; repeated asks within its recovery window
    // are absorbed.
    void on_keyframe_request(uint32_t guest, const std::vector<uint32_t>& displays,
                             const std::string& reason, Instant now);
    void on_frames_lost(uint32_t guest, uint32_t display, uint32_t frame, Instant now);
    const EncodingState& encoding() const { return *encoding_; }

    void request_keyframe(uint32_t display);
    void set_bitrate(uint32_t display, uint64_t bitrate);
    // Opens (on) or closes the display's second tier; the encode thread answers a refusal.
    void set_second_tier(uint32_t display, bool on, uint64_t bitrate);
    // The tier a viewer moves to at that tier's next keyframe.
    void set_desired_tier(uint32_t display, uint32_t guest, Tier tier);

    // Every 4 ms from the worker: synchronises when more than 250 ms passed since the last time.
    void tick(Instant now);
    // Recomputes who watches what, starts, feeds and stops encode threads.
    void synchronise(Instant now);
    void handle_feedback(EncoderFeedback feedback, Instant now);
    void report_display_unavailable(uint32_t display, const std::string& reason, Instant now);
    // Each ready guest learns the geometry of the displays it watches and their status, once
    // per change.
    void send_display_geometry(Instant now);
    // Teardown: every capture stopped through the reaper, then the reapers awaited.
    void stop();

    kt_video::EncoderSettings build_encoder_settings(uint32_t display, bool chroma_wish,
                                                     bool keep_bitrate,
                                                     uint64_t current_bitrate) const;
    // (target, raw) in bits per second.
    std::pair<uint64_t, uint64_t> target_bitrate(uint32_t display) const;
    // The display's size narrowed to its crop; 1920 × 1080 without displays.
    std::pair<uint32_t, uint32_t> capture_size(uint32_t display) const;

    DisplayStatus display_status(uint32_t guest) const;

    const std::map<uint32_t, CaptureSlot>& slots() const { return slots_; }
    const VideoGuest* guest(uint32_t id) const;
    const std::map<uint32_t, Instant>& unavailable() const { return unavailable_; }
    std::optional<kt_video::VideoCodec> session_codec() const { return session_codec_; }
    uint32_t selected_display() const { return selected_; }

private:
    using WatchMap = std::map<uint32_t, std::map<uint32_t, Viewer>>;

    bool display_exists(uint32_t display) const;
    // The crop that applies to a display: none without one, and none without a display list.
    std::optional<kt_proto::Rect16> crop_of(uint32_t display) const;
    // The part of the display to capture, relative to its origin; none for the whole display.
    std::optional<kt_video::CaptureBox> capture_box(uint32_t display) const;
    void compute_watched();
    WatchMap build_watch_map() const;
    void refresh_slot(CaptureSlot& slot, std::map<uint32_t, Viewer> viewers);
    bool start_slot(uint32_t display, std::map<uint32_t, Viewer> viewers);
    void spawn_capture_reaper(CaptureSlot slot);
    void send(uint32_t display, EncoderCommand command);
    void report_displays();
    // Brings the decisions' view of guests and displays up to date and runs them.
    void sync_encoding_guests();
    void decide_encoding(Instant now);
    void apply_encoding_actions();

    HostVideoDeps deps_;
    kt_core::Sender<EncoderFeedback> feedback_tx_;
    kt_core::Receiver<EncoderFeedback> feedback_rx_;
    std::vector<kt_video::DisplayInfo> displays_;
    std::set<uint32_t> daw_displays_;
    std::vector<kt_proto::WindowEntry> daw_windows_;
    std::map<uint32_t, kt_proto::Rect16> crops_;
    uint32_t selected_ = 0;
    std::map<uint32_t, VideoGuest> guests_;
    std::map<uint32_t, CaptureSlot> slots_;
    std::map<uint32_t, Instant> unavailable_;
    std::optional<kt_video::VideoCodec> session_codec_;
    std::optional<Instant> last_tick_sync_;
    std::vector<kt_core::JoinHandle> reapers_;
    std::optional<std::vector<kt_proto::DisplayLayoutEntry>> announced_displays_;
    std::optional<std::vector<DisplayReportRow>> reported_displays_;
    std::vector<VideoOutput> output_;
    std::unique_ptr<EncodingState> encoding_;
};

} // namespace kt_session::host
