#pragma once
// The interface's host_ and guest_ commands: they start a session, queue one command for the
// running session's task, and answer at once; what the command causes reaches the interface
// later as a new session view.

#include "kt_desktop/api/api.hpp"
#include "kt_desktop/app/state.hpp"
#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/guest/guest_task.hpp"
#include "kt_desktop/host/host_task.hpp"
#include "kt_desktop/session_state/session_slot.hpp"
#include "kt_desktop/session_state/session_store.hpp"
#include "kt_desktop/session_state/task_threads.hpp"
#include "kt_desktop/settings/record.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kt_desktop::app {

// How a session's task is started; the program's start the real tasks, tests fake them. The
// sink is the one of the session's generation.
struct SessionStarters {
    std::function<std::expected<host::HostTask, std::string>(settings::Settings, std::string name,
                                                             session::SessionSink sink)>
        host;
    std::function<std::expected<guest::GuestTask, std::string>(
        settings::Settings, std::string name, std::string code, session::SessionSink sink)>
        guest;
};

struct SessionControl {
    std::shared_ptr<SessionSlot> slot = std::make_shared<SessionSlot>();
    std::shared_ptr<session::TaskThreads> threads = std::make_shared<session::TaskThreads>();
    std::shared_ptr<session::SessionStore> store = std::make_shared<session::SessionStore>();
    std::shared_ptr<api::Api> api;
    std::function<settings::Settings()> settings;
    // Called with each state the newest session hands over (the view publisher, the history),
    // and with the idle state when the user dismisses a session's screen.
    session::SessionSink then;
    // A window lost track of its view (a patch it could not apply): it gets the whole view again.
    std::function<void(std::string window)> resync;
    SessionStarters start;
    // One setting changed through the settings service, which saves it and passes it on to the
    // running session; the stored settings, or why they could not be stored.
    std::function<std::expected<settings::Settings, command::CommandError>(
        const std::function<void(settings::Settings&)>&)>
        update_settings;
};

// The account's display name, "Producteur" when nobody is signed in.
std::string display_name_or_default(const api::Api& api);

void register_host_commands(command::Dispatcher& dispatcher,
                            std::shared_ptr<SessionControl> control);
void register_guest_commands(command::Dispatcher& dispatcher,
                             std::shared_ptr<SessionControl> control);
// How long quitting waits for a running session to end: the engine's own stop is bounded at
// 3 s, and the task then hands over its end and says goodbye to the server.
inline constexpr kt_core::Duration kSessionExitLimit = std::chrono::seconds(4);

// The program quits: a running session ends as on host_stop or guest_leave, and its task (and
// an ending one's) gets until `limit` to finish; a task still running then is left. The number
// of tasks left running.
std::size_t end_sessions_at_exit(SessionSlot& slot, session::TaskThreads& threads,
                                 kt_core::Duration limit = kSessionExitLimit);

// "dismiss_session" (the interface leaves a finished session's screen) and "session_resync".
void register_view_commands(command::Dispatcher& dispatcher,
                            std::shared_ptr<SessionControl> control);

} // namespace kt_desktop::app
