#pragma once
// The host session's state record: everything the interface shows of a hosted session. The host
// task owns one and hands copies (plain C++ copies: every list and text is copied) to the
// session sink after each change. Each member is the host view's key of the same words, written
// by the view writer in publish/.

#include "kt_desktop/session_state/modes.hpp"
#include "kt_desktop/session_state/notice.hpp"
#include "kt_desktop/session_state/stats.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::settings {
struct Settings;
}

namespace kt_desktop::session {

inline constexpr std::size_t kMaxHostNotices = 5;
inline constexpr std::size_t kMaxReceivedFiles = 30;

struct GuestPermissions {
    bool control = false;
    bool files = false;
    bool midi = false;
    bool download = false;
};

struct GuestAudio {
    std::string wanted; // "studio" or "standard"
    std::string sent;
    std::optional<std::string> limit; // "link" or "host"
};

struct GuestRow {
    std::uint32_t pid = 0;
    std::string name;
    bool connected = false;
    bool reconnecting = false;
    bool relayed = false;
    std::optional<SessionStats> stats;
    std::optional<std::uint64_t> midi_at; // Unix milliseconds
    GuestPermissions permissions;
    std::optional<GuestAudio> audio;
    bool video_reduced = false;
};

struct JoinRequestRow {
    std::string name;
    std::uint64_t guest = 0; // the signalling server's id of the request
};

struct ControlRequestRow {
    std::string name;
    std::uint32_t pid = 0;
};

struct ReceivedFileRow {
    std::string name;
    std::string guest;
    std::optional<std::string> path;
    std::string status; // "stored", "failed", "dropped"
    std::optional<std::string> reason;
    std::optional<std::uint64_t> size;
    std::uint64_t at = 0; // Unix milliseconds
};

struct HostDisplayRow {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    bool has_daw = false;
    std::uint32_t viewers = 0;
    bool streaming = false;
    bool is_default = false;
};

struct HostSessionState {
    std::optional<std::string> code;
    HostStatus status = HostStatus::starting;
    std::optional<std::string> error;
    std::vector<GuestRow> guests;
    std::vector<JoinRequestRow> join_requests;
    std::vector<ControlRequestRow> control_requests;
    std::optional<std::uint32_t> holder;
    bool host_override = false;
    std::string quality;
    std::optional<VideoInfo> video;
    std::optional<AudioInfo> audio;
    bool auto_grant = false;
    bool ask_control = false;
    bool guest_cursors = false;
    bool daw_only = false;
    bool daw_visible = true;
    std::vector<Notice> notices; // oldest first, at most kMaxHostNotices
    std::string inbox;
    std::vector<ReceivedFileRow> files; // oldest first, at most kMaxReceivedFiles
    std::optional<MidiInfo> midi;
    std::optional<std::string> adapter;
    std::vector<HostDisplayRow> displays;
    std::uint32_t default_display = 0;

    // The record a host task starts with: status starting, the options and the default
    // display from the settings of this moment, the default inbox folder.
    static HostSessionState starting(const settings::Settings& settings);

    // Appends a notice, dropping the oldest beyond five.
    void push_notice(Notice notice);
    void push_notice(std::string text) { push_notice(Notice::plain(std::move(text))); }
    // Appends a received-file row, dropping the oldest beyond thirty.
    void push_file(ReceivedFileRow row);
    // The newest row of that file name becomes "dropped" (it went into the DAW); false when
    // there is none.
    bool mark_file_dropped(std::string_view name);
    // The engine's display list replaces ours; the default display follows the first display
    // marked default (unchanged when none is).
    void replace_displays(std::vector<HostDisplayRow> displays);
    void remove_control_requests(std::uint32_t pid);
    void remove_guest_entries(std::uint32_t pid);
    // What the host engine expects: 0 free control, 1 ask, 2 ask and grant automatically.
    std::uint8_t control_policy() const;
};

} // namespace kt_desktop::session
