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
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace kt_desktop::host {

namespace host_cmd {
struct Stop {};
struct Accept {
    GuestId guest = 0;
};
struct Reject {
    GuestId guest = 0;
};
} // namespace host_cmd

using HostTaskCommand = std::variant<host_cmd::Stop, host_cmd::Accept, host_cmd::Reject>;

// The running host engine as the task uses it; the program's wraps the real engine, tests fake it.
class HostEngine : public GuestEngine {
public:
    virtual kt_core::Receiver<kt_session::host::HostEvent> events() = 0;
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

// Starts the task on a thread of its own. The session ends on Stop, when every command sender is
// gone, or when the engine stops by itself.
std::expected<HostTask, std::string> start_host_task(settings::Settings settings,
                                                     std::string host_name, HostServices services);

} // namespace kt_desktop::host
