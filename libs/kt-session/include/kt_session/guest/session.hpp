#pragma once
// The guest session engine's public face. Session control builds a GuestConfig, answers the
// host's offer with start_guest_session and from then on drives the "kt-guest-session" thread
// only through the GuestHandle: one command per method, events on `events`, audio levels from
// the shared accumulator. Dropping the handle leaves the session and joins the thread.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_session/guest/audio_output.hpp"
#include "kt_session/guest/events.hpp"
#include "kt_session/guest/stream_window.hpp"
#include "kt_transport/config.hpp"
#include "kt_transport/transport.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kt_session::guest {

struct GuestConfig {
    kt_transport::TransportConfig transport;
    std::string name = "Invité";
    std::string version = "0.1.0";
    StreamWindowConfig window;
    std::string midi_input = "auto";
    std::optional<std::string> audio_output;
    kt_core::Duration reconnect_window = std::chrono::seconds(30);
    float volume = 1.0F;
    bool open_window = true;
    bool hearing_protection = false;
    bool exclusive_output = false;
    bool per_display_windows = false;
    bool studio_audio = true;
    bool stable_midi_timing = true;
    std::uint8_t buffer_mode = 1;
};

// What the engine needs from the stream display and the audio engine. A missing factory opens
// no window; a missing opener reports that no output device exists.
struct GuestServices {
    StreamWindowFactory open_window;
    AudioOutputOpener open_audio;
    MonitorLister list_monitors;
};

// Where files sent to the host land there: with `insert` 1 the host places each finished file
// at (`x`, `y`) of its display; 0 for a plain send, and for a batch with a folder in it.
struct DropInfo {
    std::uint16_t insert = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const DropInfo&, const DropInfo&) = default;
};

namespace guest_command {
// clang-format off
struct RequestControl {};
struct ReleaseControl {};
struct SetStudioAudio { bool on = true; };
struct SelectDisplay { std::uint32_t display = 0; };
struct ShowDisplay { std::uint32_t display = 0; };
struct SetDisplayMode { bool per_display = false; };
struct ZoomWindow { std::optional<kt_proto::Rect16> region; };
struct SetBufferMode { std::uint8_t mode = 1; };
struct SetVolume { float volume = 1.0F; };
struct SetHearingProtection { bool on = false; };
struct SetExclusiveOutput { bool on = false; };
struct SetFullscreen { bool on = false; };
struct SetMidiTiming { bool stable = true; };
struct SetShortcuts { std::vector<ShortcutBinding> shortcuts; };
struct FollowWindow { std::optional<WindowRect> region; };
struct SetViewOption { bool on = false; };
struct SetSharpening { std::uint8_t level = 1; };
struct FocusWindow { std::uint64_t window = 0; };
struct DawAction { kt_proto::DawCommand action; };
struct InsertFile { std::uint64_t id = 0; };
struct SendFiles { std::vector<std::filesystem::path> paths; DropInfo drop; };
// The MIDI input setting: a port's name, "auto" or "off".
struct SetMidiInput { std::string name; };
// Id 0 stands for every file of the session.
struct PauseFile { std::uint64_t id = 0; bool paused = true; };
struct CancelFile { std::uint64_t id = 0; };
struct Rejoin { std::shared_ptr<kt_transport::TransportHandle> link; };
struct Leave {};
// clang-format on
} // namespace guest_command

namespace gc = guest_command;

using GuestCommand =
    std::variant<gc::RequestControl, gc::ReleaseControl, gc::SetStudioAudio, gc::SelectDisplay,
                 gc::ShowDisplay, gc::SetDisplayMode, gc::ZoomWindow, gc::SetBufferMode,
                 gc::SetVolume, gc::SetHearingProtection, gc::SetExclusiveOutput, gc::SetFullscreen,
                 gc::SetMidiTiming, gc::SetShortcuts, gc::FollowWindow, gc::SetViewOption,
                 gc::SetSharpening, gc::FocusWindow, gc::DawAction, gc::InsertFile, gc::SendFiles,
                 gc::SetMidiInput, gc::PauseFile, gc::CancelFile, gc::Rejoin, gc::Leave>;

