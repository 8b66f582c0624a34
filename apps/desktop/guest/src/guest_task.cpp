/*
 * Runs a joined session on one thread, from the request to join until the final state is
 * published. start_guest_task moves a GuestRun into that thread, run_guest connects, guest_loop
 * waits on all sources together, and teardown closes down. The handlers share the GuestRun by
 * reference without a lock; only connection attempts run on other threads, and they report back
 * through a queue. Server messages start the engine or answer a re-join, while engine events and
 * commands change the state, which publish copies to the sink. A handler ends the session through
 * end_with, and the loop stops at its next check.
 */
#include "kt_desktop/guest/guest_task.hpp"

#include "kt_core/log.hpp"
#include "kt_core/select.hpp"
#include "kt_desktop/host/helpers.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace kt_desktop::guest {
namespace {

namespace ge = kt_session::guest::guest_event;
namespace gc = kt_session::guest::guest_command;
using kt_session::guest::GuestEvent;
using session::GuestSessionState;
using session::GuestStatus;
using ConnectOutcome = std::expected<signal::SignalPair, std::string>;

// How long teardown waits for a re-join attempt still connecting before leaving it to finish on
// its own (it only posts to a queue nobody reads any more).
constexpr auto kAttemptJoinLimit = std::chrono::seconds(1);

// Everything the session thread works on. Attempt threads get copies of what they need instead of
// a reference to this, because one may outlive it.
struct GuestRun {
    settings::Settings settings;
    GuestServices services;
    std::string display_name;
    GuestSessionState state;
    // Fetched once at start-up and kept until the first offer, when the engine's configuration is
    // built.
    api::IceServers ice;
    signal::SignalPair signal;
    bool listening = false;
    // Null until the first offer has been answered; its presence tells a first offer from a
    // re-join and a peer link from none.
    std::unique_ptr<GuestEngine> engine;
    // Each attempt copies this sender; the one kept here holds the queue open between attempts.
    kt_core::Sender<ConnectOutcome> results_tx;
    kt_core::Receiver<ConnectOutcome> results;
    std::vector<kt_core::JoinHandle> attempts;
    // True from the start of an attempt until its outcome is handled, so that no two run at once.
    bool in_flight = false;
    // The re-join's next wait; a new one replaces the branch the loop selects on.
    std::optional<kt_core::Receiver<kt_core::Instant>> retry;
    // Counts each setting and clearing of `retry`. The loop compares it with the value it last
    // saw, since a replaced timer looks the same as the old one from outside.
    std::uint64_t retry_changes = 0;
    session::GuestTransfers transfers;
    bool transfers_changed = false;
    // Kept because control events carry only a guest's number, which name_of looks up here.
    std::vector<kt_proto::GuestName> participants;
    std::vector<session::HostWindow> host_windows; // the host's DAW windows, as last received
    bool follow_windows = false;
    // Remembers that the meter shows a level, so that one set of zeros follows when the link goes.
    bool levels_sent = false;
    bool ended = false; // a reason was recorded; the loop stops
};

void publish(GuestRun& run) {
    if (run.services.sink) {
        run.services.sink(session::SessionState(run.state));
    }
}

void toolbar_show(GuestRun& run, bool on) {
    if (run.services.toolbar.show) {
        run.services.toolbar.show(on);
    }
}

void send(GuestRun& run, signal::ClientMsg msg) {
    // A socket task that has ended drops what is queued; nothing to do about it here.
    (void)run.signal.sender.send(std::move(msg));
}

// Without an engine the command is dropped. Audio quality and MIDI timing are still recorded in
// the state by on_command, and build_guest_config reads them from there when the offer comes.
void engine_cmd(GuestRun& run, kt_session::guest::GuestCommand cmd) {
    if (run.engine) {
        run.engine->command(std::move(cmd));
    }
}

// Records why the session ends and shows it; the loop then tears down.
void end_with(GuestRun& run, std::string_view reason) {
    // Marking the status before publishing also tells teardown that a reason exists, so it does
    // not put the general one in its place.
    session::mark_guest_ended(run.state, host::end_reason_notice(reason));
    publish(run);
    run.ended = true;
}

// At least 1, also when the hook is missing or reports 0.
std::uint32_t monitor_count(const GuestRun& run) {
    return std::max<std::uint32_t>(run.services.monitors ? run.services.monitors() : 1, 1);
}

std::string signal_path(std::string_view token) {
    return fmt::format("/v1/signal?token={}", token);
}

// ---- start-up ----

// Up to "join" sent; the failure text ends the session before anything reached the server.
std::expected<void, std::string> start_up(GuestRun& run) {
    // The starting state goes out before the requests below, so the interface has something to
    // show while they run.
    publish(run);
    auto ice = run.services.api->ice_servers();
    if (!ice) {
        return std::unexpected(ice.error().message);
    }
    // Fetched before connecting although first needed with the offer: a failure here ends the
    // session before a connection is opened.
    run.ice = std::move(*ice);
    auto token = run.services.api->access_token();
    if (!token) {
        return std::unexpected(token.error().message);
    }
    auto pair = run.services.connect(run.services.api->signal_url(signal_path(*token)));
    if (!pair) {
        return std::unexpected(pair.error());
    }
    run.signal = std::move(*pair);
    send(run, signal::client::Join{run.state.code});
    run.listening = true;
    return {};
}

void start_engine(GuestRun& run, std::string offer) {
    auto config = build_guest_config(run.settings, run.state, run.ice, run.display_name,
                                     run.services.version);
    auto started = run.services.start_engine(std::move(config), std::move(offer));
    if (!started) {
        end_with(run, fmt::format("connect failed: {}", started.error()));
        return;
    }
    // Stored before the full-screen command, which engine_cmd would otherwise drop.
    run.engine = std::move(started->engine);
    if (run.settings.start_fullscreen) {
        engine_cmd(run, gc::SetFullscreen{true});
    }
    // Sent once the engine is running, so the host never gets an answer from an engine that failed
    // to start.
    send(run, signal::client::Answer{std::move(started->answer)});
    publish(run);
}

// ---- re-join ----

void retry_after(GuestRun& run, kt_core::Duration wait) {
    // Replaces a wait that may still be running; the counter makes the loop swap its branch.
    run.retry = run.services.retry_timer(wait);
    ++run.retry_changes;
}

void no_retry(GuestRun& run) {
    run.retry.reset();
    ++run.retry_changes;
}

// Fetches a token and connects on a separate thread, so that the loop goes on serving the engine
// and the commands meanwhile. The outcome comes back through the results queue to on_attempt.
void start_attempt(GuestRun& run) {
    run.in_flight = true;
    auto attempt = kt_core::spawn(
        "guest signal connect",
        [api = run.services.api, connect = run.services.connect, tx = run.results_tx]() {
            // Starts as an error because a default expected would hold a SignalPair; both branches
            // below overwrite it.
            ConnectOutcome outcome = std::unexpected(std::string());
            if (auto token = api->access_token(); !token) {
                outcome = std::unexpected(token.error().message);
            } else {
                outcome = connect(api->signal_url(signal_path(*token)));
            }
            // A task that has ended closed the queue: the new connection closes with the outcome.
            (void)tx.send(std::move(outcome));
        });
    // With no thread there will be no outcome to clear the flag, so it is cleared here and the
    // next try is left to the timer.
    if (!attempt) {
        run.in_flight = false;
        retry_after(run, run.services.retry_after_failure);
        return;
    }
    // Drops the handles of finished attempts, so the list does not grow through a long outage.
    std::erase_if(run.attempts, [](const kt_core::JoinHandle& h) { return h.finished(); });
    run.attempts.push_back(std::move(*attempt));
}

void on_attempt(GuestRun& run, ConnectOutcome outcome) {
    run.in_flight = false;
    if (!run.state.reconnecting) {
        return; // the link came back meanwhile; a new connection closes unused
    }
    if (!outcome) {
        KT_LOG_INFO("kestrune_lib::guest", "re-join: signalling unreachable ({}), retrying",
                    outcome.error());
        retry_after(run, run.services.retry_after_failure);
        return;
    }
    // The old pair lives in `previous` until the function returns, so Leave can still be queued on
    // it after the swap. The loop then has to select on the new receiver. The next wait is set by
    // answer_rejoin, or by on_server_closed if this connection closes first.
    signal::SignalPair previous = std::exchange(run.signal, std::move(*outcome));
    run.listening = true;
    (void)previous.sender.send(signal::client::Leave{});
    send(run, signal::client::Rejoin{run.state.code});
}

void on_retry_deadline(GuestRun& run) {
    // The timer has fired and is cleared first: left in place, it would make on_server_closed and
    // a repeated link loss believe that a retry is still coming.
    no_retry(run);
    // The link may have come back while the timer ran; then nothing is started.
    if (run.state.reconnecting && !run.in_flight) {
        start_attempt(run);
    }
}

// Needs a running engine, which on_server_msg has checked. A wait is set even after a good answer:
// if the link is not back when it ends, a new attempt starts, and LinkRestored cancels it
// otherwise.
void answer_rejoin(GuestRun& run, std::string offer) {
    auto answer = run.engine->rejoin(std::move(offer));
    if (answer) {
        send(run, signal::client::Answer{std::move(*answer)});
        retry_after(run, run.services.retry_after_answer);
    } else {
        KT_LOG_WARN("kestrune_lib::guest", "re-join: {}", answer.error());
        retry_after(run, run.services.retry_after_failure);
    }
    publish(run);
}

// ---- server messages ----

void on_server_closed(GuestRun& run) {
    run.listening = false;
    // Without an engine there is no peer link yet, so losing the server ends the session.
    if (!run.engine) {
        end_with(run, "server lost");
        return;
    }
    // The session goes on over the peer link; only a re-join needs the server again.
    if (run.state.reconnecting && !run.in_flight && !run.retry) {
        retry_after(run, run.services.retry_after_close);
    }
}

void on_server_msg(GuestRun& run, signal::ServerMsg msg) {
    namespace sv = signal::server;
    if (const auto* waiting = std::get_if<sv::Waiting>(&msg)) {
        // Once the engine runs, a late Waiting must not set the status back.
        if (!run.engine) {
            run.state.status = GuestStatus::waiting;
            run.state.host_name = waiting->host_name;
        }
    } else if (auto* offer = std::get_if<sv::Offer>(&msg)) {
        // The same message has two meanings: the first offer starts the engine, later ones answer
        // a re-join on the engine that already runs.
        if (run.engine) {
            answer_rejoin(run, std::move(offer->sdp));
            return;
        }
        // Published before the engine starts, so the interface shows the joining state meanwhile.
        // start_engine publishes its own result, hence the return.
        run.state.status = GuestStatus::joining;
        publish(run);
        start_engine(run, std::move(offer->sdp));
        return;
    } else if (const auto* rejected = std::get_if<sv::Rejected>(&msg)) {
        end_with(run, rejected->reason);
        return;
    } else if (std::holds_alternative<sv::SessionEnded>(msg)) {
        // While the peer link runs the host may still be there; only its engine can tell.
        if (!run.engine || run.state.reconnecting) {
            end_with(run, "host ended");
            return;
        }
    } else if (const auto* error = std::get_if<sv::ServerError>(&msg)) {
        // Ends the session with or without a running engine.
        end_with(run, error->message);
        return;
    }
    publish(run);
}

// ---- engine events ----

std::optional<std::string> name_of(const GuestRun& run, std::optional<std::uint32_t> id) {
    if (!id) {
        return std::nullopt;
    }
    // A number with no known name gives nothing; apply_event asks again when a new list of names
    // arrives.
    for (const auto& p : run.participants) {
        if (p.guest == *id) {
            return p.name;
        }
    }
    return std::nullopt;
}

// Action 0 leaves full screen and 1 toggles it, 2 to 5 go to the toolbar's hook, and 6 and 7 pick
// the first and second display row. For example, 7 gives position 1 and uses the index stored in
// displays[1], which need not be 1. A position beyond the list is ignored.
void on_shortcut(GuestRun& run, std::uint8_t action) {
    GuestSessionState& s = run.state;
    if (action == 0 || action == 1) {
        s.fullscreen = action == 1 ? !s.fullscreen : false;
        engine_cmd(run, gc::SetFullscreen{s.fullscreen});
        // Leaving full screen brings the toolbar back, as the FullscreenLeft event does when the
        // engine leaves it by itself.
        if (!s.fullscreen) {
            toolbar_show(run, true);
        }
        publish(run);
    } else if (action == 6 || action == 7) {
        const std::size_t pos = action - 6U;
        if (pos < s.displays.size() && run.engine) {
            const std::uint32_t index = s.displays[pos].index;
            if (s.multi_display) {
                engine_cmd(run, gc::ShowDisplay{index});
            } else {
                engine_cmd(run, gc::SelectDisplay{index});
            }
        }
    } else if (action >= 2 && action <= 5 && run.services.toolbar.app_action) {
        run.services.toolbar.app_action(action);
    }
}

// A file event of the engine as the transfer table reads it.
session::TransferEvent transfer_event_of(kt_files::FileEvent event) {
    namespace fe = kt_files::file_event;
    namespace te = session::transfer_event;
    // The event is taken by value, so its strings can be moved into the result. The assertion in
    // the last branch stops the build if a new event type is added without a case.
    return std::visit(
        [](auto& e) -> session::TransferEvent {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, fe::Queued>) {
                // The table names a folder's batch after the path's first component.
                std::string path = e.folder.empty() ? std::string() : e.folder + "/" + e.name;
                // The path had to be built before this line, which moves the name out. Folder
                // "Drums" and name "kick.wav" give "Drums/kick.wav"; a file without a folder gets
                // an empty path.
                return te::Queued{std::move(e.name), std::move(path), e.id, e.size};
            } else if constexpr (std::is_same_v<E, fe::Progress>) {
                return te::Progress{e.id, e.sent, e.total};
            } else if constexpr (std::is_same_v<E, fe::Done>) {
                return te::Done{e.id, e.existing};
            } else if constexpr (std::is_same_v<E, fe::Failed>) {
                return te::Failed{std::move(e.name), std::move(e.text), e.id};
            } else if constexpr (std::is_same_v<E, fe::Paused>) {
                return te::Paused{e.id, e.paused};
            } else if constexpr (std::is_same_v<E, fe::Cancelled>) {
                return te::Cancelled{e.id};
            } else {
                static_assert(std::is_same_v<E, fe::Skipped>);
                return te::Skipped{std::move(e.names)};
            }
        },
        event);
}

