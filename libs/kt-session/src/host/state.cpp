// The worker's state, its start-up and end, the outbox through which every message to guests
// and every event to the shell goes, and the periodic work of the 4 ms tick.

#include "state.hpp"

#include "kt_core/log.hpp"

#include <algorithm>

namespace kt_session::host {

namespace cm = kt_proto::cm;

HostState::HostState(HostConfig cfg, kt_core::Sender<HostEvent> event_tx,
                     std::shared_ptr<HostSharedState> shared_state, HostServices svc)
    : config(std::move(cfg)), events(std::move(event_tx)), shared(std::move(shared_state)),
      services(std::move(svc)) {
    auto [tx, rx] = kt_core::Channel<PeerEvent>::unbounded();
    peer_tx = std::move(tx);
    peer_rx = std::move(rx);
    quality = config.quality;
    input = std::make_shared<SharedInputState>(config.min_control_hold, config.control_policy,
                                               config.guest_cursors);
    input->filter.region = services.daw_region;
    stats.handling_us.reserve(16'384);
}

std::uint64_t HostState::now_us() const {
    const auto since = now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

GuestPeer* HostState::guest(std::uint32_t id) {
    auto it = guests.find(id);
    return it == guests.end() ? nullptr : &it->second;
}

void HostState::broadcast_ctrl(const kt_proto::ControlMessage& message) {
    const auto bytes = kt_proto::encode_control_message(message);
    for (auto& [id, g] : guests) {
        if (g.ready()) {
            g.transport->send(kt_transport::Lane::Ctrl, bytes);
        }
    }
}

void HostState::send_ctrl_to_guest(std::uint32_t id, const kt_proto::ControlMessage& message) {
    if (auto* g = guest(id)) {
        g->transport->send(kt_transport::Lane::Ctrl, kt_proto::encode_control_message(message));
    }
}

void HostState::emit(HostEvent event) {
    (void)events.send(std::move(event)); // the shell may be gone; nothing to report then
}

std::string HostState::guest_name(std::uint32_t id) const {
    const auto it = guests.find(id);
    return it == guests.end() ? std::string() : it->second.name;
}

std::string HostState::guest_account(std::uint32_t id) const {
    const auto it = guests.find(id);
    return it == guests.end() ? std::string() : it->second.account;
}

void HostState::fail_session(std::string error) {
    if (!failure) {
        failure = std::move(error);
    }
}

namespace {

std::uint32_t choose_display(const std::vector<DisplayRow>& displays, std::uint32_t wanted) {
    const auto has = [&](auto pred) {
        return std::find_if(displays.begin(), displays.end(), pred);
    };
    if (has([&](const DisplayRow& d) { return d.index == wanted; }) != displays.end()) {
        return wanted;
    }
    if (auto it = has([](const DisplayRow& d) { return d.primary; }); it != displays.end()) {
        return it->index;
    }
    return displays.empty() ? wanted : displays.front().index;
}

} // namespace

bool start_up(HostState& s) {
    const Instant now = s.now();
    s.stats.window_start = now;
    start_slow(s);
    s.displays = s.services.displays->displays();
    if (!start_host_audio(s)) {
        return false;
    }
    s.services.midi->start();
    s.services.files->start();
    if (auto started = s.services.input->start(s.input, s.shared); !started) {
        KT_LOG_ERROR(kLogTarget, "host session cannot start: {}", started.error());
        return false;
    }
    start_daw(s);
    s.selected_display = choose_display(s.displays, s.config.display_index);
    s.started_at = now;
    s.timers = {now, now, now};
    refresh_streams(s);
    s.services.displays->announce_displays(s);
    s.emit(s.services.midi->midi_ports());
    return true;
}

void end_session(HostState& s) {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, g] : s.guests) {
        ids.push_back(id);
    }
    for (std::uint32_t id : ids) {
        remove_guest(s, id, "session ended");
    }
    s.services.input->release_held_input();
    s.services.displays->stop();
    stop_host_audio(s);
    stop_daw(s);
    stop_slow(s);
    s.events.reset();
    s.services.midi->stop();
    s.services.files->stop();
    s.services.input->stop();
}

void refresh_streams(HostState& s) {
    std::vector<GuestView> viewers;
    viewers.reserve(s.guests.size());
    for (const auto& [id, g] : s.guests) {
        viewers.push_back({id, g.watched_displays, g.ready(), g.transport, g.media_ready});
    }
    s.services.displays->start_encode_threads(viewers, s.selected_display, s);
    follow_display_choices(s);
}

void follow_display_choices(HostState& s) {
    for (auto& [id, g] : s.guests) {
        auto displays = s.services.displays->guest_displays(id);
        if (!displays.empty()) {
            g.watched_displays = std::move(displays);
        }
    }
}

namespace {

void close_stats_window(HostState& s, Instant now) {
    if (now - s.stats.window_start < LoopStats::kWindow) {
        return;
    }
    s.stats.window_start = now;
    auto list = std::exchange(s.stats.handling_us, {});
    s.stats.handling_us.reserve(16'384);
    if (list.empty()) {
        return;
    }
    std::sort(list.begin(), list.end());
    const std::size_t n = list.size();
    const std::uint32_t p99 = list[99 * (n - 1) / 100];
    const std::uint32_t max = list.back();
    s.shared->loop.p99_us.store(p99, std::memory_order_relaxed);
    s.shared->loop.max_us.store(max, std::memory_order_relaxed);
    s.shared->loop.messages.store(n, std::memory_order_relaxed);
    // One tick period: a message that took longer delayed every periodic step.
    const auto level = max > 4000 ? kt_core::log::Level::Warn : kt_core::log::Level::Info;
    kt_core::log::logf(level, kLogTarget, "host loop: {} iterations, p99 {} µs, max {} µs", n, p99,
                       max);
}

void report_input_stats(HostState& s) {
    std::vector<host_event::InputStats> reports;
    {
        std::lock_guard lock(s.shared->input_stats_mutex);
        for (const auto& [id, g] : s.guests) {
            auto it = s.shared->input_stats.find(id);
            if (g.ready() && it != s.shared->input_stats.end()) {
                reports.push_back(it->second);
                reports.back().guest = id;
            }
        }
    }
    for (auto& r : reports) {
        s.emit(std::move(r));
    }
}

} // namespace

void host_takeover(HostState& s, Instant now) {
    bool on = false;
    if (s.override_mode == 1) {
        on = true;
    } else if (s.override_mode == 2) {
        const auto last = s.services.input->last_host_input();
        on = last && now >= *last && now - *last < s.config.override_grace;
    }
    ArbiterEvents events;
    {
        std::lock_guard lock(s.input->mutex);
        events = s.input->arbiter.set_exclusive(on);
    }
    emit_control_events(s, events);
}

void on_tick(HostState& s, Instant now) {
    close_stats_window(s, now);
    const bool exclusive = [&] {
        std::lock_guard lock(s.input->mutex);
        return s.input->arbiter.exclusive();
    }();
    if (!s.guests.empty() || exclusive) {
        host_takeover(s, now);
    }
    sync_shared_input_state(s);
    pointers_tick(s, now);
    update_host_cursor(s);
    relative_mouse_step(s);
    flush_rt_lanes(s, std::nullopt);
    s.services.displays->tick(now, s);
    if (now - s.timers.encode_check > std::chrono::milliseconds(250)) {
        s.timers.encode_check = now;
        refresh_streams(s);
    }
    check_rejoin_windows(s, now);
    host_audio_tick(s);
    if (now - s.timers.input_stats >= std::chrono::seconds(1)) {
        s.timers.input_stats = now;
        report_input_stats(s);
    }
    slow_tick(s, now);
    daw_ring_tick(s, now);
}

} // namespace kt_session::host
