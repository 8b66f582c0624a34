/*
 * Applies one engine event at a time to the host state and tells the caller whether to publish at
 * once, on the next tick or not at all. The event's type picks a handler, which usually finds the
 * guest's row by pid and changes only the fields its event covers. The guest book is read for
 * default permissions on a hello and trimmed on a removal. Link statistics and input figures come
 * as separate events but share one record in the row, so each handler leaves the other's part
 * standing. Several handlers compare before they write, to keep repeated reports from publishing
 * an unchanged view.
 */
#include "kt_desktop/host/host_events.hpp"

#include "kt_core/log.hpp"
#include "kt_desktop/host/helpers.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <type_traits>

namespace kt_desktop::host {
namespace {

namespace ev = kt_session::host::host_event;
using session::HostSessionState;

constexpr EventEffect kPublish{true, false};
constexpr EventEffect kTick{false, true};
// For events that leave the view as it was, so that no copy of the state is sent out for them.
constexpr EventEffect kNothing{false, false};

// Null when the guest has no row, as its events may come without one. The pointer is good only
// until the list changes.
session::GuestRow* row_of(HostSessionState& state, std::uint32_t pid) {
    const auto it = std::find_if(state.guests.begin(), state.guests.end(),
                                 [&](const session::GuestRow& g) { return g.pid == pid; });
    return it == state.guests.end() ? nullptr : &*it;
}

// An empty name stands for a guest that is not listed; its file still gets a row.
std::string guest_name(HostSessionState& state, std::uint32_t pid) {
    const session::GuestRow* row = row_of(state, pid);
    return row ? row->name : std::string();
}

// Marks the start of a peer link and also the end of a reconnection. The name from the hello
// replaces the one the row got at admission.
EventEffect on_hello(HostSessionState& state, const GuestBook& book, const ev::GuestHello& e) {
    session::GuestRow* row = row_of(state, e.guest);
    if (row == nullptr) {
        // Admitted outside the signalling conversation: it gets the defaults like any other.
        session::GuestRow fresh;
        fresh.pid = e.guest;
        fresh.permissions = book.default_permissions;
        state.guests.push_back(std::move(fresh));
        // Fetched from the list after the append, because the local row has been moved from.
        row = &state.guests.back();
    }
    row->connected = true;
    row->reconnecting = false;
    row->relayed = e.relayed != 0;
    row->name = e.name;
    return kPublish;
}

// The row stays, because a re-join is matched to its old place only while the pid is listed. The
// statistics go, since they describe a link that no longer exists, and so does an open request for
// control.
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
    // The account stays in the book's pid_users, but without a row a re-join no longer matches
    // this pid and is handled as a new request.
    state.remove_guest_entries(e.guest);
    state.remove_control_requests(e.guest);
    // A late answer from the guest's old signalling id must not reach a pid that is gone.
    std::erase_if(book.guest_pids, [&](const auto& entry) { return entry.second == e.guest; });
    return kPublish;
}

// One row per guest: asking again keeps the first row, with its place in the list and its name.
EventEffect on_control_requested(HostSessionState& state, const ev::ControlRequested& e) {
    const bool listed =
        std::any_of(state.control_requests.begin(), state.control_requests.end(),
                    [&](const session::ControlRequestRow& r) { return r.pid == e.guest; });
    if (!listed) {
        state.control_requests.push_back({e.name, e.guest});
    }
    return kPublish;
}

// A guest that now holds control has had its request met, so its row goes. With no holder, the
// open requests stay listed.
EventEffect on_control_changed(HostSessionState& state, const ev::ControlChanged& e) {
    state.holder = e.holder;
    state.host_override = e.host_override;
    if (e.holder) {
        state.remove_control_requests(*e.holder);
    }
    return kPublish;
}

// The error_code form does not throw when the file cannot be examined, for example because it was
// moved meanwhile; the size is then unknown, and the file is still shown.
std::optional<std::uint64_t> file_size(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return size;
}

// The guest's name is copied into the file's row, so the row still says who sent it after the
// guest has left.
EventEffect on_file(HostSessionState& state, const ev::FileReceived& e, std::uint64_t now_ms) {
    state.push_file({e.name, guest_name(state, e.guest), e.path, "stored", std::nullopt,
                     file_size(e.path), now_ms});
    return kTick;
}

// A failed file has neither path nor size to show; the row carries the error text in their place.
EventEffect on_file(HostSessionState& state, const ev::FileFailed& e, std::uint64_t now_ms) {
    state.push_file({e.name, guest_name(state, e.guest), std::nullopt, "failed", e.error,
                     std::nullopt, now_ms});
    return kTick;
}

// The event names the file only by its name, so that is what the mark goes by. An outcome of 0
// leaves the file's row alone.
EventEffect on_drop(HostSessionState& state, const ev::DropOutcome& e) {
    if (e.dropped != 0) {
        state.mark_file_dropped(e.name);
    }
    return kPublish;
}

EventEffect on_midi_activity(HostSessionState& state, const ev::GuestMidiActivity& e,
                             std::uint64_t now_ms) {
    if (session::GuestRow* row = row_of(state, e.guest)) {
        // A time rather than an on/off mark, so no later event is needed to clear it.
        row->midi_at = now_ms;
    }
    return kPublish;
}

EventEffect on_daw_state(HostSessionState& state, const ev::DawState& e) {
    // Both values must be unchanged for the report to be skipped; a change in either one
    // publishes.
    if (state.daw_only == e.daw_only && state.daw_visible == e.daw_visible) {
        return kNothing;
    }
    state.daw_only = e.daw_only;
    state.daw_visible = e.daw_visible;
    return kPublish;
}

// Builds a new record for each report instead of updating the old one, so MIDI figures missing
// from this report do not linger from the last.
EventEffect on_stats(HostSessionState& state, const ev::GuestStatsReport& e) {
    session::GuestRow* row = row_of(state, e.guest);
    if (row == nullptr) {
        return kPublish;
    }
    session::SessionStats stats = stats_from_report(e.report, e.link.relayed);
    // Mode 255 leaves the MIDI part empty, just as a missing MIDI report does. A mode other than
    // 0, 1 and 255 keeps the figures but sets no timing word.
    if (e.midi && e.midi->mode != 255) {
        session::MidiTiming midi;
        if (e.midi->mode == 0) {
            midi.timing = "tight";
        } else if (e.midi->mode == 1) {
            midi.timing = "stable";
        }
        // 5 late events out of 200 give 2.5 percent. Without any events the share is set to 0,
        // since the division would have no meaning.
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

// An encoder opened for a display means the display is streamed; the video shown is the
// default display's, or the first one's while there is none.
EventEffect on_encoder(HostSessionState& state, const ev::DisplayEncoderOpened& e) {
    // Remembers whether a row really changed, so an encoder opened again for a display already
    // streaming need not publish.
    bool marked = false;
    for (auto& row : state.displays) {
        if (row.index == e.display && !row.streaming) {
            row.streaming = true;
            marked = true;
        }
    }
    // With display 0 as the default and its video shown, an encoder for display 1 changes only the
    // streaming mark of its row.
    if (state.video && e.display != state.default_display) {
        return marked ? kPublish : kNothing;
    }
    // The capture rate and latency start empty and are filled by the next capture figures for the
    // default display.
    state.video =
        session::VideoInfo{e.encoder, e.width, e.height, e.yuv444, std::nullopt, std::nullopt};
    return kPublish;
}

// The engine's rows carry no default mark: the default is the display the session started on
// (or was moved to). Whether a display is captured, watched or shows the DAW is the engine's.
EventEffect on_displays(HostSessionState& state, const ev::Displays& e) {
    // The list is built anew from the report, so a display the engine no longer names gets no row.
    // The default mark is worked out here by comparing indexes.
    std::vector<session::HostDisplayRow> rows;
    rows.reserve(e.rows.size());
    for (const auto& d : e.rows) {
        rows.push_back({.index = d.index,
                        .name = d.name,
                        .width = d.width,
                        .height = d.height,
                        .primary = d.primary,
                        .has_daw = d.has_daw,
                        .viewers = d.viewers,
                        .streaming = d.streaming,
                        .is_default = d.index == state.default_display});
    }
    state.replace_displays(std::move(rows));
    return kPublish;
}

// Capture figures arrive every few seconds per display; only the shown display's count, and
// only a change is published. A static screen captures nothing new: its rate is 0, and the
// latency of pictures that were not taken is unknown.
EventEffect on_encoder_stats(HostSessionState& state, const ev::EncoderStats& e) {
    // Logged before the filter below, so the log also covers displays that the view does not show.
    if (e.new_frames != 0 || e.repeated_frames != 0) {
        KT_LOG_DEBUG("kestrune_lib::host",
                     "capture: {} new + {} repeated frames in {:.1f}s, present→encoded p50 "
                     "{:.1f} ms p95 {:.1f} ms",
                     e.new_frames, e.repeated_frames, e.seconds, e.figures.capture_p50_ms,
                     e.figures.capture_p95_ms);
    }
    // Capture figures have a place only inside the video record, so those that come before an
    // encoder has opened are dropped.
    if (!state.video || e.display != state.default_display) {
        return kNothing;
    }
    std::optional<float> fps;
    // 149 new frames in 5 seconds are 29.8 a second, shown as 30. Repeated frames do not count,
    // and a report without a duration gives no rate.
    if (e.seconds > 0.0F) {
        fps = std::round(static_cast<float>(e.new_frames) / e.seconds);
    }
    std::optional<float> latency;
    if (e.new_frames > 0) {
        latency = std::round(e.figures.capture_p50_ms);
    }
    // Comparing the rounded values hides small swings: 29.8 and 30.1 are both 30. Two unknown
    // values also count as equal.
    if (state.video->capture_fps == fps && state.video->capture_latency_ms == latency) {
        return kNothing;
    }
    state.video->capture_fps = fps;
    state.video->capture_latency_ms = latency;
    return kPublish;
}

EventEffect on_audio_status(HostSessionState& state, const ev::AudioStatus& e) {
    constexpr std::string_view kSources[] = {"none", "link", "loopback"};
    // A source number past the table's end is shown as "none" instead of reading outside the
    // table.
    state.audio = session::AudioInfo{
        std::string(e.source < std::size(kSources) ? kSources[e.source] : kSources[0]),
        e.sample_rate, e.daw_unheard != 0, e.loopback_silent != 0};
    return kPublish;
}

EventEffect on_midi_ports(HostSessionState& state, const ev::MidiPorts& e) {
    session::MidiInfo midi;
    midi.plugin = e.ring_open != 0;
    midi.virtual_port = e.virtual_port.has_value();
    // The virtual port's name comes first; the output is named only when there is no virtual port.
    midi.port = e.virtual_port ? e.virtual_port : e.output;
    midi.note = e.note;
    state.midi = midi;
    return kPublish;
}

EventEffect on_adapter(HostSessionState& state, const ev::AdapterState& e) {
    constexpr std::string_view kDaws[] = {"Bitwig Studio", "Ableton Live", "FL Studio", "DAW"};
    // No text clears the adapter's line, which differs from an empty text: that still shows the
    // DAW's name.
    if (!e.text) {
        state.adapter.reset();
        return kPublish;
    }
    // Number 1 is "Ableton Live"; 3 and anything above end at the last entry, the general "DAW".
    const std::string_view name = kDaws[std::min<std::size_t>(e.daw, std::size(kDaws) - 1)];
    std::string text = std::string(name) + " " + *e.text;
    // Trims the joined text: an empty adapter text would otherwise leave "Ableton Live " with a
    // space at its end.
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    state.adapter =
        first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    return kPublish;
}

EventEffect on_guest_sound(HostSessionState& state, const ev::GuestSound& e) {
    session::GuestRow* row = row_of(state, e.guest);
    if (row == nullptr) {
        return kPublish;
    }
    const auto quality = [](std::uint8_t studio) {
        return std::string(studio != 0 ? "studio" : "standard");
    };
    // Stays empty for a reason other than 0 and 1, so the view then names no limit.
    std::optional<std::string> limit;
    if (e.reason == 0) {
        limit = "host";
    } else if (e.reason == 1) {
        limit = "link";
    }
    row->audio = session::GuestAudio{quality(e.asked), quality(e.granted), std::move(limit)};
    return kPublish;
}

// The host measures how long a guest's input waited to be delivered in order, and how often it
// had to repair or skip; the click figures are the guest's own.
EventEffect on_input(HostSessionState& state, const ev::InputStats& e) {
    session::GuestRow* row = row_of(state, e.guest);
    // The input figures live inside the statistics record, so they are dropped until the guest's
    // first report has created one.
    if (row == nullptr || !row->stats) {
        return kNothing;
    }
    session::InputLatency input;
    // Without this part of the report the delivery percentiles keep their initial state, while the
    // skip and repair counts are still taken.
    if (e.discrete) {
        input.delivery_p50_ms = e.discrete->p50_ms;
        input.delivery_p99_ms = e.discrete->p99_ms;
    }
    input.skipped = e.reorder[3];
    input.repaired = e.reorder[4];
    const auto& old = row->stats->input;
    // Compares the whole record field by field; a field added to it must be added here too, or a
    // change in that field alone would not be shown.
    if (old && old->delivery_p50_ms == input.delivery_p50_ms &&
        old->delivery_p99_ms == input.delivery_p99_ms && old->skipped == input.skipped &&
        old->repaired == input.repaired && old->click_p50_ms == input.click_p50_ms &&
        old->click_p95_ms == input.click_p95_ms) {
        return kNothing;
    }
    row->stats->input = input;
    return kPublish;
}

EventEffect on_tier(HostSessionState& state, const ev::TierChanged& e) {
    session::GuestRow* row = row_of(state, e.guest);
    // Only the step between tier 0 and the others is shown: a move from 1 to 2 leaves the mark set
    // and publishes nothing.
    const bool reduced = e.tier != 0;
    if (row == nullptr || row->video_reduced == reduced) {
        return kNothing;
    }
    row->video_reduced = reduced;
    return kPublish;
}

} // namespace

// Changes the state before it returns, so the caller can publish straight from it. The time is
// used only for file rows and MIDI activity.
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
                // Both file events share this branch; the overload of on_file is chosen by the
                // event's type.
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
            } else if constexpr (std::is_same_v<E, ev::Displays>) {
                return on_displays(state, e);
            } else if constexpr (std::is_same_v<E, ev::EncoderStats>) {
                return on_encoder_stats(state, e);
            } else if constexpr (std::is_same_v<E, ev::AudioStatus>) {
                return on_audio_status(state, e);
            } else if constexpr (std::is_same_v<E, ev::MidiPorts>) {
                return on_midi_ports(state, e);
            } else if constexpr (std::is_same_v<E, ev::AdapterState>) {
                return on_adapter(state, e);
            } else if constexpr (std::is_same_v<E, ev::GuestSound>) {
                return on_guest_sound(state, e);
            } else if constexpr (std::is_same_v<E, ev::InputStats>) {
                return on_input(state, e);
            } else {
                // An event type added to the variant without a branch above stops the build here,
                // instead of being ignored at run time.
                static_assert(std::is_same_v<E, ev::LaneMessage>, "a host event is left unshown");
                // Lane messages are the engine's own.
                return kNothing;
            }
        },
        event);
}

} // namespace kt_desktop::host