void on_host_windows(GuestRun& run, const std::vector<kt_proto::WindowEntry>& entries) {
    GuestSessionState& s = run.state;
    // Each report replaces the whole list. The rectangles are kept along with the rows' texts
    // because zoom_window looks them up here.
    run.host_windows.clear();
    run.host_windows.reserve(entries.size());
    for (const auto& e : entries) {
        // The host marks its DAW's main window 0 and every other window of it (a plug-in's
        // editor, a mixer) 1.
        run.host_windows.push_back({e.window,
                                    e.title,
                                    e.process,
                                    e.kind.value == 1,
                                    {e.rect.x, e.rect.y, e.rect.w, e.rect.h}});
    }
    s.windows = session::window_rows(run.host_windows);
    // A zoom into a window that has gone would frame whatever is there now.
    if (s.zoomed_window && std::none_of(run.host_windows.begin(), run.host_windows.end(),
                                        [&](const auto& w) { return w.id == *s.zoomed_window; })) {
        s.zoomed_window.reset();
        engine_cmd(run, gc::ZoomWindow{std::nullopt});
    }
}

// Looks the id up in the last list received; a missing or unknown id leaves `window` empty. The
// engine is told the result either way.
void zoom_window(GuestRun& run, std::optional<std::uint64_t> id) {
    std::optional<std::array<std::uint16_t, 4>> window;
    const auto found = std::find_if(run.host_windows.begin(), run.host_windows.end(),
                                    [&](const auto& w) { return id && w.id == *id; });
    if (found != run.host_windows.end()) {
        window = found->rect;
    }
    const auto zoom = session::zoom_rect_for_window(window);
    std::optional<kt_proto::Rect16> region;
    if (zoom) {
        region = kt_proto::Rect16{(*zoom)[0], (*zoom)[1], (*zoom)[2], (*zoom)[3]};
    }
    engine_cmd(run, gc::ZoomWindow{region});
    // The id is remembered only if there was a rectangle to zoom to, so the state never names a
    // window the engine was not asked to frame.
    run.state.zoomed_window = zoom ? id : std::nullopt;
}

