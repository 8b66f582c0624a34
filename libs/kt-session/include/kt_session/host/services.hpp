#pragma once
// What the host session engine uses of its neighbours, each behind a small interface the worker
// calls on its own thread: a guest's peer connection, the display streaming side (capture,
// encoding and video fan-out) and the rest of the host (input injection, MIDI hub, the DAW's
// windows, file inbox). A program hands the real components to `start_host_session`; tests hand
// fakes.

#include "kt_audio/capture_output.hpp"
#include "kt_audio/host_capture.hpp"
#include "kt_core/channel.hpp"
#include "kt_daw/adapter.hpp"
#include "kt_daw/region.hpp"
#include "kt_daw/region_thread.hpp"
#include "kt_files/receive.hpp"
#include "kt_input/cursor.hpp"
#include "kt_proto/control.hpp"
#include "kt_proto/rt.hpp"
#include "kt_session/host/config.hpp"
#include "kt_session/host/events.hpp"
#include "kt_session/host/slow_queries.hpp"
#include "kt_session/host/video/encode_thread.hpp"
#include "kt_session/host/video/host_video.hpp"
#include "kt_session/shared/control_arbiter.hpp"
#include "kt_transport/config.hpp"
#include "kt_transport/lane.hpp"
#include "kt_transport/transport.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kt_session::host {

struct SharedInputState;
struct HostSharedState;

// One guest connection's transport as the worker uses it. Shared by reference count: the guest
// record and the audio route table hold it, and the connection closes with its last holder.
class PeerLink {
public:
    virtual ~PeerLink() = default;
    // Counts the bytes against the lane and queues them; lost when the connection has ended.
    virtual void send(kt_transport::Lane lane, std::vector<std::uint8_t> bytes) = 0;
    // False when the connection's thread has ended and cannot take the answer.
    virtual bool accept_answer(std::string sdp) = 0;
    virtual void set_bitrate(std::uint64_t bps) = 0;
    // A receiver of the connection's events, for the guest's peer thread (its only reader).
    virtual kt_core::Receiver<kt_transport::TransportEvent> events() = 0;
    // Where the display streams send this connection's pictures; the default drops them, for
    // links that carry no video.
    virtual std::shared_ptr<VideoSink> video_sink();
    // The host's sound on the audio media line: `media_time` in 1/48,000 s. Never blocks; the
    // default drops it, for links that carry no sound.
    virtual void send_audio(kt_transport::SharedBytes bytes, std::uint64_t media_time,
                            Instant captured) {
        (void)bytes;
        (void)media_time;
        (void)captured;
    }
};

struct NewPeerLink {
    std::shared_ptr<PeerLink> link;
    std::string offer_sdp;
};

// Creates one peer connection with its offer; the error is the text the caller receives.
using TransportFactory =
    std::function<std::expected<NewPeerLink, std::string>(const kt_transport::TransportConfig&)>;

// The factory on kt-transport: `Transport::offer`.
TransportFactory real_transport_factory();

// The input of one real-time packet, handed by a guest's peer thread straight to the input
// thread, without passing the worker.
struct RtInputBatch {
    std::vector<kt_proto::RtMessage> messages;
    std::uint32_t guest = 0;
    std::uint64_t connection = 0;
};

// The worker's ways to reach guests and the shell, for the services it calls.
class GuestOutbox {
public:
    virtual ~GuestOutbox() = default;
    // To every guest whose link is ready.
    virtual void broadcast_ctrl(const kt_proto::ControlMessage& message) = 0;
    // To one guest, ready or not; an unknown guest is ignored.
    virtual void send_ctrl_to_guest(std::uint32_t guest,
                                    const kt_proto::ControlMessage& message) = 0;
    virtual void emit(HostEvent event) = 0;
    // The guest's display name as its hello gave it; empty for a guest no longer known.
    virtual std::string guest_name(std::uint32_t guest) const {
        (void)guest;
        return {};
    }
    // The guest's account as the shell vouched for it when admitting it; empty when unknown.
    virtual std::string guest_account(std::uint32_t guest) const {
        (void)guest;
        return {};
    }
    // A thread the session cannot run without could not be started: the session ends as after
    // a failed start-up, once the current step returns.
    virtual void fail_session(std::string) {}
};

