// The DAW in the host session: the bridge's script and the guests on either side of the worker.

#include "daw.hpp"

#include "daw_guest.hpp"
#include "kt_core/log.hpp"
#include "kt_link_shm/link_reader.hpp"
#include "state.hpp"

#include <cmath>
#include <utility>

namespace kt_session::host {

namespace cm = kt_proto::cm;

namespace {

// The two command lists name the same commands in the same order; only the types differ.
template <typename To, typename From>
To bridge_one(const From& f) {
    if constexpr (requires { f.track, f.value; }) {
        return To{f.track, f.value};
    } else if constexpr (requires { f.track; }) {
        return To{f.track};
    } else if constexpr (requires { f.value; }) {
        return To{f.value};
    } else {
        return To{};
    }
}

kt_daw::DawCommand to_bridge(const kt_proto::DawCommand& command) {
    static_assert(std::variant_size_v<kt_proto::DawCommand> ==
                  std::variant_size_v<kt_daw::DawCommand>);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        kt_daw::DawCommand out;
        ((command.index() == I
              ? (out = bridge_one<std::variant_alternative_t<I, kt_daw::DawCommand>>(
                     std::get<I>(command)),
                 0)
              : 0),
         ...);
        return out;
    }
    (std::make_index_sequence<std::variant_size_v<kt_proto::DawCommand>>{});
}

cm::DawCaps daw_for_guests(const kt_daw::DawCaps& c) {
    return {c.transport,         c.tempo, c.tracks, c.mixer, c.device_params, c.insert_file,
            c.open_plugin_editor};
}

cm::DawState daw_for_guests(const kt_daw::DawState& d) {
    cm::DawState out{d.playing,         d.recording, d.tempo, d.beats,   d.sig_numerator,
                     d.sig_denominator, d.loop,      {},      d.selected};
    out.tracks.reserve(d.tracks.size());
    for (const auto& t : d.tracks) {
        out.tracks.push_back({t.index, t.name, t.color, t.volume, t.pan, t.mute, t.solo, t.armed});
    }
    return out;
}

std::array<std::uint8_t, 7> daw_cap_bytes(const cm::DawCaps& c) {
    return {c.transport,         c.tempo, c.tracks, c.mixer, c.device_params, c.insert_file,
            c.open_plugin_editor};
}

// The one rule for a new DAW state, whoever built it: guests hear of it only when it changed. A NaN
// tempo never equals the last one, so such a state always goes out.
void take_daw_state(HostState& s, cm::DawState live) {
    if (live != s.daw.live) {
        s.daw.live = std::move(live);
        s.broadcast_ctrl(s.daw.live);
    }
}

// Quarter beats at the ring's tempo since the start of the song; 0 without a rate or a positive
// tempo.
double ring_beats(std::int64_t position, std::uint32_t rate, double tempo) {
    if (rate == 0 || !(tempo > 0)) {
        return 0;
    }
    const double beats =
        std::floor(static_cast<double>(position) / rate * tempo / 60.0 * 4.0) / 4.0;
    return std::isfinite(beats) ? beats : 0.0;
}

// The steady clock is CLOCK_MONOTONIC, the clock the plug-in stamps its heartbeat with; the
// worker's own instant (a test's hand-moved one) stands for "now".
std::uint64_t ring_now_ns(Instant now) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

void refuse_daw_input(HostState& s) {
    count(s.shared->input_counters, InputCounter::Refused);
}

// A drag that cannot happen on this system: the guest is told its file stayed in the inbox.
StartDrag no_drag_source() {
    return [](const std::vector<std::filesystem::path>&, std::int32_t,
              std::int32_t) -> std::expected<bool, std::string> {
        return std::unexpected(std::string("no drag-and-drop on this system"));
    };
}

} // namespace

DawBridgeFactory real_daw_bridge() {
    return []() -> std::expected<kt_daw::DawAdapter, std::string> {
        auto adapter = kt_daw::DawAdapter::start(kt_daw::kBridgePort);
        if (!adapter) {
            return std::unexpected(adapter.error().display());
        }
        return std::move(*adapter);
    };
}

void start_daw(HostState& s) {
    if (s.services.daw_bridge) {
        if (auto adapter = s.services.daw_bridge()) {
            s.daw.adapter.emplace(std::move(*adapter));
        } else if (!adapter.error().empty()) {
            KT_LOG_WARN(kLogTarget, "DAW adapter port: {}", adapter.error());
        }
    }
    s.daw.drops = std::make_unique<FileDrops>(
        s.services.start_drag ? s.services.start_drag : no_drag_source(), s.events);
}

void stop_daw(HostState& s) {
    // A drag still running is waited for within its bound; its outcome reaches the shell
    // before the event channel closes.
    s.daw.drops.reset();
    s.daw.adapter.reset();
}

