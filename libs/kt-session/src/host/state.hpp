#pragma once
// Everything the "kt-host-session" thread owns, in one record built on that thread, and the
// steps over it (one per source of work) that the loop calls and tests drive without a thread.

#include "audio.hpp"
#include "command.hpp"
#include "daw.hpp"
#include "display_crop.hpp"
#include "input_filter.hpp"
#include "kt_proto/rt.hpp"
#include "kt_session/host/session.hpp"
#include "kt_session/shared/control_arbiter.hpp"
#include "pointers.hpp"
#include "slow.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kt_session::host {

inline constexpr const char* kLogTarget = "kt_session::host";
// Debug lines stamped with the monotonic clock at each step of a guest's click on the host.
inline constexpr const char* kLatencyTarget = "kt_session::latency";

// One such line for each press among `messages` (repeats of a packet log again).
void note_presses(const std::vector<kt_proto::RtMessage>& messages, std::uint32_t guest,
                  std::string_view step);

// One event a peer thread has forwarded and the worker not yet handled. The peer threads share
// one channel to the worker: without a bound, a guest that floods its lanes would queue ahead
// of every other guest's messages. A peer thread waits while its connection has this many in
// flight; the ticket gives the place back when the event is handled or dropped.
inline constexpr std::uint32_t kMaxPeerBacklog = 64;

class BacklogTicket {
public:
    BacklogTicket() = default;
    explicit BacklogTicket(std::shared_ptr<std::atomic<std::uint32_t>> backlog)
        : backlog_(std::move(backlog)) {}
    BacklogTicket(BacklogTicket&&) noexcept = default;
    BacklogTicket& operator=(BacklogTicket&& other) noexcept {
        release();
        backlog_ = std::move(other.backlog_);
        return *this;
    }
    ~BacklogTicket() { release(); }

private:
    void release() {
        if (backlog_) {
            backlog_->fetch_sub(1, std::memory_order_acq_rel);
            backlog_->notify_all();
            backlog_.reset();
        }
    }
    std::shared_ptr<std::atomic<std::uint32_t>> backlog_;
};

// The host cursor as one guest sees it, on lane "cursor": x, y over the guest's display.
struct CursorLaneMessage {
    std::uint32_t seq = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint8_t visible = 0;
    std::uint64_t shape = 0;
    std::uint8_t relative = 0;
    KT_PROTO_RECORD(CursorLaneMessage, seq, x, y, visible, shape, relative);
};

// The worker's view of the host cursor: the current image (sent in greetings and when it
// changes) and the last reading that reported a change.
struct HostCursor {
    struct Snapshot {
        std::uint64_t shape = 0;
        std::int32_t x = 0, y = 0; // pixels
        bool shown = false;
    };
    // The last read, for the relative-mouse detector; none when this tick's read failed.
    struct Reading {
        std::int32_t x = 0, y = 0; // pixels
        bool showing = false;
        bool confined = false;
    };
    std::optional<kt_proto::cm::CursorShape> image; // the last image sent
    // A new image waits here while DAW-only streaming hides the cursor, off the DAW.
    std::optional<kt_proto::cm::CursorShape> pending_image;
    std::optional<Snapshot> snapshot;
    std::optional<Reading> reading;
    std::uint32_t seq = 0;
    bool refused_logged = false;
};

// One transport event of one guest connection, forwarded by the guest's peer thread.
struct PeerEvent {
    std::uint32_t guest = 0;
    std::uint64_t connection = 0;
    kt_transport::TransportEvent event;
    BacklogTicket ticket = {};
};

// 1 from the accepted hello until the next link loss; media reaches a guest only while set.
using ReadyFlag = std::shared_ptr<std::atomic<std::uint8_t>>;

struct GuestPeer {
    std::uint32_t id = 0;
    std::string name;
    // The user id the signalling server vouched for; empty when the shell gave none.
    std::string account;
    GuestRights rights;
    std::shared_ptr<PeerLink> transport;
    ReadyFlag media_ready;
    std::uint64_t connection = 0;
    bool link_up = false;
    bool relayed = false;
    std::optional<Instant> lost_at;
    kt_transport::event::Stats link_stats;
    std::optional<std::uint64_t> bitrate_target;
    std::optional<std::uint64_t> bitrate_set;
    kt_proto::RtLane rt_lane = kt_proto::RtLane::create_receive_only();
    std::vector<std::uint32_t> requested_displays;
    std::vector<std::uint32_t> watched_displays;
    Instant midi_activity_at;
    std::shared_ptr<std::atomic<std::uint8_t>> audio_mode;
    std::uint32_t features = 0;
    // The cursor images this connection received (by id) and the last "cursor" lane message;
    // none: the next tick sends it.
    std::set<std::uint64_t> cursor_images_sent;
    std::optional<CursorLaneMessage> cursor_sent;
    // The number of the last message applied from the guest's "input" lane; none until the
    // first on a connection.
    std::optional<std::uint32_t> last_input_seq;

    bool ready() const { return media_ready->load(std::memory_order_relaxed) == 1; }
};

// Shared with the input thread under one mutex: the arbiter first.
struct SharedInputState {
    std::mutex mutex;
    ControlArbiter arbiter;
    bool guest_cursors = false;
    InputFilterState filter;

