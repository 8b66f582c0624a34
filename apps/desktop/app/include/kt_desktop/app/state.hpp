#pragma once
// The program's shared state, reached by every command and by shell code outside commands. Each
// part has its own short lock; no lock is held across a wait.

#include "kt_desktop/publish/apply_settings.hpp"
#include "kt_desktop/settings/record.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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

// No session runs. Host and guest states join this variant with the session subsystem.
struct Idle {};
using SessionState = std::variant<Idle>;

// Sends an event to the interface: `payload` is JSON text, to every window when `target` is
// nothing.
using Emit = std::function<void(std::string_view event, std::optional<std::string_view> target,
                                std::string payload)>;

struct AppState {
    AppState(std::filesystem::path data_dir, settings::Settings settings)
        : settings(std::move(data_dir), std::move(settings)) {}

    // The settings in force and the data folder they are saved in.
    publish::SettingsStore settings;
    // The exit-fullscreen shortcut registered for a running session.
    publish::SessionShortcut session_shortcut;
    // Shared with the session-state sinks, which store without looking the state up.
    std::shared_ptr<Locked<SessionState>> session_state = std::make_shared<Locked<SessionState>>();
    Locked<std::optional<std::string>> pending_join;
    Locked<std::optional<std::string>> pending_reset;
};

// The session view document of a state, as the interface's store reads it.
std::string session_view_json(const SessionState& state);

} // namespace kt_desktop::app