// true: publish.
bool apply_event(GuestRun& run, GuestEvent& event) {
    GuestSessionState& s = run.state;
    if (const auto* up = std::get_if<ge::LinkUp>(&event)) {
        s.relayed = up->relayed;
    } else if (std::holds_alternative<ge::LinkLost>(event)) {
        s.reconnecting = true;
        // The figures belong to the link that was lost; the next Stats event fills them again.
        s.stats.reset();
        // A loss reported again while a retry waits keeps the retry's pacing.
        if (!run.in_flight && !run.retry) {
            // The first attempt after a loss starts at once; waits apply to the ones after it.
            start_attempt(run);
        }
    } else if (std::holds_alternative<ge::LinkRestored>(event)) {
        // An attempt may still be connecting; with this flag cleared, on_attempt discards its
        // connection.
        s.reconnecting = false;
        no_retry(run);
    } else if (const auto* hello = std::get_if<ge::Welcome>(&event)) {
        s.status = GuestStatus::connected;
        // A retry wait that is still running finds this flag cleared in on_retry_deadline and
        // starts nothing.
        s.reconnecting = false;
        s.me = hello->guest_id;
        s.host_name = hello->host_name;
        s.can_request_control = hello->permissions.control;
        s.can_send_files = hello->permissions.files;
        s.can_send_midi = hello->permissions.midi;
        toolbar_show(run, true);
    } else if (const auto* rights = std::get_if<ge::PermissionsChanged>(&event)) {
        s.can_request_control = rights->permissions.control;
        s.can_send_files = rights->permissions.files;
        s.can_send_midi = rights->permissions.midi;
    } else if (const auto* control = std::get_if<ge::ControlState>(&event)) {
        // The holder's number means something only while holder_present is set.
        s.holder = control->holder_present != 0 ? std::optional(control->holder) : std::nullopt;
        s.holder_name = name_of(run, s.holder);
        s.controlling = control->i_hold != 0;
        s.host_override = control->host_override != 0;
    } else if (auto* names = std::get_if<ge::GuestNames>(&event)) {
        run.participants = std::move(names->names);
        // The names can arrive after the control event, so the holder's name is looked up again.
        s.holder_name = name_of(run, s.holder);
    } else if (const auto* plain = std::get_if<ge::HostList>(&event)) {
        // A detailed layout of several displays wins over the plain list.
        if (s.multi_display) {
            return false;
        }
        std::vector<session::PlainDisplay> list;
        for (const auto& d : plain->list) {
            list.push_back({d.name, d.index, d.w, d.h, d.primary});
        }
        s.displays = session::display_rows_plain(list);
    } else if (const auto* placed = std::get_if<ge::DisplayList>(&event)) {
        // A layout of a single display clears the flag and leaves the rows alone; the next plain
        // list then fills them.
        s.multi_display = placed->displays.size() >= 2;
        if (s.multi_display) {
            std::vector<session::PlacedDisplay> list;
            for (const auto& d : placed->displays) {
                list.push_back({d.name, d.index, d.w, d.h, d.primary, d.x, d.y, d.has_daw});
            }
            s.displays = session::display_rows_placed(list);
        }
    } else if (auto* live = std::get_if<ge::DisplayAvailability>(&event)) {
        s.live_displays = std::move(live->live);
        s.unavailable_displays = std::move(live->unavailable);
    } else if (const auto* mode = std::get_if<ge::DisplaySelection>(&event)) {
        s.display_mode =
            mode->mode != 0 ? session::DisplayMode::windows : session::DisplayMode::tabs;
        s.display_index = mode->selected;
        // Read again here, since monitors may have been plugged in or removed since the session
        // started.
        s.guest_monitors = monitor_count(run);
    } else if (const auto* figures = std::get_if<ge::Stats>(&event)) {
        // What the guest measured and reported to the host, as the host's row shows it too.
        s.stats = host::stats_from_report(figures->stats.report, figures->stats.link.relayed);
        s.relayed = s.stats->relayed;
    } else if (auto* notice = std::get_if<ge::EngineNotice>(&event)) {
        s.notice = session::Notice::plain(std::move(notice->text));
    } else if (std::holds_alternative<ge::FullscreenLeft>(event)) {
        s.fullscreen = false;
        toolbar_show(run, true);
    } else if (const auto* shortcut = std::get_if<ge::ShortcutPressed>(&event)) {
        on_shortcut(run, shortcut->action);
        // on_shortcut publishes for itself where it changes the state, so a second copy is not
        // asked for.
        return false;
    } else if (const auto* area = std::get_if<ge::WindowArea>(&event)) {
        if (run.services.toolbar.place) {
            run.services.toolbar.place(area->x, area->y, area->width);
        }
        return false;
    } else if (std::holds_alternative<ge::WindowClosed>(event)) {
        // The engine decides what a closed stream window means; the view only refreshes.
    } else if (const auto* zoom = std::get_if<ge::ViewScale>(&event)) {
        // Compared with the last published scale, not the last received, so slow changes still add
        // up: from 1.0, a report of 1.006 is skipped and a following 1.012 is shown.
        if (std::abs(zoom->scale - s.view_zoom) < 0.01F) {
            return false;
        }
        s.view_zoom = zoom->scale;
    } else if (const auto* hover = std::get_if<ge::PictureHover>(&event)) {
        s.drop_target = hover->position;
    } else if (auto* file = std::get_if<ge::FileSend>(&event)) {
        // Rows follow on the transfer timer: a busy send reports far more often than is shown.
        run.transfers.apply(transfer_event_of(std::move(file->event)));
        run.transfers_changed = true;
        return false;
    } else if (auto* midi = std::get_if<ge::MidiInputState>(&event)) {
        s.midi_input = std::move(midi->name);
    } else if (const auto* listed = std::get_if<ge::HostEntries>(&event)) {
        on_host_windows(run, listed->entries);
    } else if (const auto* ended = std::get_if<ge::Ended>(&event)) {
        end_with(run, ended->reason);
        // end_with has already published the final state.
        return false;
    } else {
        return false; // nothing the guest view shows
    }
    return true;
}

