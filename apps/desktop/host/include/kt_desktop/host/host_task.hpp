#pragma once
// The control task of a hosted session: it creates the session on the server, announces it over
// signalling, starts the host engine and then serves, in one loop, a tick, the signalling
// server, the engine's reports and the interface's commands, until the session ends. Everything
// it learns goes to the session sink as a whole copy of the host state.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_desktop/api/api.hpp"
#include "kt_desktop/host/admission.hpp"
#include "kt_desktop/session_state/session_state.hpp"
#include "kt_desktop/settings/record.hpp"
#include "kt_desktop/signal/connection.hpp"
#include "kt_session/host/config.hpp"
#include "kt_session/host/events.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace kt_desktop::host {

namespace host_cmd {
// clang-format off
struct Accept { GuestId guest = 0; };
struct Reject { GuestId guest = 0; };
struct Grant { std::uint32_t pid = 0; };
struct Deny { std::uint32_t pid = 0; };
struct Revoke {};
struct Kick { std::uint32_t pid = 0; };
struct Ban { std::uint32_t pid = 0; };
struct SetPermissions { std::uint32_t pid = 0; session::GuestPermissions permissions; };
struct SetQuality { std::string quality; };
struct SelectDisplay { std::uint32_t index = 0; };
struct SetAutoGrant { bool on = false; };
struct SetAskControl { bool on = false; };
struct SetGuestCursors { bool on = false; };
struct SetDawOnly { bool on = false; };
struct SetGuestSound { bool on = false; };
struct Stop {};
// clang-format on
} // namespace host_cmd

using HostTaskCommand =
    std::variant<host_cmd::Accept, host_cmd::Reject, host_cmd::Grant, host_cmd::Deny,
                 host_cmd::Revoke, host_cmd::Kick, host_cmd::Ban, host_cmd::SetPermissions,
                 host_cmd::SetQuality, host_cmd::SelectDisplay, host_cmd::SetAutoGrant,
                 host_cmd::SetAskControl, host_cmd::SetGuestCursors, host_cmd::SetDawOnly,
                 host_cmd::SetGuestSound, host_cmd::Stop>;

// What the host's decisions ask of the running engine; each only queues and returns at once.
namespace engine_order {
// clang-format off
struct Grant { std::uint32_t pid = 0; bool operator==(const Grant&) const = default; };
struct Deny { std::uint32_t pid = 0; bool operator==(const Deny&) const = default; };
struct Revoke { bool operator==(const Revoke&) const = default; };
// The four rights as one value: control, files, midi and download in bytes 0 to 3.
struct Permissions { std::uint32_t pid = 0; std::uint32_t bits = 0;
    bool operator==(const Permissions&) const = default; };
// 0 auto, 1 studio, 2 eco.
struct Quality { std::uint8_t level = 0; bool operator==(const Quality&) const = default; };
struct Display { std::uint32_t index = 0; bool operator==(const Display&) const = default; };
struct ControlPolicy { std::uint8_t policy = 0;
    bool operator==(const ControlPolicy&) const = default; };
struct GuestCursors { bool on = false; bool operator==(const GuestCursors&) const = default; };
struct DawOnly { bool on = false; bool operator==(const DawOnly&) const = default; };
struct GuestSound { bool on = false; bool operator==(const GuestSound&) const = default; };
// clang-format on
} // namespace engine_order

using EngineOrder =
    std::variant<engine_order::Grant, engine_order::Deny, engine_order::Revoke,
                 engine_order::Permissions, engine_order::Quality, engine_order::Display,
                 engine_order::ControlPolicy, engine_order::GuestCursors, engine_order::DawOnly,
                 engine_order::GuestSound>;

// The running host engine as the task uses it; the program's wraps the real engine, tests fake it.
class HostEngine : public GuestEngine {
public:
    virtual kt_core::Receiver<kt_session::host::HostEvent> events() = 0;
    virtual void order(EngineOrder order) = 0;
    // Stops the engine and waits for it at most `limit`; an engine that does not end in time is
    // left to finish on its own.
    virtual void stop(kt_core::Duration limit) = 0;
};

using StartHostEngine = std::function<std::expected<std::unique_ptr<HostEngine>, std::string>(
    kt_session::host::HostConfig)>;
using ConnectSignal =
    std::function<std::expected<signal::SignalPair, std::string>(std::string_view url)>;

struct HostServices {
    std::shared_ptr<api::Api> api;
    ConnectSignal connect;
    StartHostEngine start_engine;
    session::SessionSink sink;
    std::function<std::uint64_t()> now_ms;
    kt_core::Duration tick = std::chrono::milliseconds(150);
    kt_core::Duration stop_limit = std::chrono::seconds(3);
};

struct HostTask {
    kt_core::Sender<HostTaskCommand> commands;
    kt_core::JoinHandle thread;
};

// Deletes, under `inbox`, what the program stored there and nobody touched for `days` days (the
// sweep of the file inbox: a folder it did not store in is left alone); the number deleted. Zero
// days keeps everything.
std::uint64_t sweep_inbox(const std::filesystem::path& inbox, std::uint64_t days);

// Starts the task on a thread of its own. The session ends on Stop, when every command sender is
// gone, or when the engine stops by itself.
std::expected<HostTask, std::string> start_host_task(settings::Settings settings,
                                                     std::string host_name, HostServices services);

} // namespace kt_desktop::host
