#pragma once
// The guest session's state record and the helpers that fill its composite parts: the table of
// outgoing file transfers with its folder batches, the window and display rows, the picture of
// the statistics, the DAW and audio-limit words and the zoom rectangle.

#include "kt_desktop/session_state/modes.hpp"
#include "kt_desktop/session_state/notice.hpp"
#include "kt_desktop/session_state/stats.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kt_desktop::settings {
struct Settings;
}

namespace kt_desktop::session {

inline constexpr std::size_t kMaxSkippedNames = 50;
inline constexpr std::size_t kMaxBatchFailures = 20;
inline constexpr std::size_t kMaxBatchCurrent = 4;
inline constexpr std::size_t kMaxLooseTransfers = 12;
inline constexpr std::size_t kMaxBatches = 6;

struct DisplayRow {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    // Present only for a detailed layout; left out of the JSON when absent.
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::optional<bool> has_daw;
};

struct TransferRow {
    std::uint64_t id = 0;
    std::string name;
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    std::string status; // "queued", "sending", "paused", "done", "failed", "cancelled"
    std::optional<std::string> reason;
    bool existing = false;
};

struct BatchRow {
    std::string name;
    std::uint32_t files = 0;
    std::uint32_t done = 0;
    std::uint32_t existing = 0;
    std::uint32_t failed = 0;
    std::uint32_t cancelled = 0;
    std::uint32_t paused = 0;
    std::uint32_t active = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_done = 0;
    std::vector<std::string> current;
    std::vector<std::string> failures;
    std::vector<std::uint64_t> ids;
};

struct WindowRow {
    std::uint64_t id = 0;
    std::string title;
    std::string process;
    std::string kind; // "plugin" or "daw"
    // x, y, width, height in 1/65535 of the display.
    std::array<std::uint16_t, 4> rect{};
};

struct TrackView {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t color = 0;
    float volume = 0;
    float pan = 0;
    bool mute = false;
    bool solo = false;
    bool armed = false;
};

struct DawLiveView {
    bool control = false;
    bool insert_file = false;
    bool playing = false;
    bool recording = false;
    double tempo = 0;
    double beats = 0;
    std::pair<std::uint8_t, std::uint8_t> sig{4, 4};
    bool loop_enabled = false;
    std::optional<std::uint32_t> selected;
    std::vector<TrackView> tracks;
};

struct GuestSessionState {
    std::string code;
    GuestStatus status = GuestStatus::connecting;
    bool reconnecting = false;
    std::optional<std::string> host_name;
    std::optional<std::uint32_t> me;
    bool controlling = false;
    std::optional<std::uint32_t> holder;
    std::optional<std::string> holder_name;
    bool host_override = false;
    bool can_request_control = false;
    bool co_control = false;
    // The four options are unset in a record that did not come from `starting`.
    std::optional<AudioQuality> audio_quality;
    std::optional<std::string> audio_received;
    std::optional<std::string> audio_limit;
    std::optional<std::uint32_t> audio_rate;
    std::optional<BufferMode> buffer_mode;
    std::optional<MidiTimingMode> midi_timing;
    bool relayed = false;
    std::optional<SessionStats> stats;
    std::optional<Notice> ended_reason;
    std::optional<Notice> notice;
    bool daw_hidden = false;
    bool fullscreen = false;
    std::vector<DisplayRow> displays;
    std::uint32_t display_index = 0;
    bool multi_display = false;
    std::optional<DisplayMode> display_mode;
    std::vector<std::uint32_t> live_displays;
    std::vector<std::uint32_t> unavailable_displays;
    std::uint32_t guest_monitors = 1;
    std::optional<std::string> daw;
    bool can_send_files = false;
    bool can_send_midi = false;
    std::vector<TransferRow> transfers;
    std::vector<BatchRow> batches;
    std::vector<std::string> skipped;
    std::optional<std::string> midi_input;
    std::vector<WindowRow> windows;
    std::optional<std::uint64_t> zoomed_window;
    float view_zoom = 1.0f;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> drop_target;
    std::optional<DawLiveView> live;

