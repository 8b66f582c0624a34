#pragma once
// The control task of a joined session: it asks the signalling server to join by code, starts
// the guest engine with the host's offer and answers it, then serves in one loop two timers, the
// re-join attempts, the signalling server, the engine's reports and the interface's commands,
// until the session ends. Everything it learns goes to the session sink as a whole copy of the
// guest state; the last copy always has the status "ended".

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_desktop/api/api.hpp"
#include "kt_desktop/session_state/session_state.hpp"
#include "kt_desktop/settings/record.hpp"
#include "kt_desktop/signal/connection.hpp"
#include "kt_session/guest/events.hpp"
#include "kt_session/guest/session.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kt_desktop::guest {

namespace guest_cmd {
// clang-format off
struct Leave {};
struct RequestControl {};
struct ReleaseControl {};
struct SetAudioQuality { std::string word; };
struct SetMidiTiming { std::string word; };
struct SetBufferMode { std::string word; };
struct SetFullscreen { bool on = false; };
struct SelectDisplay { std::uint32_t index = 0; };
struct ShowDisplay { std::uint32_t index = 0; };
struct DisplayShortcut { std::uint32_t position = 0; };
struct SetDisplayMode { bool per_display = false; };
struct SendFiles { std::vector<std::string> paths; };
struct SetMidiInput { std::string name; };
struct FocusWindow { std::uint64_t id = 0; };
struct ZoomWindow { std::optional<std::uint64_t> id; };
struct DawAction { kt_proto::DawCommand action; };
struct InsertFile { std::uint64_t id = 0; };
struct SetVolume { float volume = 1.0F; };
struct SetHearingProtection { bool on = false; };
struct SetExclusive { bool on = false; };
struct PauseFiles { std::vector<std::uint64_t> ids; bool paused = false; };
struct CancelFiles { std::vector<std::uint64_t> ids; };
struct ClearSkipped {};
struct ResetView {};
struct SetViewOptions { bool wheel_zoom = true; bool follow_windows = false; std::uint8_t sharpening = 1; };
// clang-format on
} // namespace guest_cmd

using GuestTaskCommand =
    std::variant<guest_cmd::Leave, guest_cmd::RequestControl, guest_cmd::ReleaseControl,
                 guest_cmd::SetAudioQuality, guest_cmd::SetMidiTiming, guest_cmd::SetBufferMode,
                 guest_cmd::SetFullscreen, guest_cmd::SelectDisplay, guest_cmd::ShowDisplay,
                 guest_cmd::DisplayShortcut, guest_cmd::SetDisplayMode, guest_cmd::SendFiles,
                 guest_cmd::SetMidiInput, guest_cmd::FocusWindow, guest_cmd::ZoomWindow,
                 guest_cmd::DawAction, guest_cmd::InsertFile, guest_cmd::SetVolume,
                 guest_cmd::SetHearingProtection, guest_cmd::SetExclusive, guest_cmd::PauseFiles,
                 guest_cmd::CancelFiles, guest_cmd::ClearSkipped, guest_cmd::ResetView,
                 guest_cmd::SetViewOptions>;

// The running guest engine as the task uses it; the program's wraps the real engine, tests fake
// it.
class GuestEngine {
public:
    virtual ~GuestEngine() = default;
    virtual kt_core::Receiver<kt_session::guest::GuestEvent> events() = 0;
    virtual void command(kt_session::guest::GuestCommand cmd) = 0;
    // Peak left, peak right, RMS left, RMS right since the last call.
    virtual std::array<float, 4> levels() = 0;
    // Answers the host's new offer on a fresh connection (with the transport configuration the
    // engine started with) and hands the connection to the engine: the answer's SDP.
    virtual std::expected<std::string, std::string> rejoin(std::string offer) = 0;
    // Leaves and waits for the engine at most `limit`; an engine that does not end in time is
    // left to finish on its own.
    virtual void stop(kt_core::Duration limit) = 0;
};

struct StartedEngine {
    std::unique_ptr<GuestEngine> engine;
    std::string answer;
};

using StartGuestEngine = std::function<std::expected<StartedEngine, std::string>(
    kt_session::guest::GuestConfig, std::string offer)>;
using ConnectSignal =
    std::function<std::expected<signal::SignalPair, std::string>(std::string_view url)>;

// What the floating toolbar of the shell does for the stream window.
struct ToolbarHooks {
    std::function<void(bool)> show;
    std::function<void(std::int32_t left, std::int32_t top, std::int32_t width)> place;
    std::function<void(std::uint8_t)> app_action;
};

using LevelSink = std::function<void(std::array<float, 4>)>;

struct GuestServices {
    std::shared_ptr<api::Api> api;
    ConnectSignal connect;
    StartGuestEngine start_engine;
    session::SessionSink sink;
    LevelSink levels;
    ToolbarHooks toolbar;
    std::function<std::uint32_t()> monitors;
    std::string version = "0.1.0";
    kt_core::Duration level_period = std::chrono::milliseconds(50);
    kt_core::Duration transfer_period = std::chrono::milliseconds(120);
    // Re-join pacing: after a failed attempt, after an answered one that has not brought the
    // link back, and after the signalling connection closed mid re-join.
    kt_core::Duration retry_after_failure = std::chrono::seconds(2);
    kt_core::Duration retry_after_answer = std::chrono::seconds(10);
    kt_core::Duration retry_after_close = std::chrono::seconds(1);
    // Each of those waits: a receiver that yields once when it is over. Tests hand in timers they
    // fire themselves, so that no test waits seconds or depends on the machine's speed.
    std::function<kt_core::Receiver<kt_core::Instant>(kt_core::Duration)> retry_timer =
        kt_core::after;
    kt_core::Duration stop_limit = std::chrono::seconds(3);
};

struct GuestTask {
    kt_core::Sender<GuestTaskCommand> commands;
    kt_core::JoinHandle thread;
};

// Starts the task on a thread of its own. The session ends on Leave, when every command sender
// is gone, on the server's or the engine's word, or when a connection cannot be made.
std::expected<GuestTask, std::string> start_guest_task(settings::Settings settings,
                                                       std::string display_name, std::string code,
                                                       GuestServices services);

// The guest engine's configuration for the first offer, from the settings of the join and the
// state as commands have changed it since.
kt_session::guest::GuestConfig build_guest_config(const settings::Settings& settings,
                                                  const session::GuestSessionState& state,
                                                  const api::IceServers& ice,
                                                  std::string display_name, std::string version);

// A level as the meter shows it: finite, within 0..2, to three decimals.
float meter_level(float value);

} // namespace kt_desktop::guest
