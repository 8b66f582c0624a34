#pragma once
// The running session as the commands reach it: nothing, a host task's command sender or a
// guest task's. Queuing never waits for the task; a task that has ended shows as "ended".

#include "kt_core/channel.hpp"
#include "kt_desktop/command/command_error.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace kt_desktop::session {

using command::CommandError;

inline CommandError no_host_session() {
    return {"no_session", "Aucune session hôte."};
}
inline CommandError no_guest_session() {
    return {"no_session", "Aucune session invitée."};
}
inline CommandError session_ended() {
    return {"ended", "La session est terminée."};
}

template <typename HostCmd, typename GuestCmd>
class SessionSlot {
public:
    using HostSender = kt_core::Sender<HostCmd>;
    using GuestSender = kt_core::Sender<GuestCmd>;

    // Holds the host task's sender when the slot is empty; false (the sender dropped) when not.
    bool put_host(HostSender sender) {
        std::lock_guard lock(mutex_);
        if (!std::holds_alternative<std::monostate>(slot_)) {
            return false;
        }
        slot_ = std::move(sender);
        return true;
    }
    // A guest session replaces an earlier guest one (whose sender is handed back, so the caller
    // can tell it to leave); it never replaces a host session.
    std::expected<std::optional<GuestSender>, CommandError> put_guest(GuestSender sender) {
        std::lock_guard lock(mutex_);
        if (std::holds_alternative<HostSender>(slot_)) {
            return std::unexpected(CommandError{"busy", "Une session est déjà en cours."});
        }
        std::optional<GuestSender> old;
        if (auto* g = std::get_if<GuestSender>(&slot_)) {
            old = std::move(*g);
        }
        slot_ = std::move(sender);
        return old;
    }

    std::expected<void, CommandError> send_host(HostCmd cmd) {
        std::lock_guard lock(mutex_);
        return send_locked<HostSender>(std::move(cmd), no_host_session());
    }
    std::expected<void, CommandError> send_guest(GuestCmd cmd) {
        std::lock_guard lock(mutex_);
        return send_locked<GuestSender>(std::move(cmd), no_guest_session());
    }

    // Queues the host task's stop and empties the slot. Without a host session the slot is left
    // as it is: a running guest session is not the host's to end.
    std::expected<void, CommandError> stop_host(HostCmd stop) {
        std::lock_guard lock(mutex_);
        auto* host = std::get_if<HostSender>(&slot_);
        if (host == nullptr) {
            return std::unexpected(no_host_session());
        }
        (void)host->send(std::move(stop));
        slot_ = std::monostate{};
        return {};
    }

    // The user is done with the session's screen: a guest session is told to leave, whatever the
    // slot held goes (a host task whose queue closes ends its session), and `then` runs before
    // the slot is open to another command, so that no new session starts between the two.
    template <typename F>
    void dismiss(GuestCmd leave, F&& then) {
        std::lock_guard lock(mutex_);
        if (auto* guest = std::get_if<GuestSender>(&slot_)) {
            (void)guest->send(std::move(leave));
        }
        slot_ = std::monostate{};
        std::forward<F>(then)();
    }

    // Empties the slot, handing back what it held (the caller tells a guest session to leave).
    std::variant<std::monostate, HostSender, GuestSender> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(slot_, std::monostate{});
    }

    bool holds_host() const {
        std::lock_guard lock(mutex_);
        return std::holds_alternative<HostSender>(slot_);
    }

    bool holds_session() const {
        std::lock_guard lock(mutex_);
        return !std::holds_alternative<std::monostate>(slot_);
    }

private:
    template <typename S, typename C>
    std::expected<void, CommandError> send_locked(C cmd, CommandError none) {
        auto* sender = std::get_if<S>(&slot_);
        if (sender == nullptr) {
            return std::unexpected(std::move(none));
        }
        if (!sender->send(std::move(cmd))) {
            return std::unexpected(session_ended());
        }
        return {};
    }

    mutable std::mutex mutex_;
    std::variant<std::monostate, HostSender, GuestSender> slot_;
};

} // namespace kt_desktop::session