// One guest as the display streaming side sees it: what it watches and whether its link is
// ready for pictures.
struct GuestView {
    std::uint32_t guest = 0;
    std::vector<std::uint32_t> watched;
    bool ready = false;
    std::shared_ptr<PeerLink> link;
    // The connection's cell: 1 from its accepted hello until its link is lost.
    std::shared_ptr<std::atomic<std::uint8_t>> media_ready;
};

// The display streaming threads and the video fan-out. Every call runs on the worker.
class DisplayStreams {
public:
    virtual ~DisplayStreams() = default;
    // The host's displays; the first call is the worker's start-up enumeration.
    virtual std::vector<DisplayRow> displays() = 0;
    // Re-evaluates which displays are captured and encoded and who receives each picture.
    virtual void start_encode_threads(std::span<const GuestView> viewers, std::uint32_t selected,
                                      GuestOutbox& out) = 0;
    // Announces the display list to the guests and reports it to the shell.
    virtual void announce_displays(GuestOutbox& out) = 0;
    // The bitrate the encoder of a display aims at, for a new connection's ceiling.
    virtual std::uint64_t target_bitrate(std::uint32_t display) = 0;
    virtual void request_keyframe(std::span<const std::uint32_t> displays,
                                  std::string_view reason) = 0;
    // A guest's own keyframe request (its link's PLI or its control messages): the display
    // side may absorb repeats that a keyframe already on its way answers.
    virtual void guest_keyframe_request(std::uint32_t, std::span<const std::uint32_t> displays,
                                        std::string_view reason, GuestOutbox&) {
        request_keyframe(displays, reason);
    }
    virtual void bitrate_target(std::uint32_t guest, std::uint64_t bps) = 0;
    virtual void link_stats(std::uint32_t, const kt_transport::event::Stats&) {}
    virtual void set_quality(std::uint8_t quality) = 0;
    // A video control message from a guest (display choice, chroma, loss, view size, decoder
    // abilities, feature flags); the worker has checked the guest's rights.
    virtual void guest_message(std::uint32_t guest, const kt_proto::ControlMessage& message,
                               GuestOutbox& out) = 0;
    // The greeting's video part for a guest whose hello was accepted.
    virtual void welcome(std::uint32_t guest, GuestOutbox& out) = 0;
    // A re-join replaced the guest's connection: its per-connection video state goes.
    virtual void connection_replaced(std::uint32_t guest) = 0;
    virtual void guest_removed(std::uint32_t guest) = 0;
    virtual kt_core::Receiver<EncoderFeedback> feedback() = 0;
    virtual void on_feedback(EncoderFeedback feedback, GuestOutbox& out) = 0;
    // A fresh enumeration of the host's displays: announced and reported when it changed.
    virtual void host_displays(std::vector<kt_video::DisplayInfo> displays, GuestOutbox& out) {
        (void)displays;
        (void)out;
    }
    // The displays that show a DAW window changed: the display list marks them.
    virtual void daw_displays(const std::set<std::uint32_t>& displays, GuestOutbox& out) {
        (void)displays;
        (void)out;
    }
    // The DAW's windows, each placed in 1/65535 units of the virtual desktop, for the guests.
    virtual void daw_windows(std::vector<kt_proto::WindowEntry> windows, GuestOutbox& out) {
        (void)windows;
        (void)out;
    }
    // The worker's crop of a display changed (none: removed). The display is captured and
    // described to guests narrowed to it, and the guests' DAW window lists follow.
    virtual void set_crop(std::uint32_t display, std::optional<kt_proto::Rect16> crop,
                          GuestOutbox& out) {
        (void)display;
        (void)crop;
        (void)out;
    }
    // The displays a guest watches as this side decided them (its own requests, or the host's
    // display), the one its points refer to first; empty for a guest it does not know.
    virtual std::vector<std::uint32_t> guest_displays(std::uint32_t guest) {
        (void)guest;
        return {};
    }
    // The displays captured now; empty when none is.
    virtual std::vector<std::uint32_t> captured_displays() { return {}; }
    // Every worker tick: periodic synchronisation, and what the encode threads reported for the
    // shell since the last call.
    virtual void tick(Instant now, GuestOutbox& out) = 0;
    // End of session: every capture thread is told to stop and joined within 1.5 s.
    virtual void stop() = 0;
};

