// The DAW in the host session: the bridge's script and the guests on either side of the worker.

#include "daw.hpp"

#include "daw_guest.hpp"
#include "kt_core/log.hpp"
#include "state.hpp"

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
        // A NaN tempo never equals the last one: such a state always goes out.
        auto live = daw_for_guests(state->state);
        if (live != s.daw.live) {
            s.daw.live = std::move(live);
            s.broadcast_ctrl(s.daw.live);
        }
    } else {
        s.daw.script_connected = false;
        s.daw.caps = {};
        s.broadcast_ctrl(s.daw.caps);
        s.emit(host_event::AdapterState{});
    }
}

void greet_daw(HostState& s, std::uint32_t guest) {
    if (!s.daw.adapter) {
        return;
    }
    s.send_ctrl_to_guest(guest, s.daw.caps);
    s.send_ctrl_to_guest(guest, s.daw.live);
}

bool daw_reachable(HostState& s) {
    return (s.daw.adapter && s.daw.script_connected) || s.services.neighbours->daw_link_up();
}

void send_daw_action(HostState& s, std::uint32_t guest, cm::DawAction action) {
    if (!clamp_guest_daw_command(action.command)) {
        refuse_daw_input(s);
        return;
    }
    if (s.daw.adapter && s.daw.script_connected) {
        if (!s.daw.adapter->send(to_bridge(action.command))) {
            // The script reads slower than guests send: the command is dropped, not queued
            // without end.
            refuse_daw_input(s);
        }
        return;
    }
    s.services.neighbours->daw_action(guest, action);
}

void insert_received_file(HostState& s, GuestPeer& g, std::uint64_t id) {
    const auto path = s.services.neighbours->received_file(g.id, id);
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
        g.id, s.services.neighbours->received_file(g.id, id), point->first, point->second, c,
        s.shared->input_counters, s, [&s] { s.services.neighbours->release_held_input(); },
        g.transport);
}

} // namespace kt_session::host