// ---- commands ----

void on_command(GuestRun& run, GuestTaskCommand& cmd) {
    // One branch per command type. Most change the engine, the state or both and then publish at
    // the end; the command is passed by reference so that its strings can be moved out.
    GuestSessionState& s = run.state;
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, guest_cmd::Leave>) {
                end_with(run, "left");
            } else if constexpr (std::is_same_v<C, guest_cmd::RequestControl>) {
                engine_cmd(run, gc::RequestControl{});
                s.notice.reset();
            } else if constexpr (std::is_same_v<C, guest_cmd::ReleaseControl>) {
                engine_cmd(run, gc::ReleaseControl{});
            } else if constexpr (std::is_same_v<C, guest_cmd::SetAudioQuality>) {
                // Any word but "standard" counts as studio, an empty one included.
                const bool studio = c.word != "standard";
                engine_cmd(run, gc::SetStudioAudio{studio});
                s.audio_quality =
                    studio ? session::AudioQuality::studio : session::AudioQuality::standard;
            } else if constexpr (std::is_same_v<C, guest_cmd::SetMidiTiming>) {
                // Likewise, any word but "tight" means stable.
                const bool stable = c.word != "tight";
                engine_cmd(run, gc::SetMidiTiming{stable});
                s.midi_timing =
                    stable ? session::MidiTimingMode::stable : session::MidiTimingMode::tight;
            } else if constexpr (std::is_same_v<C, guest_cmd::SetBufferMode>) {
                const auto mode = session::buffer_mode_from_setting(c.word);
                engine_cmd(run, gc::SetBufferMode{static_cast<std::uint8_t>(mode)});
                s.buffer_mode = mode;
            } else if constexpr (std::is_same_v<C, guest_cmd::SetFullscreen>) {
                engine_cmd(run, gc::SetFullscreen{c.on});
                s.fullscreen = c.on;
            } else if constexpr (std::is_same_v<C, guest_cmd::SelectDisplay>) {
                engine_cmd(run, gc::SelectDisplay{c.index});
            } else if constexpr (std::is_same_v<C, guest_cmd::ShowDisplay>) {
                engine_cmd(run, gc::ShowDisplay{c.index});
            } else if constexpr (std::is_same_v<C, guest_cmd::DisplayShortcut>) {
                // A position past the last row is ignored, such as 2 when two displays are listed.
                if (c.position < s.displays.size() && run.engine) {
                    const std::uint32_t index = s.displays[c.position].index;
                    if (s.multi_display) {
                        engine_cmd(run, gc::ShowDisplay{index});
                    } else {
                        engine_cmd(run, gc::SelectDisplay{index});
                    }
                }
            } else if constexpr (std::is_same_v<C, guest_cmd::SendFiles>) {
                // Rows appear as the engine reports the files it planned.
                engine_cmd(run, gc::SendFiles{{c.paths.begin(), c.paths.end()}, {}});
            } else if constexpr (std::is_same_v<C, guest_cmd::SetMidiInput>) {
                // The view's input follows the engine's report of what it opened.
                engine_cmd(run, gc::SetMidiInput{std::move(c.name)});
            } else if constexpr (std::is_same_v<C, guest_cmd::PauseFiles>) {
                // The engine takes one file at a time, so a batch becomes one command per id.
                for (const std::uint64_t id : c.ids) {
                    engine_cmd(run, gc::PauseFile{id, c.paused});
                }
            } else if constexpr (std::is_same_v<C, guest_cmd::CancelFiles>) {
                for (const std::uint64_t id : c.ids) {
                    engine_cmd(run, gc::CancelFile{id});
                }
            } else if constexpr (std::is_same_v<C, guest_cmd::SetDisplayMode>) {
                // The state is left as it is; the view changes when the engine reports
                // DisplaySelection.
                engine_cmd(run, gc::SetDisplayMode{c.per_display});
            } else if constexpr (std::is_same_v<C, guest_cmd::FocusWindow>) {
                engine_cmd(run, gc::FocusWindow{c.id});
            } else if constexpr (std::is_same_v<C, guest_cmd::ZoomWindow>) {
                zoom_window(run, c.id);
            } else if constexpr (std::is_same_v<C, guest_cmd::DawAction>) {
                engine_cmd(run, gc::DawAction{std::move(c.action)});
            } else if constexpr (std::is_same_v<C, guest_cmd::InsertFile>) {
                engine_cmd(run, gc::InsertFile{c.id});
            } else if constexpr (std::is_same_v<C, guest_cmd::SetVolume>) {
                engine_cmd(run, gc::SetVolume{c.volume});
            } else if constexpr (std::is_same_v<C, guest_cmd::SetHearingProtection>) {
                engine_cmd(run, gc::SetHearingProtection{c.on});
            } else if constexpr (std::is_same_v<C, guest_cmd::SetExclusive>) {
                engine_cmd(run, gc::SetExclusiveOutput{c.on});
            } else if constexpr (std::is_same_v<C, guest_cmd::ClearSkipped>) {
                // Both copies have to go: clearing the state alone would let the next transfer
                // tick bring the old names back from the table.
                run.transfers.clear_skipped();
                s.skipped.clear();
            } else if constexpr (std::is_same_v<C, guest_cmd::ResetView>) {
                engine_cmd(run, gc::FollowWindow{std::nullopt});
                return; // no hand-over
            } else if constexpr (std::is_same_v<C, guest_cmd::SetViewOptions>) {
                engine_cmd(run, gc::SetViewOption{c.wheel_zoom});
                engine_cmd(run, gc::SetSharpening{c.sharpening});
                run.follow_windows = c.follow_windows;
                return; // no hand-over
            } else {
                // The condition depends on C, so it fails the build only if a command type reaches
                // this branch.
                static_assert(sizeof(C) == 0, "a guest task command is left unhandled");
            }
            // Leave has already published through end_with.
            if (!run.ended) {
                publish(run);
            }
        },
        cmd);
}

