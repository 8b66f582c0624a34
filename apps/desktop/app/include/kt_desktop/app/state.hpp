#pragma once
// The program's shared state, reached by every command and by shell code outside commands. Each
// part has its own short lock; no lock is held across a wait.

#include "kt_desktop/api/api.hpp"
#include "kt_desktop/guest/guest_task.hpp"
#include "kt_desktop/history/history.hpp"
#include "kt_desktop/host/host_task.hpp"
#include "kt_desktop/publish/apply_settings.hpp"
#include "kt_desktop/publish/loop.hpp"
#include "kt_desktop/session_state/session_slot.hpp"
#include "kt_desktop/session_state/session_state.hpp"
#include "kt_desktop/session_state/session_store.hpp"
#include "kt_desktop/session_state/task_threads.hpp"
#include "kt_desktop/settings/record.hpp"
#include "kt_desktop/shell/commands.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kt_desktop::app {

template <typename T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Takes the value out, leaving a default one.
    T take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }
    template <typename F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

using Emit = shell::Emit;
using SessionSlot = session::SessionSlot<host::HostTaskCommand, guest::GuestTaskCommand>;

struct AppState {
    AppState(std::filesystem::path data_dir, settings::Settings settings)
        : settings(std::move(data_dir), std::move(settings)) {}

    // The settings in force and the data folder they are saved in.
    publish::SettingsStore settings;
    // The exit-fullscreen shortcut registered for a running session.
    publish::SessionShortcut session_shortcut;
    // Shared with the session-state sinks, which store without looking the state up; each
    // session stores under its own generation.
    std::shared_ptr<session::SessionStore> session_state =
        std::make_shared<session::SessionStore>();
    // The running session's command queue, as the host_ and guest_ commands reach it.
    std::shared_ptr<SessionSlot> session_slot = std::make_shared<SessionSlot>();
    // The session tasks' threads, awaited (for a bounded time) only when the program quits.
    std::shared_ptr<session::TaskThreads> session_threads =
        std::make_shared<session::TaskThreads>();
    // The "ui-publish" thread's queue: the session sink hands it every state it stores. Set when
    // the commands are wired; until then (and once the thread is gone) sends are dropped.
    kt_core::Sender<publish::PublisherMessage> publisher;
    // The account and session server's client; the account commands need it.
    std::shared_ptr<api::Api> api;
    // Recent sessions and guests, fed by every session state; the home and host screens read it.
    std::shared_ptr<history::HistoryStore> history = history::init(settings.folder());
    Locked<std::optional<std::string>> pending_join;
    Locked<std::optional<std::string>> pending_reset;
};

} // namespace kt_desktop::app