// The rest of the host as the worker calls it: one service each for guests' input, guests' MIDI,
// the DAW's windows and guests' files. The host's sound is `AudioCaptureFactory`, the DAW bridge
// `DawBridgeFactory`. Every call runs on the worker. A program wires each service once; one that
// is missing on the machine is still a service, which says so in one log line and answers with
// the error the guest or the shell is owed.

// When the host user's own mouse or keyboard was last used, watched from `start` to `stop`: what
// lets the host take control back from a guest.
class HostActivity {
public:
    virtual ~HostActivity() = default;
    // The error ends the session at start-up.
    virtual std::expected<void, std::string> start() = 0;
    virtual void stop() = 0;
    // Nothing when never, or when it cannot be known.
    virtual std::optional<Instant> last_input() = 0;
};

// Guests' input injected on the host, and the host user's own input.
class InputService {
public:
    virtual ~InputService() = default;
    // Starts the injection with the worker's input record (arbiter and filter state) and the
    // counters it shares with the shell; the error ends the session at start-up.
    virtual std::expected<void, std::string> start(std::shared_ptr<SharedInputState> input,
                                                   std::shared_ptr<HostSharedState> shared) = 0;
    // Stops and joins what `start` started.
    virtual void stop() = 0;
    // The channel of the injection thread and its wake-up, for the peer threads.
    virtual kt_core::Sender<RtInputBatch> input_sender() = 0;
    virtual std::function<void()> input_wake() = 0;
    // A guest's input arriving on "ctrl"; returns the arbiter outcomes of its control take.
    virtual ArbiterEvents apply_guest_input(std::uint32_t guest,
                                            const kt_proto::ControlMessage& input,
                                            bool control_right) = 0;
    // A guest's pointer position from its "input" lane, already placed over the target area
    // (`relative`: the raw deltas as 16-bit values instead); returns the arbiter outcomes of its
    // control take.
    virtual ArbiterEvents apply_guest_pointer(std::uint32_t guest, bool relative, std::uint16_t x,
                                              std::uint16_t y, bool control_right) = 0;
    // The arbiter outcomes of control takes made on the input thread, for the worker to emit.
    virtual kt_core::Receiver<ArbiterEvents> control_outcomes() = 0;
    // Releases every key and button held for guests on the host.
    virtual void release_held_input() = 0;
    // When the host user's own mouse or keyboard was last used; nothing when never.
    virtual std::optional<Instant> last_host_input() = 0;
    // Guest cursors on: the tick's end of a guest's pointer gesture (the host user's own input,
    // or idleness, which puts the cursor back), and guest cursors switched off (every guest's
    // pointer goes, and the cursor back unless a button is held).
    virtual void pointer_gesture_tick() = 0;
    virtual void end_gesture_and_restore() = 0;
};

// Guests' MIDI towards the DAW.
class MidiService {
public:
    virtual ~MidiService() = default;
    // Opens the ports and the section; what cannot be had is said in the port report.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual host_event::MidiPorts midi_ports() = 0;
    virtual bool send_guest_midi(std::uint32_t guest, std::uint64_t t_us,
                                 std::span<const std::uint8_t> bytes, std::uint64_t now_us) = 0;
    virtual void repair_stuck_notes(std::uint32_t guest, const std::array<kt_proto::u128, 16>& held,
                                    std::uint64_t t_us, std::uint16_t sustain) = 0;
    virtual void observe_clock(std::uint32_t guest, std::uint64_t guest_us,
                               std::uint64_t host_us) = 0;
    virtual void release_midi(std::uint32_t guest) = 0; // link lost, right withdrawn
    virtual void forget_midi(std::uint32_t guest) = 0;  // removal
    virtual void set_midi_timing(std::uint32_t guest, std::uint8_t mode) = 0;
    virtual std::optional<MidiTimingFigures> midi_timing(std::uint32_t guest) = 0;
};

// The DAW's windows on the host's desktop.
class DawService {
public:
    virtual ~DawService() = default;
    // The error text when the window could not be brought to the front.
    virtual std::optional<std::string> focus_window(std::uint64_t handle) = 0;
};