class GuestHandle {
public:
    GuestHandle(kt_core::Sender<GuestCommand> commands, kt_transport::TransportConfig transport,
                kt_core::Receiver<GuestEvent> events, std::shared_ptr<LevelAccumulator> levels,
                kt_core::JoinHandle thread);
    GuestHandle(GuestHandle&&) noexcept = default;
    GuestHandle& operator=(GuestHandle&&) noexcept = default;
    GuestHandle(const GuestHandle&) = delete;
    GuestHandle& operator=(const GuestHandle&) = delete;
    // Sends Leave and waits for the session thread without a time limit (it says goodbye to
    // the host and pauses 50 ms first).
    ~GuestHandle();

    void request_control() const { send(gc::RequestControl{}); }
    void release_control() const { send(gc::ReleaseControl{}); }
    void set_studio_audio(bool on) const { send(gc::SetStudioAudio{on}); }
    void select_display(std::uint32_t display) const { send(gc::SelectDisplay{display}); }
    void show_display(std::uint32_t display) const { send(gc::ShowDisplay{display}); }
    void set_display_mode(bool per_display) const { send(gc::SetDisplayMode{per_display}); }
    void zoom_window(std::optional<kt_proto::Rect16> region) const { send(gc::ZoomWindow{region}); }
    void set_buffer_mode(std::uint8_t mode) const { send(gc::SetBufferMode{mode}); }
    void set_volume(float volume) const { send(gc::SetVolume{volume}); }
    void set_output_option(bool on) const { send(gc::SetHearingProtection{on}); }
    void set_output_mode_flag(bool on) const { send(gc::SetExclusiveOutput{on}); }
    void set_fullscreen(bool on) const { send(gc::SetFullscreen{on}); }
    void set_midi_timing(bool stable) const { send(gc::SetMidiTiming{stable}); }
    void set_shortcuts(std::vector<ShortcutBinding> list) const {
        send(gc::SetShortcuts{std::move(list)});
    }
    void follow_window(std::optional<WindowRect> region) const { send(gc::FollowWindow{region}); }
    void set_view_option(bool on) const { send(gc::SetViewOption{on}); }
    void set_sharpening(std::uint8_t level) const { send(gc::SetSharpening{level}); }
    void focus_window(std::uint64_t window) const { send(gc::FocusWindow{window}); }
    void daw_action(kt_proto::DawCommand action) const { send(gc::DawAction{std::move(action)}); }
    void insert_file(std::uint64_t id) const { send(gc::InsertFile{id}); }
    void send_files(std::vector<std::filesystem::path> paths, DropInfo drop = {}) const {
        send(gc::SendFiles{std::move(paths), drop});
    }
    void set_midi_input(std::string name) const { send(gc::SetMidiInput{std::move(name)}); }
    void pause_file(std::uint64_t id, bool paused) const { send(gc::PauseFile{id, paused}); }
    void cancel_file(std::uint64_t id) const { send(gc::CancelFile{id}); }
    void rejoin(kt_transport::TransportHandle link) const;

    // Peak left, peak right, RMS left, RMS right since the last call; then starts again at 0.
    std::array<float, 4> levels() const;

    const kt_core::Receiver<GuestEvent>& events() const { return events_; }
    const kt_transport::TransportConfig& transport() const { return transport_; }

private:
    void send(GuestCommand command) const;

    kt_core::Sender<GuestCommand> commands_;
    kt_transport::TransportConfig transport_;
    kt_core::Receiver<GuestEvent> events_;
    std::shared_ptr<LevelAccumulator> levels_;
    std::unique_ptr<kt_core::JoinHandle> thread_;
};

struct StartedGuest {
    GuestHandle handle;
    std::string answer;
};

// Answers the offer with a new connection and starts the session thread; the transport's or the
// system's error text otherwise (then nothing is left running).
std::expected<StartedGuest, std::string>
start_guest_session(GuestConfig config, std::string_view offer, GuestServices services = {});

// Starts the session thread over a connection already made (the offer answered elsewhere).
std::expected<GuestHandle, std::string> start_guest_session_on(GuestConfig config,
                                                               kt_transport::TransportHandle link,
                                                               GuestServices services = {});

struct RejoinAnswer {
    kt_transport::TransportHandle link;
    std::string answer;
};

std::expected<RejoinAnswer, std::string> accept_rejoin_offer(kt_transport::TransportConfig config,
                                                             std::string_view offer);

} // namespace kt_session::guest
