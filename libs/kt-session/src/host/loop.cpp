// The body of "kt-host-session": start-up, one select over its channels with a named step per
// branch, each timed for the loop statistics, then the end of the session.

#include "kt_core/log.hpp"
#include "kt_core/select.hpp"
#include "kt_daw/dnd.hpp"
#include "kt_rt/tick.hpp"
#include "state.hpp"

namespace kt_session::host {

namespace {

// Appends the handling time of one message to the loop statistics when it goes.
class IterationTimer {
public:
    IterationTimer(LoopStats& stats, Instant taken) : stats_(stats), taken_(taken) {}
    ~IterationTimer() {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(kt_core::Clock::now() - taken_)
                .count();
        stats_.handling_us.push_back(
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(us, 0, UINT32_MAX)));
    }
    IterationTimer(const IterationTimer&) = delete;
    IterationTimer& operator=(const IterationTimer&) = delete;

private:
    LoopStats& stats_;
    Instant taken_;
};

} // namespace

void serve(HostState& s, kt_core::Receiver<HostCommand> commands);

void host_worker_loop(HostConfig config, HostServices services,
                      kt_core::Receiver<HostCommand> commands, kt_core::Sender<HostEvent> events,
                      std::shared_ptr<HostSharedState> shared) {
    if (!services.tick) {
        services.tick = [] { return kt_rt::spawn_tick_thread(std::chrono::milliseconds(4)); };
    }
    if (!services.daw_region) {
        services.daw_region = std::make_shared<kt_daw::DawRegion>(config.daw_only);
    }
    if (!services.displays) {
        // The input thread stamps the clicks it injects into the session's store; the pictures
        // captured after them carry the marks back to the guests.
        services.displays = real_display_streams(
            config, services.now, std::shared_ptr<InputMarkStore>(shared, &shared->input_marks),
            services.daw_region);
    }
    if (!services.audio) {
        services.audio = real_audio_capture(config);
    }
    if (!services.cursor) {
        services.cursor = x_cursor_source();
    }
    if (!services.pointer_overlay) {
        services.pointer_overlay = spawn_pointer_overlay;
    }
    if (!services.daw_bridge) {
        services.daw_bridge = real_daw_bridge();
    }
    if (!services.start_drag) {
        services.start_drag = kt_daw::dnd::start_drag;
    }
    if (!services.link_section) {
        services.link_section = kt_link_shm::kLinkSectionName;
    }
    if (!services.daw_region_poller) {
        services.daw_region_poller = kt_daw::start_daw_region_thread;
    }
    if (!services.slow_queries) {
        services.slow_queries = system_slow_queries();
    }
    auto state = std::make_unique<HostState>(std::move(config), std::move(events),
                                             std::move(shared), std::move(services));
    HostState& s = *state;
    if (!start_up(s)) {
        // Commands first: a caller that saw the event channel close is told "session stopped"
        // rather than having its request queued to a worker that is gone.
        commands.reset();
        state.reset();
        return;
    }
    serve(s, std::move(commands));
    if (s.failure) {
        // As a failed start-up: no goodbye, the shell learns it from the event channel closing.
        KT_LOG_ERROR(kLogTarget, "session ends: {}", *s.failure);
        s.services.displays->stop();
        state.reset();
        return;
    }
    end_session(s);
}

void serve(HostState& s, kt_core::Receiver<HostCommand> commands) {
    kt_core::Select sel;
    const auto command_branch = sel.add(commands);
    const auto peer_branch = sel.add(s.peer_rx);
    const auto outcome_branch = sel.add(s.services.input->control_outcomes());
    const auto feedback_branch = sel.add(s.services.displays->feedback());
    const auto file_branch = sel.add(s.services.files->file_results());
    const auto tick_branch = sel.add(s.services.tick());
    // Without a bridge the branch never fires.
    const auto daw_branch =
        sel.add(s.daw.adapter ? s.daw.adapter->events() : kt_core::never<kt_daw::DawEvent>());
    // Without the slow thread the branch never fires.
    const auto slow_branch = sel.add(s.slow.results);
    for (;;) {
        const std::size_t fired = sel.select();
        const Instant taken = kt_core::Clock::now();
        IterationTimer timer(s.stats, taken);
        if (fired == command_branch) {
            auto command = sel.take(command_branch);
            if (!command || !handle_command(s, std::move(*command))) {
                break;
            }
        } else if (fired == peer_branch) {
            if (auto event = sel.take(peer_branch)) {
                handle_peer_event(s, std::move(*event));
            }
        } else if (fired == outcome_branch) {
            auto outcome = sel.take(outcome_branch);
            if (!outcome) {
                sel.remove(outcome_branch); // the input thread is gone
                continue;
            }
            emit_control_events(s, *outcome);
        } else if (fired == feedback_branch) {
            auto feedback = sel.take(feedback_branch);
            if (!feedback) {
                sel.remove(feedback_branch); // the display side has no encode thread left
                continue;
            }
            s.services.displays->on_feedback(std::move(*feedback), s);
        } else if (fired == file_branch) {
            auto done = sel.take(file_branch);
            if (!done) {
                sel.remove(file_branch); // the file worker is gone
                continue;
            }
            s.services.files->file_work_done(std::move(*done), s);
        } else if (fired == tick_branch) {
            if (!sel.take(tick_branch)) {
                sel.remove(tick_branch);
                continue;
            }
            on_tick(s, s.now());
        } else if (fired == daw_branch) {
            auto event = sel.take(daw_branch);
            if (!event) {
                sel.remove(daw_branch); // the bridge's thread is gone
                continue;
            }
            on_daw_event(s, std::move(*event));
        } else if (fired == slow_branch) {
            auto result = sel.take(slow_branch);
            if (!result) {
                sel.remove(slow_branch);
                continue;
            }
            on_slow_result(s, std::move(*result));
        }
        if (s.failure) {
            break;
        }
    }
    // The select's copy and `commands` go here, before the end of the session: requests sent
    // from now on fail at once with "session stopped".
}

} // namespace kt_session::host
