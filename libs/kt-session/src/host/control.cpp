// The "ctrl" lane from guests: decode, check against the guest's rights and the arbitration,
// then act, hand the message to the neighbour that owns its subject, or forward it to the shell.
// Also the arbitration's outcomes turned into messages and events.

#include "daw.hpp"
#include "kt_core/log.hpp"
#include "kt_core/text.hpp"
#include "kt_session/shared/link_stats.hpp"
#include "midi.hpp"
#include "state.hpp"

#include <algorithm>

namespace kt_session::host {

namespace cm = kt_proto::cm;
namespace ae = arbiter_event;

namespace {

constexpr std::size_t kMaxNameChars = 48;
constexpr const char* kVersionRefused = "Version incompatible : mettez Kestrune à jour.";
constexpr const char* kFilesRefused = "L'hôte n'autorise pas l'envoi de fichiers.";

// The first `limit` Unicode scalar values; bytes that are not UTF-8 end the name there.
std::string first_chars(std::string_view text, std::size_t limit) {
    // Here i counts bytes and n counts characters, and the cut is made at i, so a multi-byte
    // character is never split. For "héllo" with a limit of 2, h takes one byte and é two, i ends
    // at 3 and the result is "hé".
    std::size_t i = 0;
    for (std::size_t n = 0; n < limit && i < text.size(); ++n) {
        char32_t c = 0;
        const std::size_t len = kt_core::decode_utf8(text, i, c);
        if (len == 0) {
            break;
        }
        i += len;
    }
    return std::string(text.substr(0, i));
}

bool display_known(const HostState& s, std::uint32_t display) {
    return std::any_of(s.displays.begin(), s.displays.end(),
                       [&](const DisplayRow& d) { return d.index == display; });
}

bool watches(const GuestPeer& g, std::uint32_t display) {
    return std::find(g.watched_displays.begin(), g.watched_displays.end(), display) !=
           g.watched_displays.end();
}

// The message is encoded anew from its decoded form; the guest's own bytes do not reach the shell.
void forward(HostState& s, std::uint32_t guest, const kt_proto::ControlMessage& message) {
    s.emit(host_event::LaneMessage{guest, kt_transport::Lane::Ctrl,
                                   kt_proto::encode_control_message(message)});
}

void hello(HostState& s, GuestPeer& g, const cm::Hello& h) {
    const std::uint32_t id = g.id;
    if (h.protocol != kt_proto::kProtocolVersion) {
        // The notice has to precede the removal, while the id still names a guest. Nothing may use
        // g once remove_guest has run, hence the immediate return.
        s.send_ctrl_to_guest(id, cm::HostNotice{kt_proto::NoticeLevel::Error, kVersionRefused});
        remove_guest(s, id, "version");
        return;
    }
    g.name = first_chars(h.name, kMaxNameChars);
    g.lost_at.reset();
    welcome_guest(s, id);
    broadcast_guest_list(s);
    // Looked up again by id, because the welcome or the broadcast may have ended with the guest
    // removed; g is not used past them, and the event is skipped if the guest is gone.
    GuestPeer* after = s.guest(id);
    if (after != nullptr) {
        s.emit(host_event::GuestHello{static_cast<std::uint8_t>(after->relayed), id, after->name});
    }
}

void guest_stats(HostState& s, GuestPeer& g, const cm::ReceiverReport& report,
                 const kt_proto::ControlMessage& message) {
    // The sound side gets the message as the guest sent it; the figures added below go only into
    // the event for the shell.
    guest_sound_message(s, g.id, message);
    std::optional<MidiTimingFigures> midi;
    // Without the MIDI right, or when the service has no figures, the event carries an empty
    // optional and no timing is reported.
    if (g.rights.midi) {
        midi = s.services.midi->midi_timing(g.id);
        if (midi) {
            report_midi_timing(s, g, *midi);
        }
    }
    host_event::GuestStatsReport out{g.id, report, g.link_stats, midi};
    // The host's own round-trip figure replaces the guest's when the clock yields one; otherwise
    // the reported value stays.
    if (auto link = LinkStats::snapshot(g.rt_lane.clock, s.now_us())) {
        out.report.rtt_ms = link->rtt_ms;
    }
    s.emit(std::move(out));
}

void focus(HostState& s, std::uint64_t handle) {
    if (s.config.record_input) {
        return;
    }
    // A filled optional means failure. It is only logged, and the guest gets no reply.
    if (auto error = s.services.daw->focus_window(handle)) {
        KT_LOG_DEBUG(kLogTarget, "focus window {}: {}", handle, *error);
    }
}

// The callers do not check the control right for input, so it is passed along for the input
// service to apply.
void input_action(HostState& s, GuestPeer& g, const kt_proto::ControlMessage& message) {
    emit_control_events(s, s.services.input->apply_guest_input(g.id, message, g.rights.control));
}

// Messages that carry a position on a display; false when `message` is none of them.
bool positioned(HostState& s, GuestPeer& g, const kt_proto::ControlMessage& message) {
    std::optional<std::uint32_t> display;
    bool is_input = false;
    if (std::holds_alternative<cm::Button>(message) ||
        std::holds_alternative<cm::DropFile>(message)) {
        // These two messages name no display, so the first watched one is taken: a guest watching
        // 2 and 0 acts on 2, and one watching nothing acts on the selected display.
        display = g.watched_displays.empty() ? s.selected_display : g.watched_displays.front();
        is_input = std::holds_alternative<cm::Button>(message);
    } else if (const auto* b = std::get_if<cm::ButtonOn>(&message)) {
        display = b->display;
        is_input = true;
    } else if (const auto* d = std::get_if<cm::DropFileOn>(&message)) {
        display = d->display;
    } else {
        return false;
    }
    // An unknown display still counts as handled: true drops the message, where false would let it
    // run on into the caller's switch.
    if (!display_known(s, *display)) {
        return true;
    }
    if (is_input) {
        input_action(s, g, message);
    } else if (const auto* d = std::get_if<cm::DropFile>(&message)) {
        drop_received_file(s, g, d->id, *display, d->x, d->y);
    } else {
        // Only DropFileOn can be left at this point, as both button messages took the first
        // branch, so std::get cannot throw.
        const auto& on = std::get<cm::DropFileOn>(message);
        drop_received_file(s, g, on.id, on.display, on.x, on.y);
    }
    return true;
}

} // namespace

// A case that returns has finished with the message, while one that breaks hands it to forward at
// the end. g refers to the guest's live entry, so the cases that may remove the guest return at
// once.
void handle_guest_control(HostState& s, std::uint32_t id, std::span<const std::uint8_t> bytes) {
    auto decoded = kt_proto::decode_control_message(bytes);
    if (!decoded) {
        KT_LOG_DEBUG(kLogTarget, "bad control from {}: {}", id, decoded.error().display());
        return;
    }
    GuestPeer* found = s.guest(id);
    if (found == nullptr) {
        return;
    }
    GuestPeer& g = *found;
    const kt_proto::ControlMessage& message = *decoded;
    const GuestRights rights = g.rights;
    bool holds_control = false;
    bool free_policy = false;
    bool exclusive = false;
    {
        // One short lock takes holder, mode and policy together. It ends before the switch because
        // several cases lock the same mutex again. The input thread may change the arbiter
        // meanwhile, so these flags describe the moment of arrival.
        std::lock_guard lock(s.input->mutex);
        const auto& a = s.input->arbiter;
        exclusive = a.exclusive();
        // In exclusive mode nobody counts as holding control: with holder 3 and exclusive set,
        // guest 3 gets false here.
        holds_control = a.holder() == id && !exclusive;
        free_policy = a.policy() == 0;
    }
    if (positioned(s, g, message)) {
        return;
    }
    auto& video = *s.services.displays;
    auto& files = *s.services.files;
    // The case numbers are positions in the message variant, so a reordering there must be
    // followed here; where a case and its type disagree, std::get throws.
    switch (message.index()) {
    case 0:
        hello(s, g, std::get<cm::Hello>(message));
        return;
    case 2:
        remove_guest(s, id, "bye");
        return;
    case 3:
        s.send_ctrl_to_guest(id, cm::Pong{std::get<cm::Ping>(message).value});
        return;
    case 6: {
        ArbiterEvents events;
        {
            std::lock_guard lock(s.input->mutex);
            // The arbiter weighs the control right itself, so a request from a guest without it is
            // still put to it.
            events = s.input->arbiter.request(id, rights.control, s.now());
        }
        emit_control_events(s, events);
        return;
    }
    case 7: {
        ArbiterEvents events;
        {
            std::lock_guard lock(s.input->mutex);
            events = s.input->arbiter.release(true, id, s.now());
        }
        emit_control_events(s, events);
        return;
    }
    case 10:
    case 11:
    case 12:
        input_action(s, g, message);
        return;
    case 15: // the guest's display choice
    case 44: // watched displays
        video.guest_message(id, message, s);
        // From the next event on, the guest's points are on the display it now shows.
        follow_display_choices(s);
        // Comes last, so that the input thread's shared state is taken after the new display
        // choice has been followed.
        sync_shared_input_state(s);
        return;
    case 41: // chroma wish
    case 57: // decoder abilities
    case 58: // view size
        video.guest_message(id, message, s);
        return;
    case 16:
        // This request names no display and covers all that the guest watches; message 48 asks for
        // a single one.
        video.guest_keyframe_request(id, g.watched_displays, "control", s);
        return;
    case 17: {
        // The sound side hears the wish whatever the guest's rights. Only with the control right
        // does the preset also become the session's quality, through the same command the shell
        // sends.
        guest_sound_message(s, id, message);
        if (rights.control) {
            const auto preset = static_cast<std::uint8_t>(std::get<cm::SetQuality>(message).preset);
            handle_command(s, HostCommand{host_command::SetQuality{preset}});
        }
        return;
    }
    case 18:
        // A crop from a guest without the control right is not applied but forwarded to the shell.
        if (!rights.control) {
            break;
        }
        change_display_crop(s, id, std::get<cm::ZoomRegion>(message).region);
        return;
    case 22:
        // Focus needs the right, a mode that is not exclusive, and either the free policy or
        // control in hand. Under policy 1 with holder 4, guest 4 may focus a window, while the
        // same message from guest 5 goes to the shell.
        if (!rights.control || exclusive || !(free_policy || holds_control)) {
            break;
        }
        focus(s, std::get<cm::FocusWindow>(message).window);
        return;
    case 25:
        // Exclusive mode is not tested directly: it already clears holds_control, so only the free
        // policy lets an action through then. An unreachable DAW also sends the message to the
        // shell.
        if (!rights.control || !daw_reachable(s) || !(free_policy || holds_control)) {
            break;
        }
        send_daw_action(s, std::get<cm::DawAction>(message));
        return;
    case 26:
        // A refused offer never reaches the file service; the guest and the shell are each told
        // that it failed.
        if (!rights.files) {
            const auto& offer = std::get<cm::FileOffer>(message).offer;
            s.send_ctrl_to_guest(id, cm::FileFailed{offer.id, kFilesRefused});
            s.emit(host_event::FileFailed{id, offer.name, kFilesRefused});
            return;
        }
        files.file_message(id, message, true, s);
        return;
    case 30:
        // Here the right is handed on for the file service to weigh, whereas an offer gets as far
        // as its call only with the right, hence the plain true there.
        files.file_message(id, message, rights.files, s);
        return;
    case 32:
        insert_received_file(s, g, std::get<cm::InsertFile>(message).id);
        return;
    case 35:
        guest_stats(s, g, std::get<cm::ReceiverReport>(message), message);
        return;
    case 48: {
        const std::uint32_t display = std::get<cm::RequestKeyframe>(message).display;
        // A request for a display the guest does not watch is dropped, neither answered nor
        // forwarded.
        if (watches(g, display)) {
            const std::uint32_t one[] = {display};
            video.guest_keyframe_request(id, one, "control, per display", s);
        }
        return;
    }
    case 50:
    case 52:
        guest_sound_message(s, id, message);
        return;
    case 53:
        s.services.midi->set_midi_timing(
            id, static_cast<std::uint8_t>(std::get<cm::MidiTiming>(message).mode));
        return;
    case 55: {
        const std::uint32_t flags = std::get<cm::Capabilities>(message).bits;
        // The exclusive or leaves the bits that differ from the last report. Going from 0b00100 to
        // 0b10100 gives 0b10000, so bit 4 changed and the streams are refreshed; a change of bit 3
        // alone would not do that.
        const std::uint32_t changed = flags ^ g.features;
        g.features = flags;
        g.cursor_sent.reset(); // the cursor goes again as the guest now reads it
        video.guest_message(id, message, s);
        if ((changed & ((1U << 2) | (1U << 4))) != 0) {
            refresh_streams(s);
        }
        return;
    }
    case 56:
        if (watches(g, std::get<cm::FramesLost>(message).display)) {
            video.guest_message(id, message, s);
        }
        return;
    default:
        break;
    }
    // Reached by messages without a case of their own and by those that a right, policy or
    // reachability check turned down.
    forward(s, id, message);
}

// The caller must not hold the input mutex, since a State event locks it here.
void emit_control_events(HostState& s, const ArbiterEvents& events) {
    for (const auto& event : events) {
        if (std::holds_alternative<ae::State>(event)) {
            // The input thread's outcomes reach the worker late: what they said may already be
            // undone (the holder left), so guests are told the arbiter's state as it is now.
            ae::State st;
            {
                std::lock_guard lock(s.input->mutex);
                st = {s.input->arbiter.holder(), s.input->arbiter.exclusive()};
            }
            s.broadcast_ctrl(cm::ControlState{st.holder, st.exclusive});
            s.emit(host_event::ControlChanged{st.holder, st.exclusive});
        } else if (const auto* rq = std::get_if<ae::Requested>(&event)) {
            // The guest may have left since it asked; the event still goes out, with an empty
            // name.
            const GuestPeer* g = s.guest(rq->guest);
            s.emit(host_event::ControlRequested{rq->guest, g != nullptr ? g->name : std::string()});
        } else {
            // Any event that is neither State nor Requested ends here and lets go of held input.
            s.services.input->release_held_input();
        }
    }
}

// Changes nothing in the arbiter: it reads the policy and announces it, to one guest when `only`
// is set and otherwise to everyone. A new policy must therefore be stored before the call.
void set_control_policy(HostState& s, std::optional<std::uint32_t> only) {
    std::uint8_t policy = 0;
    {
        std::lock_guard lock(s.input->mutex);
        policy = s.input->arbiter.policy();
    }
    // Guests learn only whether the policy is the free one: 0 is sent as true, 1 and 2 alike as
    // false.
    const cm::ControlPolicy message{policy == 0};
    if (only) {
        s.send_ctrl_to_guest(*only, message);
        return;
    }
    s.broadcast_ctrl(message);
}

} // namespace kt_session::host
