#pragma once
// What the "ui-publish" thread does with each message, apart from waiting: build the view once,
// offer a copy to "main" then "toolbar", emit what each publisher returns, forward meter levels
// to "main" unless it is in guest fullscreen, and send deferred patches when they fall due.
// The thread (publisher_thread) waits on its channel until `wake_at()` and feeds this loop.

#include "kt_desktop/publish/events.hpp"
#include "kt_desktop/publish/publisher.hpp"
#include "kt_desktop/session_state/session_state.hpp"

#include <array>
#include <optional>
#include <string>
#include <variant>

namespace kt_desktop::publish {

namespace message {
struct State {
    session::SessionState state;
};
struct Levels {
    float peak_left = 0;
    float peak_right = 0;
    float rms_left = 0;
    float rms_right = 0;
};
struct Resync {
    std::string label;
};
} // namespace message

using PublisherMessage = std::variant<message::State, message::Levels, message::Resync>;

class PublisherLoop {
public:
    explicit PublisherLoop(ShellEmitter& shell);

    void handle(PublisherMessage message, Instant now);
    // The wait ended without a message: send what is due.
    void handle_timeout(Instant now);
    // The earliest deadline of a window that is not in guest fullscreen; none: wait for ever.
    std::optional<Instant> wake_at() const;

    const ViewPublisher& window(std::size_t i) const { return windows_[i]; }

private:
    void on_state(const session::SessionState& state, Instant now);
    void on_levels(const message::Levels& levels);
    void on_resync(const std::string& label, Instant now);
    void emit(const ViewPublisher& p, std::optional<SessionEvent> event);

    ShellEmitter& shell_;
    // "main" first: every pass over the windows visits them in this order.
    std::array<ViewPublisher, 2> windows_;
};

} // namespace kt_desktop::publish
