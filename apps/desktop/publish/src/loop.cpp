/*
 * Feeds session states, audio levels and resync requests to one publisher per window and emits
 * what they return. The caller supplies the time, sleeps until wake_at() and then calls
 * handle_timeout().
 */
#include "kt_desktop/publish/loop.hpp"

#include "kt_desktop/publish/view.hpp"

namespace kt_desktop::publish {

// The order is fixed: other methods reach "main" as windows_[0] and "toolbar" as windows_[1].
PublisherLoop::PublisherLoop(ShellEmitter& shell)
    : shell_(shell), windows_{ViewPublisher("main", true), ViewPublisher("toolbar", false)} {}

void PublisherLoop::handle(PublisherMessage m, Instant now) {
    if (auto* state = std::get_if<message::State>(&m)) {
        on_state(state->state, now);
    } else if (auto* levels = std::get_if<message::Levels>(&m)) {
        on_levels(*levels);
    } else {
        // The last branch assumes a Resync; a further message kind needs a branch before it, or
        // std::get throws.
        on_resync(std::get<message::Resync>(m).label, now);
    }
}

void PublisherLoop::handle_timeout(Instant now) {
    for (ViewPublisher& p : windows_) {
        // The same fullscreen test as in wake_at(). If they differed, an overdue patch could wake
        // the thread again and again without being sent.
        if (p.deadline && !p.in_fullscreen && *p.deadline <= now) {
            emit(p, emit_now(p, now));
        }
    }
}

// The earliest deadline of the windows, or nullopt when there is nothing to wait for but messages.
std::optional<Instant> PublisherLoop::wake_at() const {
    std::optional<Instant> wake;
    for (const ViewPublisher& p : windows_) {
        if (p.deadline && !p.in_fullscreen && (!wake || *p.deadline < *wake)) {
            wake = p.deadline;
        }
    }
    return wake;
}

void PublisherLoop::on_state(const session::SessionState& state, Instant now) {
    kt_json::Value view = build_session_view(state);
    // Each window gets a view of its own: a copy for "main", the built view itself for the last.
    emit(windows_[0], publish_view(windows_[0], view, now));
    emit(windows_[1], publish_view(windows_[1], std::move(view), now));
}

void PublisherLoop::on_levels(const message::Levels& l) {
    // Levels are dropped in fullscreen, not kept for later.
    if (windows_[0].in_fullscreen) {
        return;
    }
    (void)shell_.emit_to(windows_[0].label, "audio-level",
                         audio_level_payload(l.peak_left, l.peak_right, l.rms_left, l.rms_right));
}

// A label that matches no window is ignored.
void PublisherLoop::on_resync(const std::string& label, Instant now) {
    for (ViewPublisher& p : windows_) {
        if (p.label == label) {
            emit(p, resync_view(p, now));
            return;
        }
    }
}

void PublisherLoop::emit(const ViewPublisher& p, std::optional<SessionEvent> event) {
    if (event) {
        emit_session_event(shell_, p.label, std::move(*event));
    }
}

} // namespace kt_desktop::publish