// Files from guests.
class FileService {
public:
    virtual ~FileService() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void file_message(std::uint32_t guest, const kt_proto::ControlMessage& message,
                              bool files_right, GuestOutbox& out) = 0;
    virtual void file_chunk(std::uint32_t guest, std::span<const std::uint8_t> bytes,
                            GuestOutbox& out) = 0;
    // The guest was removed: its transfers stop and what it completed is forgotten.
    virtual void close_guest_files(std::uint32_t guest) = 0;
    // The guest's link was lost: its transfers stop (a resumable part file stays for its next
    // offer), and what it completed stays its own for when it re-joins.
    virtual void drop_guest_files(std::uint32_t guest) = 0;
    // Offers whose answer waits for slow file work off the worker (a resumed part file read
    // back, received content copied): the results arrive here, and the worker hands each one to
    // `file_work_done` on its own thread.
    virtual kt_core::Receiver<kt_files::FileJobResult> file_results() = 0;
    virtual void file_work_done(kt_files::FileJobResult result, GuestOutbox& out) = 0;
    // The inbox path of the file that this guest's transfer `id` completed during the session;
    // none for a running transfer, another guest's or an unknown one.
    virtual std::optional<std::filesystem::path> received_file(std::uint32_t guest,
                                                               std::uint64_t id) = 0;
};

// The host cursor as the worker reads it on its tick: shape, visibility and position over the
// target area, with the shape's image when it changed since the last read. None when it cannot be
// read now.
class CursorSource {
public:
    virtual ~CursorSource() = default;
    virtual std::optional<kt_input::CursorState> read(const kt_input::DisplayRect& target) = 0;
};
// The X server's cursor (XFixes), opened at the first read; an X server that cannot be opened
// leaves the guests without the host cursor (one warning), and so does a server that goes away.
std::unique_ptr<CursorSource> x_cursor_source();

// One guest's pointer drawn over the host's desktop: x, y over the target area.
struct OverlayPointer {
    std::string name;
    std::uint32_t pid = 0;
    std::uint16_t x = 0, y = 0;
    bool pressed = false;
    bool operator==(const OverlayPointer&) const = default;
};

// The guests' pointers shown to the host user, in windows that screen capture leaves out.
// Releasing it ends the drawing.
class PointerOverlay {
public:
    virtual ~PointerOverlay() = default;
    virtual void update(const kt_input::DisplayRect& target, std::vector<OverlayPointer> list) = 0;
};
using PointerOverlayFactory =
    std::function<std::expected<std::unique_ptr<PointerOverlay>, std::string>()>;
// This machine's overlay. On X11 none is drawn yet: it says so once in the log and shows
// nothing.
std::expected<std::unique_ptr<PointerOverlay>, std::string> spawn_pointer_overlay();

// The real display side: X11 displays captured and encoded by kt-video. `now` is the worker's
// clock; `marks` the session's click marks that pictures carry to guests; `region` the session's
// DAW region, which masks every capture while DAW-only streaming is on (none: no mask); `deps`
// lets a test replace the pipeline and the thread starter.
std::unique_ptr<DisplayStreams>
real_display_streams(const HostConfig& config, std::function<Instant()> now,
                     std::shared_ptr<InputMarkStore> marks,
                     std::shared_ptr<const kt_daw::DawRegion> region);
std::unique_ptr<DisplayStreams>
display_streams_on(HostVideoDeps deps,
                   std::function<std::vector<kt_video::DisplayInfo>()> enumerate,
                   std::function<Instant()> now);

// Guests' input injected by the "kt-input-inject" thread through XTest (or, when the
// configuration records guest input, into a list), beside the host user's own `activity`.
std::unique_ptr<InputService> host_input_service(const HostConfig& config,
                                                 std::unique_ptr<HostActivity> activity);

// Guests' files received into the configuration's inbox: offers answered, chunks written,
// finished files moved into place and indexed, with the replies to the guest and the events for
// the shell. What takes as long as a file is big (a resume's re-read, a copy, a finish's sync and
// move, a cancel's sync) is done by `run` on the "kt-file-worker" thread. Without an inbox folder
// every offer is refused.
std::unique_ptr<FileService>
inbox_file_service(const HostConfig& config, kt_files::FileJobRunner run = kt_files::run_file_job);

// The "kt-host-audio" capture thread as the worker drives it; releasing it stops and joins it.
class HostAudioCapture {
public:
    virtual ~HostAudioCapture() = default;
    virtual void send(kt_audio::CaptureControl control) = 0;
    virtual kt_audio::CaptureStatusFields status() = 0;
};
// Starts the capture thread with the sink it hands every item to; the error ends the session.
using AudioCaptureFactory =
    std::function<std::expected<std::unique_ptr<HostAudioCapture>, std::string>(
        kt_audio::CaptureSink)>;

