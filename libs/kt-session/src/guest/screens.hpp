#pragma once
// The host's displays as the guest knows them and what it opened to show them: the display
// list, the selection, single-window or per-display mode, the per-display windows and decoders,
// and the loss-request records of the video path. Lives on the session thread.

#include "decoder.hpp"
#include "kt_proto/control.hpp"
#include "kt_session/guest/stream_window.hpp"
#include "outbox.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kt_session::guest {

inline constexpr std::size_t kMaxShownDisplays = 4;

// The single stream, or one host display.
using StreamKey = std::optional<std::uint32_t>;

struct LossRecord {
    Instant requested_at;
    std::uint32_t requests = 0;
};

struct LossRequests {
    Duration loss_wait = std::chrono::milliseconds(100);
    std::map<StreamKey, LossRecord> records;
    std::uint32_t sent = 0;
    std::uint32_t suppressed = 0;
};

struct RetiredTotals {
    Duration lost_total{};
    std::uint32_t episodes = 0;
    std::uint32_t recoveries = 0;
};

struct Screens {
    DecoderSpawner spawn_decoder;
    StreamWindowFactory open_window;
    MonitorLister list_monitors;
    kt_core::Sender<std::pair<std::uint32_t, WindowEvent>> window_events;

    std::optional<StreamReceiveState> single_stream;
    std::vector<kt_core::JoinHandle> retired;
    std::vector<kt_proto::DisplayLayoutEntry> displays;
    std::vector<std::uint32_t> live;
    std::vector<std::uint32_t> unavailable;
    StreamWindowConfig window_config;
    std::string host_name;
    std::optional<std::vector<ShortcutBinding>> shortcuts;
    std::optional<CursorImage> cursor_image;
    bool control_mirror = false;
    bool pointers_mirror = false;
    std::optional<bool> view_option;
    std::optional<std::uint8_t> sharpening;
    std::optional<std::uint32_t> single_display_hint;
    LossRequests loss;
    RetiredTotals retired_totals;
    std::map<std::uint32_t, WindowRef> windows;
    std::map<std::uint32_t, StreamReceiveState> decoders;
    std::map<std::uint32_t, kt_proto::cm::StreamInfo> descriptions;
    std::map<std::uint32_t, std::uint32_t> frame_numbers;
    // Last frame number of the single stream while the host lists one display.
    std::optional<std::uint32_t> single_frame_known;
    WindowRef single_window;
    std::uint32_t selected_display = 0;
    std::uint32_t main_display = 0;
    bool per_display_windows = false;
    bool fullscreen_placement = false;
    bool windows_allowed = true;

    bool multi() const { return displays.size() >= 2; }
    bool listed(std::uint32_t display) const;

    std::vector<std::uint32_t> wanted_displays() const;
    WindowRef window_for(std::uint32_t display) const;
    std::vector<std::pair<std::uint32_t, WindowRef>> window_list() const;
    void open_stream_windows();
    void close_stream_windows();
    std::optional<kt_proto::ControlMessage>
    set_display_list(std::vector<kt_proto::DisplayLayoutEntry> list, Instant now);
    std::optional<kt_proto::ControlMessage> set_live_displays(std::vector<std::uint32_t> live_list,
                                                              std::vector<std::uint32_t> gone);
    void set_stream_description(const kt_proto::cm::StreamInfo& description);
    void set_cursor(const CursorState& state);
    StreamReceiveState& decoder_for(std::uint32_t display);
    void sync_decoders(Instant now);
    kt_proto::ControlMessage wanted_message() const;
    // "{host} — Écran {n}": n the display's place in the host's list, else its index + 1.
    std::string window_title(std::uint32_t display) const;
    // Closes every window and stops every decoder, then waits for the threads (session end).
    void shutdown(Instant now);
};

StreamFormat format_of(const kt_proto::cm::StreamInfo& description);

// Sends the format to a decoder unless it already has it.
void send_format(StreamReceiveState& stream, const StreamFormat& format);

} // namespace kt_session::guest