    // The record a guest task starts with for a join code, from the settings of this moment
    // and the number of monitors the system enumerates (at least one is counted).
    static GuestSessionState starting(std::string code, const settings::Settings& settings,
                                      std::uint32_t monitors);
};

// The end of a guest session: status ended, the notice of why, control given up.
void mark_guest_ended(GuestSessionState& state, Notice reason);

// ---- outgoing file transfers ----

namespace transfer_event {
struct Queued {
    std::string name;
    std::string relative_path; // empty for a single file; "Folder/sub/file.wav" inside a folder
    std::uint64_t id = 0;
    std::uint64_t size = 0;
};
struct Progress {
    std::uint64_t id = 0;
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
};
struct Done {
    std::uint64_t id = 0;
    bool existing = false;
};
struct Failed {
    std::string name;
    std::string reason;
    std::uint64_t id = 0;
};
struct Paused {
    std::uint64_t id = 0;
    bool paused = false;
};
struct Cancelled {
    std::uint64_t id = 0;
};
struct Skipped {
    std::vector<std::string> names;
};
} // namespace transfer_event

using TransferEvent =
    std::variant<transfer_event::Queued, transfer_event::Progress, transfer_event::Done,
                 transfer_event::Failed, transfer_event::Paused, transfer_event::Cancelled,
                 transfer_event::Skipped>;

class GuestTransfers {
public:
    // Updates the table, then drops finished loose files beyond twelve and finished batches
    // beyond six, oldest first.
    void apply(const TransferEvent& event);

    // Loose files in start order.
    std::vector<TransferRow> rows() const;
    // One row per folder, in the start order of each folder's first file.
    std::vector<BatchRow> batches() const;
    const std::vector<std::string>& skipped() const { return skipped_; }
    void clear_skipped() { skipped_.clear(); }

private:
    struct Entry {
        std::string name;
        std::optional<std::string> batch;
        std::optional<std::string> reason;
        std::string status;
        std::uint64_t total = 0;
        std::uint64_t sent = 0;
        std::uint64_t order = 0;
        bool existing = false;
    };
    void prune();

    std::vector<std::string> skipped_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t last_order_ = 0;
};

// ---- rows from the guest engine's reports ----

struct HostWindow {
    std::uint64_t id = 0;
    std::string title;
    std::string process;
    bool is_plugin = false;
    std::array<std::uint16_t, 4> rect{};
};
std::vector<WindowRow> window_rows(const std::vector<HostWindow>& windows);

struct PlainDisplay {
    std::string name;
    std::uint32_t index = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
};
struct PlacedDisplay {
    std::string name;
    std::uint32_t index = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::optional<bool> has_daw;
};
std::vector<DisplayRow> display_rows_plain(const std::vector<PlainDisplay>& displays);
std::vector<DisplayRow> display_rows_placed(const std::vector<PlacedDisplay>& displays);

struct PresenterReport {
    std::uint32_t video_w = 0;
    std::uint32_t video_h = 0;
    std::uint32_t shown_w = 0;
    std::uint32_t shown_h = 0;
    std::uint8_t scaler = 0;     // 0 none, 1 "1:1", 2 "area", 3 "bilinear", 4 "fsr"
    std::uint8_t sharpening = 0; // 0 "off", 1 "light", 2 "strong", 255 unknown
};
std::optional<PictureInfo> picture_from_report(const PresenterReport& report);

// 0 "host", 1 "link", anything else none.
std::optional<std::string> audio_limit_word(std::uint8_t code);

enum class DawKind : std::uint8_t { bitwig, ableton_live, fl_studio, other };
std::optional<std::string> daw_label(std::optional<DawKind> daw);

// The area to zoom into around a host window (1/65535 units): the window with a margin of 600
// on each side, at least 8191 and at most 65535 wide and high, kept inside the display.
std::optional<std::array<std::uint16_t, 4>>
zoom_rect_for_window(const std::optional<std::array<std::uint16_t, 4>>& window_rect);

} // namespace kt_desktop::session