// ---- timers ----

void on_level_tick(GuestRun& run) {
    if (!run.services.levels) {
        return;
    }
    // The loop calls this only with an engine, so the pointer below is valid. While the link is
    // down no levels are read.
    if (run.state.status == GuestStatus::connected && !run.state.reconnecting) {
        auto raw = run.engine->levels();
        for (float& v : raw) {
            v = meter_level(v);
        }
        run.services.levels(raw);
        run.levels_sent = true;
    } else if (run.levels_sent) {
        run.levels_sent = false;
        // Sets the meter to zero once after the link is lost; later ticks send nothing until
        // levels flow again.
        run.services.levels({0, 0, 0, 0});
    }
}

void on_transfer_tick(GuestRun& run) {
    if (!run.transfers_changed) {
        return;
    }
    // However many file events came in since the last tick, they lead to one copy of the rows and
    // one publish.
    run.transfers_changed = false;
    run.state.transfers = run.transfers.rows();
    run.state.batches = run.transfers.batches();
    run.state.skipped = run.transfers.skipped();
    publish(run);
}

// The next tick of a timer that skips what it missed: whole periods from its start.
kt_core::Instant next_tick(kt_core::Instant start, kt_core::Duration period, kt_core::Instant now) {
    // The result lies after `now` and stays on the grid set by `start`. With a 50 ms period and
    // 130 ms gone, 130 / 50 gives 2, plus 1 is 3, so the next tick is at 150 ms. The period must
    // not be zero.
    const auto periods = (now - start) / period + 1;
    return start + periods * period;
}

