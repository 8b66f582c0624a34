#pragma once
// Everything the "kt-guest-session" thread owns, built on the thread and never shared, and the
// steps over it: one function per kind of input, each taking the current instant and leaving
// what must leave the thread in the Outbox. Tests build a state and call the steps directly.

#include "audio.hpp"
#include "click_latency.hpp"
#include "files.hpp"
#include "input.hpp"
#include "kt_proto/control.hpp"
#include "kt_session/guest/session.hpp"
#include "kt_transport/transport.hpp"
#include "midi.hpp"
#include "outbox.hpp"
#include "screens.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kt_session::guest {

inline constexpr std::size_t kMaxCursorShapes = 64;
// Larger cursors than any system draws; the cap keeps a hostile host from filling memory.
inline constexpr std::uint16_t kMaxCursorSide = 256;

// Host cursor images by shape id, the oldest dropped beyond 64 except the one the host wants.
struct CursorCache {
    std::map<std::uint64_t, CursorImage> shapes;
    std::deque<std::uint64_t> order;
    std::optional<std::uint64_t> wanted;
    std::optional<std::uint64_t> applied;

    void insert(CursorImage image);
};

// A host cursor image that a window may draw: the byte count matches the size, both sides are
// within the cap and the hot spot lies inside. None otherwise.
std::optional<CursorImage> checked_cursor(const kt_proto::cm::CursorShape& shape);

struct LinkState {
    bool connected = false;
    std::optional<Instant> lost_at;
    bool hello_pending = true;
    bool relayed = false;
    std::uint64_t video_bytes = 0;
    std::uint64_t audio_bytes = 0;
    kt_transport::event::Stats latest;
};

// What the host's control messages told this guest.
struct HostControl {
    std::uint32_t my_guest_id = 0;
    bool welcomed = false;
    bool can_control = false;
    bool can_send_midi = false;
    bool holding_control = false;
    bool host_override = false;
    bool free_input = false;
    bool input_enabled = false;
    bool show_pointers = false;
    std::optional<std::uint32_t> holder;
    std::map<std::uint32_t, std::string> guest_names;
    std::vector<kt_proto::RtPointer> pointer_list;
    std::optional<kt_proto::cm::MidiTimingReport> host_timing;

    void recompute_input() {
        input_enabled = can_control && !host_override && (free_input || holding_control);
    }
};

struct StatsClock {
    Instant last;
    Instant last_audio_log;
    std::uint64_t audio_log_bytes = 0;
    std::uint32_t decoded_at_last = 0;
    std::uint64_t decoded_total = 0;
};

struct ProbeResult {
    bool hevc444 = false;
    std::uint32_t avc444 = 0;
};

struct GuestState {
    GuestConfig config;
    Outbox out;
    LinkState link;
    HostControl host;
    Screens screens;
    GuestAudio audio;
    CursorCache cursors;
    std::shared_ptr<DecodeCounters> counters = std::make_shared<DecodeCounters>();
    StatsClock stats;
    std::optional<ProbeResult> probe_result;
    bool studio_audio = true;
    bool stable_midi_timing = true;
    bool debug_video = false;
    std::optional<std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>> sizes_sent;
    // Single window geometry from its events.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> single_size;
    float single_scale = 0;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> display_sizes;
    std::optional<Instant> last_size_report;
    std::string title;
    std::optional<std::string> end_reason;
    // The real-time lane of the current connection, from its "rt" channel's opening.
    std::optional<kt_proto::RtLane> rt_lane;
    GuestInputBatcher batcher;
    ClickLatency click_latency;
    GuestMidi midi;
    GuestFiles files;
    // Numbers the "input" lane's messages; never reset.
    std::uint32_t lane_input_counter = 0;
    bool first_picture_logged = false;
};

// Debug lines stamped with the monotonic clock at each step of a click and of the first picture,
// so that a run of two programs can say where the time goes.
inline constexpr const char* kLatencyTarget = "kt_session::latency";

// Builds the state a session starts with (the decoders and windows come from `screens`' own
// spawner and factory, which the caller sets).
GuestState make_guest_state(GuestConfig config, Instant now);

// The steps.
void on_transport_event(GuestState& s, kt_transport::TransportEvent event, Instant now);
void on_link_lost(GuestState& s, Instant now);
void on_ctrl_open(GuestState& s);
void on_control_message(GuestState& s, const kt_proto::ControlMessage& message, Instant now);
void on_video_frame(GuestState& s, const SharedBytes& data, std::uint64_t rtp_time, bool contiguous,
                    Instant now);
void on_keyframe_report(GuestState& s, const KeyframeReport& report, Instant now);
void on_probe_result(GuestState& s, const ProbeResult& result);
// Returns the transport to switch to for a Rejoin (the loop owns the connection).
void on_command(GuestState& s, GuestCommand& command, Instant now);
void on_window_event(GuestState& s, std::optional<std::uint32_t> display, WindowEvent event,
                     Instant now);
void on_tick_250ms(GuestState& s, Instant now);
// The present logs of the windows (for click latency), then the files step.
void take_presented(GuestState& s, std::uint64_t now_us, Instant now);
void on_tick_10ms(GuestState& s, Instant now, std::uint64_t now_us, std::uint64_t files_traffic);
void end_session(GuestState& s, std::string reason);

// Asks the host to repair a stream, with the back-off that follows the link's round trip.
void request_loss_repair(GuestState& s, StreamKey key, std::optional<std::uint32_t> last_good,
                         Instant now);

// Pointers of participants, labelled for one window (own pointer left out).
std::string guest_display_name(std::uint32_t id, const std::string& host_name,
                               const std::map<std::uint32_t, std::string>& names);
std::vector<LabelledPointer> labelled_pointers(const std::vector<kt_proto::RtPointer>& entries,
                                               std::uint32_t display,
                                               std::optional<std::uint32_t> own_id,
                                               const std::string& host_name,
                                               const std::map<std::uint32_t, std::string>& names,
                                               std::optional<std::uint32_t> holder);
std::vector<PointerEntry> pointers_on_display(const std::vector<kt_proto::RtPointer>& entries,
                                              std::uint32_t display);
void update_pointer_overlays(GuestState& s);

} // namespace kt_session::guest