    SharedInputState(Duration min_hold, std::uint8_t policy, bool cursors)
        : arbiter(min_hold, policy), guest_cursors(cursors) {}
};

struct LoopStats {
    static constexpr Duration kWindow = std::chrono::seconds(30);
    std::vector<std::uint32_t> handling_us;
    Instant window_start;
};

struct StepTimers {
    Instant encode_check; // D
    Instant display_list; // E
    Instant input_stats;  // F
};

struct HostState : GuestOutbox {
    HostState(HostConfig config, kt_core::Sender<HostEvent> events,
              std::shared_ptr<HostSharedState> shared, HostServices services);

    HostConfig config;
    kt_core::Sender<HostEvent> events;
    std::shared_ptr<HostSharedState> shared;
    HostServices services;
    LoopStats stats;
    std::shared_ptr<AudioRouteTable> audio_routes = std::make_shared<AudioRouteTable>();
    HostAudio audio;
    std::uint8_t quality = 0;
    kt_core::Sender<PeerEvent> peer_tx;
    kt_core::Receiver<PeerEvent> peer_rx;
    std::shared_ptr<SharedInputState> input;
    std::vector<DisplayRow> displays;
    std::uint32_t selected_display = 0;
    DisplayCrops crops;
    Instant started_at;
    StepTimers timers;
    std::map<std::uint32_t, GuestPeer> guests;
    std::uint32_t next_guest_id = 1;
    std::uint64_t next_connection = 1;
    std::uint8_t override_mode = 2;
    HostCursor cursor;
    HostPointers pointers;
    HostDaw daw;
    HostSlow slow;

    Instant now() const { return services.now(); }
    std::uint64_t now_us() const;
    GuestPeer* guest(std::uint32_t id);

    // GuestOutbox
    void broadcast_ctrl(const kt_proto::ControlMessage& message) override;
    void send_ctrl_to_guest(std::uint32_t guest, const kt_proto::ControlMessage& message) override;
    void emit(HostEvent event) override;
    std::string guest_name(std::uint32_t guest) const override;
    std::string guest_account(std::uint32_t guest) const override;
    void fail_session(std::string error) override;

    // Set when the session must end as after a failed start-up.
    std::optional<std::string> failure;
};

// ---- steps ------------------------------------------------------------------------------------

// Start-up after the state exists: the host's services, displays, the MIDI port report. False when
// the session cannot run.
bool start_up(HostState& s);
// False once the session must end.
bool handle_command(HostState& s, HostCommand command);
void handle_peer_event(HostState& s, PeerEvent event);
void on_tick(HostState& s, Instant now);
void end_session(HostState& s);

// Guests and links.
std::expected<std::uint64_t, std::string>
spawn_peer_thread(HostState& s, std::uint32_t guest, GuestPeer& record, std::string& offer_sdp);
host_command::AddGuestReply admit_guest(HostState& s, std::string account = {});
host_command::RejoinReply rejoin_guest(HostState& s, std::uint32_t guest);
void on_link_lost(HostState& s, std::uint32_t guest);
void remove_guest(HostState& s, std::uint32_t guest, std::string_view reason);
void welcome_guest(HostState& s, std::uint32_t guest);
void broadcast_guest_list(HostState& s);
void refresh_streams(HostState& s);
// The display side decides what each guest watches; the worker's copy (its display first) is what
// the guest's points, crops and pointer lists refer to.
void follow_display_choices(HostState& s);
void check_rejoin_windows(HostState& s, Instant now);

// The guest's "input" lane: its latest pointer position, applied when newer than the last.
void receive_input_lane(HostState& s, GuestPeer& g, std::span<const std::uint8_t> bytes);

// A guest with the control right crops its current display, or (none) shows it whole again.
void change_display_crop(HostState& s, std::uint32_t guest,
                         const std::optional<kt_proto::Rect16>& crop);

// Real-time lane.
void flush_rt_lanes(HostState& s, std::optional<std::uint32_t> only);
void receive_rt(HostState& s, std::uint32_t guest, std::span<const std::uint8_t> packet);

// Control lane and arbitration.
void handle_guest_control(HostState& s, std::uint32_t guest, std::span<const std::uint8_t> bytes);
void emit_control_events(HostState& s, const ArbiterEvents& events);
void set_control_policy(HostState& s, std::optional<std::uint32_t> only);
void host_takeover(HostState& s, Instant now);

// The host cursor: read on the tick and shown to the guests; the image alone for one guest's
// greeting.
void update_host_cursor(HostState& s);
// The cursor messages again without a new read: to guests whose last one is no longer right.
void update_host_cursor_messages(HostState& s);
void send_cursor_image(HostState& s, GuestPeer& g);

// Input: the layout the input filter gates and maps with, from the guests and displays.
InputLayout current_input_layout(const HostState& s);
void sync_shared_input_state(HostState& s);

// Peer thread body.
void peer_thread_main(kt_core::Receiver<kt_transport::TransportEvent> events, std::uint32_t guest,
                      std::uint64_t connection, kt_core::Sender<PeerEvent> worker,
                      kt_core::Sender<RtInputBatch> input, std::function<void()> wake);

} // namespace kt_session::host