// ---- the loop ----

void guest_loop(GuestRun& run, const kt_core::Receiver<GuestTaskCommand>& commands) {
    kt_core::Select sel;
    auto signal_branch = sel.add(run.signal.receiver);
    const auto results = sel.add(run.results);
    const auto cmds = sel.add(commands);
    std::optional<kt_core::Branch<GuestEvent>> events;
    const kt_core::Instant start = kt_core::Clock::now();
    // Both timers begin as due, so the first turn may tick at once; the transfer tick then finds
    // nothing changed.
    kt_core::Instant level_at = start;
    kt_core::Instant transfer_at = start;
    // A flag beside the branch rather than an optional: g++ 12 at -O2 takes the optional's branch
    // for uninitialised once it is reset inside the loop.
    kt_core::Branch<kt_core::Instant> retry_branch{};
    bool retrying = false;
    std::uint64_t retry_seen = 0;

    while (!run.ended) {
        // The engine appears while the loop runs, so its events are added on the first turn after
        // that, and once only.
        if (run.engine && !events) {
            events = sel.add(run.engine->events());
        }
        kt_core::Instant deadline = transfer_at;
        // Without an engine the level tick does not run and level_at stays in the past. Counting
        // it here would make each wait return at once and keep the thread spinning.
        if (run.engine) {
            deadline = std::min(deadline, level_at);
        }
        // Handlers only change run.retry; the selection is brought in line here, before the next
        // wait. The old branch goes first, and none is added if the wait was cancelled.
        if (retry_seen != run.retry_changes) {
            if (retrying) {
                sel.remove(retry_branch);
                retrying = false;
            }
            if (run.retry) {
                retry_branch = sel.add(*run.retry);
                retrying = true;
            }
            retry_seen = run.retry_changes;
        }
        const auto fired = sel.select_until(deadline);
        // No source fired before the deadline. Both timers are checked, since both may be due on
        // the same turn.
        if (!fired) {
            const auto now = kt_core::Clock::now();
            if (run.engine && now >= level_at) {
                on_level_tick(run);
                level_at = next_tick(start, run.services.level_period, now);
            }
            if (now >= transfer_at) {
                on_transfer_tick(run);
                transfer_at = next_tick(start, run.services.transfer_period, now);
            }
        } else if (retrying && *fired == retry_branch) {
            (void)sel.take(retry_branch);
            // Clears run.retry and bumps the counter, so the spent branch is removed on the next
            // turn.
            on_retry_deadline(run);
        } else if (*fired == signal_branch) {
            auto msg = sel.take(signal_branch);
            if (!msg) {
                // Removed because a closed queue has nothing more to deliver; the loop itself may
                // go on over the peer link.
                sel.remove(signal_branch);
                on_server_closed(run);
            } else {
                on_server_msg(run, std::move(*msg));
            }
        } else if (*fired == results) {
            auto outcome = sel.take(results);
            if (outcome) {
                // Worked out before the call, which moves the outcome away. It is the same
                // condition under which on_attempt swaps run.signal.
                const bool replaced = run.state.reconnecting && outcome->has_value();
                on_attempt(run, std::move(*outcome));
                if (replaced) {
                    // The selection still watches the old connection; without this switch the
                    // host's new offer would never be seen.
                    sel.remove(signal_branch);
                    signal_branch = sel.add(run.signal.receiver);
                }
            }
        } else if (events && *fired == *events) {
            auto event = sel.take(*events);
            if (!event) {
                // No reason is recorded on this way out, nor when the command queue closes below;
                // teardown then fills in the general one.
                return; // the engine has stopped
            }
            if (apply_event(run, *event)) {
                publish(run);
            }
        } else if (*fired == cmds) {
            auto cmd = sel.take(cmds);
            if (!cmd) {
                return; // the shell dropped the session
            }
            on_command(run, *cmd);
        }
    }
}