// The DAW's master bus from the plug-in's link ring, with the process capture fallback when the
// configuration allows it.
AudioCaptureFactory real_audio_capture(const HostConfig& config);
// The same thread on a capture configuration of the caller's: another link section, another DAW
// locator (a test's own).
AudioCaptureFactory audio_capture_with(kt_audio::CaptureConfig config);

// The DAW bridge server for a session, or the reason there is none; an empty reason: the
// services run the session without a bridge by choice, and nothing is logged.
using DawBridgeFactory = std::function<std::expected<kt_daw::DawAdapter, std::string>()>;
// The bridge on its fixed port on this machine.
DawBridgeFactory real_daw_bridge();

// A drag of files onto the host's desktop at a pixel: success with the target's refusal, or an
// error text. Blocks until the drag has ended.
using StartDrag = std::function<std::expected<bool /*refused*/, std::string>(
    const std::vector<std::filesystem::path>&, std::int32_t x, std::int32_t y)>;

// Guests' MIDI served by a hub on this machine's MIDI system, opened at `start`: the ALSA
// sequencer's virtual port (and JACK's when a JACK server runs) and the section the DAW's
// plug-ins read, `ring_name`. Without a sequencer one log line says so and the hub serves what is
// left.
std::unique_ptr<MidiService> system_midi_service(const HostConfig& config, std::string ring_name);

struct HostServices {
    // The rest of the host has no stand-in: a session is described with all four services.
    HostServices(std::unique_ptr<InputService> input, std::unique_ptr<MidiService> midi,
                 std::unique_ptr<DawService> daw, std::unique_ptr<FileService> files)
        : input(std::move(input)), midi(std::move(midi)), daw(std::move(daw)),
          files(std::move(files)) {}

    std::unique_ptr<InputService> input;
    std::unique_ptr<MidiService> midi;
    std::unique_ptr<DawService> daw;
    std::unique_ptr<FileService> files;
    TransportFactory transport;
    // The real display side when empty.
    std::unique_ptr<DisplayStreams> displays;
    // The sound capture; `real_audio_capture` when a session is started with none, and no
    // capture at all for a worker state built by hand.
    AudioCaptureFactory audio;
    // The host cursor; `x_cursor_source` when a session is started with none, and no cursor at
    // all for a worker state built by hand.
    std::unique_ptr<CursorSource> cursor;
    // The guests' pointers on the host screen; `spawn_pointer_overlay` when a session is started
    // with none, and no overlay for a worker state built by hand.
    PointerOverlayFactory pointer_overlay;
    // The worker's clock; tests move it by hand.
    std::function<Instant()> now = [] { return kt_core::Clock::now(); };
    // The 4 ms tick of the worker's periodic work: "kt-rt-tick" unless a test supplies one.
    std::function<kt_core::Receiver<Instant>()> tick;
    // `real_daw_bridge` unless a session is started with another one; no bridge for a worker
    // state built by hand.
    DawBridgeFactory daw_bridge;
    // The plug-in's section whose transport guests see while no DAW script is connected; the
    // program's own when a session is started with none, and no section for a worker state
    // built by hand. Empty: none.
    std::optional<std::string> link_section;
    // Where the DAW's windows are, for drops and guests' views under DAW-only streaming; a
    // session started with none makes one with the configuration's flag. None: no window is
    // known.
    std::shared_ptr<kt_daw::DawRegion> daw_region;
    // Keeps the region current; `kt_daw::start_daw_region_thread` when a session is started with
    // none, and no poller for a worker state built by hand.
    std::function<kt_daw::DawRegionThread(std::shared_ptr<kt_daw::DawRegion>)> daw_region_poller;
    // The display list, the DAW's windows and the feed relay, asked on "kt-host-slow";
    // `system_slow_queries` when a session is started with none, and no such thread for a worker
    // state built by hand.
    std::shared_ptr<SlowQueries> slow_queries;
    // The drag of received files into the DAW: the desktop's XDND source when a session is
    // started with none; drops of a worker state built by hand without one fail with the
    // guest's notice.
    StartDrag start_drag;
};

} // namespace kt_session::host