void on_daw_event(HostState& s, kt_daw::DawEvent event) {
    namespace ev = kt_daw::event;
    if (auto* hello = std::get_if<ev::Hello>(&event)) {
        s.daw.script_connected = true;
        s.daw.caps = daw_for_guests(hello->caps);
        s.broadcast_ctrl(s.daw.caps);
        s.emit(host_event::AdapterState{daw_cap_bytes(s.daw.caps),
                                        static_cast<std::uint8_t>(hello->kind),
                                        std::move(hello->version)});
    } else if (auto* state = std::get_if<ev::State>(&event)) {
        take_daw_state(s, daw_for_guests(state->state));
    } else {
        s.daw.script_connected = false;
        s.daw.caps = {};
        s.broadcast_ctrl(s.daw.caps);
        s.emit(host_event::AdapterState{});
    }
}

void daw_ring_tick(HostState& s, Instant now) {
    const auto& section = s.services.link_section;
    if (s.guests.empty() || s.daw.script_connected || !section || section->empty()) {
        return;
    }
    if (!s.daw.link_ring) {
        // No plug-in loaded yet, or no section for this user: asked again on the next tick.
        auto ring = kt_link_shm::LinkRing::open(*section);
        if (!ring) {
            return;
        }
        s.daw.link_ring.emplace(std::move(*ring));
    }
    // Owner and heartbeat are loaded before the transport: a transport read after a fresh
    // heartbeat is at least as new as it.
    const auto ring = kt_link_shm::read_status(*s.daw.link_ring);
    if (!ring.transport_valid(ring_now_ns(now))) {
        return;
    }
    // A NaN or infinite figure would differ from itself on every tick and send guests a state
    // 250 times a second: the plug-in's section is read as if it said 0.
    const double tempo = std::isfinite(ring.tempo) ? ring.tempo : 0.0;
    auto live = s.daw.live;
    live.playing = ring.playing;
    live.tempo = tempo;
    live.beats = ring_beats(ring.position, ring.sample_rate, tempo);
    take_daw_state(s, std::move(live));
}

void greet_daw(HostState& s, std::uint32_t guest) {
    if (!s.daw.adapter) {
        return;
    }
    s.send_ctrl_to_guest(guest, s.daw.caps);
    s.send_ctrl_to_guest(guest, s.daw.live);
}

bool daw_reachable(HostState& s) {
    return s.daw.adapter && s.daw.script_connected;
}

void send_daw_action(HostState& s, cm::DawAction action) {
    if (!clamp_guest_daw_command(action.command)) {
        refuse_daw_input(s);
        return;
    }
    if (!s.daw.adapter->send(to_bridge(action.command))) {
        // The script reads slower than guests send: the command is dropped, not queued without
        // end.
        refuse_daw_input(s);
    }
}

void insert_received_file(HostState& s, GuestPeer& g, std::uint64_t id) {
    const auto path = s.services.files->received_file(g.id, id);
    if (!path) {
        return;
    }
    if (s.daw.adapter && g.rights.files && s.daw.script_connected && s.daw.caps.insert_file) {
        if (!s.daw.adapter->insert_file(path->string())) {
            refuse_daw_input(s);
        }
        return;
    }
    s.send_ctrl_to_guest(g.id, cm::HostNotice{kt_proto::NoticeLevel::Info, kInsertUnavailable});
}

void drop_received_file(HostState& s, GuestPeer& g, std::uint64_t id,
                        std::optional<std::uint32_t> display, std::uint16_t x, std::uint16_t y) {
    if (!s.daw.drops) {
        return;
    }
    const InputLayout layout = current_input_layout(s);
    const auto point = map_guest_point(layout, g.id, display, x, y);
    if (!point) {
        return;
    }
    DropContext c;
    c.allow_direct_drop = s.config.allow_direct_drop;
    c.record_input = s.config.record_input;
    c.files_right = g.rights.files;
    c.control_right = g.rights.control;
    c.desktop = layout.target;
    c.daw_only = s.config.daw_only;
    {
        // Input state first, the region second: the one order both locks are taken in.
        std::lock_guard lock(s.input->mutex);
        const auto& a = s.input->arbiter;
        c.host_override = a.exclusive();
        c.free_policy = a.policy() == 0;
        c.holds_control = a.holder() == g.id;
        if (s.services.daw_region) {
            auto region = s.services.daw_region->read();
            c.daw_only = region.daw_only;
            c.daw_rects = std::move(region.rects);
        }
    }
    s.daw.drops->drop(
        g.id, s.services.files->received_file(g.id, id), point->first, point->second, c,
        s.shared->input_counters, s, [&s] { s.services.input->release_held_input(); }, g.transport);
}

} // namespace kt_session::host