// The order matters: Leave is queued while the connection is still open, the engine is stopped
// before it is destroyed, and the last state goes out once the engine has been dealt with.
void teardown(GuestRun& run) {
    toolbar_show(run, false);
    send(run, signal::client::Leave{});
    if (run.engine) {
        run.engine->stop(run.services.stop_limit);
        run.engine.reset();
    }
    // Reached without a recorded reason when the engine's events or the commands ran out.
    if (run.state.status != GuestStatus::ended) {
        session::mark_guest_ended(run.state, host::end_reason_notice("ended"));
    }
    publish(run);
    run.signal = {};
    // The results queue closes before the attempts are waited for, so an attempt that still
    // connects cannot hand its connection to a session that is over. Each is then given up to a
    // second.
    run.results = {};
    run.results_tx = {};
    for (auto& attempt : run.attempts) {
        (void)attempt.join_for(kAttemptJoinLimit);
    }
}

void run_guest(GuestRun run, kt_core::Receiver<GuestTaskCommand> commands) {
    // A failed start skips teardown: there is no engine to stop, no join was sent and the toolbar
    // was never shown.
    if (auto started = start_up(run); !started) {
        session::mark_guest_ended(run.state, host::end_reason_notice(started.error()));
        publish(run);
        return;
    }
    auto [tx, rx] = kt_core::Channel<ConnectOutcome>::unbounded();
    // Both ends are in place before the loop starts, because it selects on this queue from its
    // first turn.
    run.results_tx = std::move(tx);
    run.results = std::move(rx);
    guest_loop(run, commands);
    teardown(run);
}

} // namespace

