#include "kt_desktop/host/host_events.hpp"

#include "kt_desktop/host/helpers.hpp"

#include <algorithm>
#include <filesystem>
#include <type_traits>

namespace kt_desktop::host {
namespace {

namespace ev = kt_session::host::host_event;
using session::HostSessionState;

constexpr EventEffect kPublish{true, false};
constexpr EventEffect kTick{false, true};
constexpr EventEffect kNothing{false, false};

session::GuestRow* row_of(HostSessionState& state, std::uint32_t pid) {
    const auto it = std::find_if(state.guests.begin(), state.guests.end(),
                                 [&](const session::GuestRow& g) { return g.pid == pid; });
    return it == state.guests.end() ? nullptr : &*it;
}

std::string guest_name(HostSessionState& state, std::uint32_t pid) {
    const session::GuestRow* row = row_of(state, pid);
    return row ? row->name : std::string();
}

EventEffect on_hello(HostSessionState& state, const GuestBook& book, const ev::GuestHello& e) {
    session::GuestRow* row = row_of(state, e.guest);
    if (row == nullptr) {
        // Admitted outside the signalling conversation: it gets the defaults like any other.
        session::GuestRow fresh;
        fresh.pid = e.guest;
        fresh.permissions = book.default_permissions;
        state.guests.push_back(std::move(fresh));
        row = &state.guests.back();
    }
    row->connected = true;
    row->reconnecting = false;
    row->relayed = e.relayed != 0;
    row->name = e.name;
    return kPublish;
}

EventEffect on_link_lost(HostSessionState& state, const ev::LinkLost& e) {
    if (session::GuestRow* row = row_of(state, e.guest)) {
        row->connected = false;
        row->reconnecting = true;
        row->stats.reset();
    }
    state.remove_control_requests(e.guest);
    return kPublish;
}

EventEffect on_removed(HostSessionState& state, GuestBook& book, const ev::GuestRemoved& e) {
    state.remove_guest_entries(e.guest);
    state.remove_control_requests(e.guest);
    // A late answer from the guest's old signalling id must not reach a pid that is gone.
    std::erase_if(book.guest_pids, [&](const auto& entry) { return entry.second == e.guest; });
    return kPublish;
}

EventEffect on_control_requested(HostSessionState& state, const ev::ControlRequested& e) {
    const bool listed =
        std::any_of(state.control_requests.begin(), state.control_requests.end(),
                    [&](const session::ControlRequestRow& r) { return r.pid == e.guest; });
    if (!listed) {
        state.control_requests.push_back({e.name, e.guest});
    }
    return kPublish;
}

EventEffect on_control_changed(HostSessionState& state, const ev::ControlChanged& e) {
    state.holder = e.holder;
    state.host_override = e.host_override;
    if (e.holder) {
        state.remove_control_requests(*e.holder);
    }
    return kPublish;
}

std::optional<std::uint64_t> file_size(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return size;
}

EventEffect on_file(HostSessionState& state, const ev::FileReceived& e, std::uint64_t now_ms) {
    state.push_file({e.name, guest_name(state, e.guest), e.path, "stored", std::nullopt,
                     file_size(e.path), now_ms});
    return kTick;
}

EventEffect on_file(HostSessionState& state, const ev::FileFailed& e, std::uint64_t now_ms) {
    state.push_file({e.name, guest_name(state, e.guest), std::nullopt, "failed", e.error,
                     std::nullopt, now_ms});
    return kTick;
}

EventEffect on_drop(HostSessionState& state, const ev::DropOutcome& e) {
    if (e.dropped != 0) {
        state.mark_file_dropped(e.name);
    }
    return kPublish;
}

EventEffect on_midi_activity(HostSessionState& state, const ev::GuestMidiActivity& e,
                             std::uint64_t now_ms) {
    if (session::GuestRow* row = row_of(state, e.guest)) {
        row->midi_at = now_ms;
    }
    return kPublish;
}

EventEffect on_daw_state(HostSessionState& state, const ev::DawState& e) {
    if (state.daw_only == e.daw_only && state.daw_visible == e.daw_visible) {
        return kNothing;
    }
    state.daw_only = e.daw_only;
    state.daw_visible = e.daw_visible;
    return kPublish;
}

EventEffect on_stats(HostSessionState& state, const ev::GuestStatsReport& e) {
    session::GuestRow* row = row_of(state, e.guest);
    if (row == nullptr) {
        return kPublish;
    }
    session::SessionStats stats = stats_from_report(e.report, e.link.relayed);
    if (e.midi && e.midi->mode != 255) {
        session::MidiTiming midi;
        if (e.midi->mode == 0) {
            midi.timing = "tight";
        } else if (e.midi->mode == 1) {
            midi.timing = "stable";
        }
        midi.late_pct = e.midi->events == 0 ? 0.0F
                                            : static_cast<float>(e.midi->late) * 100.0F /
                                                  static_cast<float>(e.midi->events);
        midi.target_ms = e.midi->delay_ms;
        midi.p99_late_ms = e.midi->late_p99_ms;
        stats.midi = midi;
    }
    // The input figures come with their own event and stay until it brings new ones.
    if (row->stats) {
        stats.input = row->stats->input;
    }
    row->stats = std::move(stats);
    return kPublish;
}

EventEffect on_encoder(HostSessionState& state, const ev::DisplayEncoderOpened& e) {
    if (state.video && e.display != state.default_display) {
        return kNothing;
    }
    state.video =
        session::VideoInfo{e.encoder, e.width, e.height, e.yuv444, std::nullopt, std::nullopt};
    return kPublish;
}

EventEffect on_tier(HostSessionState& state, const ev::TierChanged& e) {
    session::GuestRow* row = row_of(state, e.guest);
    const bool reduced = e.tier != 0;
    if (row == nullptr || row->video_reduced == reduced) {
        return kNothing;
    }
    row->video_reduced = reduced;
    return kPublish;
}

} // namespace

EventEffect apply_host_event(HostSessionState& state, GuestBook& book,
                             const kt_session::host::HostEvent& event, std::uint64_t now_ms) {
    return std::visit(
        [&](const auto& e) -> EventEffect {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::GuestHello>) {
                return on_hello(state, book, e);
            } else if constexpr (std::is_same_v<E, ev::LinkLost>) {
                return on_link_lost(state, e);
            } else if constexpr (std::is_same_v<E, ev::GuestRemoved>) {
                return on_removed(state, book, e);
            } else if constexpr (std::is_same_v<E, ev::ControlRequested>) {
                return on_control_requested(state, e);
            } else if constexpr (std::is_same_v<E, ev::ControlChanged>) {
                return on_control_changed(state, e);
            } else if constexpr (std::is_same_v<E, ev::FileReceived> ||
                                 std::is_same_v<E, ev::FileFailed>) {
                return on_file(state, e, now_ms);
            } else if constexpr (std::is_same_v<E, ev::DropOutcome>) {
                return on_drop(state, e);
            } else if constexpr (std::is_same_v<E, ev::GuestMidiActivity>) {
                return on_midi_activity(state, e, now_ms);
            } else if constexpr (std::is_same_v<E, ev::DawState>) {
                return on_daw_state(state, e);
            } else if constexpr (std::is_same_v<E, ev::HostNotice>) {
                state.push_notice(e.text);
                return kPublish;
            } else if constexpr (std::is_same_v<E, ev::TierChanged>) {
                return on_tier(state, e);
            } else if constexpr (std::is_same_v<E, ev::GuestStatsReport>) {
                return on_stats(state, e);
            } else if constexpr (std::is_same_v<E, ev::DisplayEncoderOpened>) {
                return on_encoder(state, e);
            } else {
                // Displays, capture figures, sound, MIDI ports, the DAW adapter and input
                // figures are not shown yet; lane messages are the engine's own.
                return kNothing;
            }
        },
        event);
}

} // namespace kt_desktop::host