float meter_level(float value) {
    if (!std::isfinite(value)) {
        return 0.0F;
    }
    return static_cast<float>(std::round(std::clamp(value, 0.0F, 2.0F) * 1000.0) / 1000.0);
}

// Returns as soon as the thread runs, before anything is connected. An error from here means that
// the thread could not start; later failures reach the caller through the sink as an ended state.
std::expected<GuestTask, std::string> start_guest_task(settings::Settings settings,
                                                       std::string display_name, std::string code,
                                                       GuestServices services) {
    auto [tx, rx] = kt_core::Channel<GuestTaskCommand>::unbounded();
    GuestRun run;
    run.settings = std::move(settings);
    run.services = std::move(services);
    run.display_name = std::move(display_name);
    run.follow_windows = run.settings.follow_windows;
    // Comes after the moves above, since it reads the settings and the monitor hook from `run`.
    run.state = GuestSessionState::starting(std::move(code), run.settings, monitor_count(run));
    auto thread =
        kt_core::spawn("guest session task", [run = std::move(run), rx = std::move(rx)]() mutable {
            run_guest(std::move(run), std::move(rx));
        });
    if (!thread) {
        return std::unexpected(std::string("could not start the guest session task"));
    }
    // The caller now holds the command sender; once it and its copies are gone, the loop ends the
    // session.
    return GuestTask{std::move(tx), std::move(*thread)};
}

} // namespace kt_desktop::guest
