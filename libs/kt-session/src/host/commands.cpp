// What the worker does with each command of the shell, handled to the end before the next
// message; only the two request/response commands answer.

#include "kt_core/log.hpp"
#include "state.hpp"

namespace kt_session::host {

namespace cm = kt_proto::cm;
namespace hc = host_command;

namespace {

constexpr const char* kControlDenied = "L'hôte a refusé la prise de contrôle.";

// The events go out only after the inner block has released the input mutex: emit_control_events
// locks it again for a State event, so a call inside the block would take it twice on one thread.
template <typename F>
void arbitrate(HostState& s, F&& operation) {
    ArbiterEvents events;
    {
        std::lock_guard lock(s.input->mutex);
        events = operation(s.input->arbiter);
    }
    emit_control_events(s, events);
}

// The old rights are not compared with the new ones, so each right that is absent from the mask
// runs its clean-up, even when the guest did not have it before.
void set_permissions(HostState& s, const hc::SetPermissions& c) {
    GuestPeer* g = s.guest(c.guest);
    if (g == nullptr) {
        return;
    }
    const GuestRights rights = GuestRights::from_u32(c.rights);
    g->rights = rights;
    // The input thread reads the right from its gate: closed first, so that the guest's input
    // cannot take control again after it is released below.
    sync_shared_input_state(s);
    s.send_ctrl_to_guest(
        c.guest, cm::Permissions{rights.control, rights.files, rights.midi, rights.download});
    if (!rights.midi) {
        s.services.midi->release_midi(c.guest);
    }
    if (!rights.files) {
        s.services.files->drop_guest_files(c.guest);
    }
    if (!rights.control) {
        arbitrate(s, [&](ControlArbiter& a) { return a.release(true, c.guest, s.now()); });
    }
}

void send_lane(HostState& s, const hc::SendLane& c) {
    // The target is matched by id inside the loop, so an id that no guest has sends nothing and
    // raises no error.
    for (auto& [id, g] : s.guests) {
        if (!c.target || *c.target == id) {
            g.transport->send(c.lane, c.bytes);
        }
    }
}

// An index missing from the display list and a repeat of the present choice both end here. With
// displays 0 and 1 and 0 selected, asking for 0 or 5 does nothing, while 1 goes on to refresh the
// streams.
void select_display(HostState& s, std::uint32_t display) {
    const bool exists = std::any_of(s.displays.begin(), s.displays.end(),
                                    [&](const DisplayRow& d) { return d.index == display; });
    if (!exists || display == s.selected_display) {
        return;
    }
    // This is also where clicks and file drops land for guests that watch no display of their own,
    // see positioned() in control.cpp.
    s.selected_display = display;
    s.services.input->release_held_input();
    refresh_streams(s);
}

} // namespace

// Returns false for Stop alone; the other commands return true even when they were ignored or
// failed. The ctrl lane enters here too, when a guest with the control right changes the quality.
bool handle_command(HostState& s, HostCommand command) {
    // The visitor is built once per alternative and keeps just the matching branch. A type without
    // a branch would still compile and fall through to the final return, doing nothing.
    return std::visit(
        [&](auto& c) -> bool {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, hc::AddGuest>) {
                // A caller that gave up is not told.
                (void)c.reply.try_send(admit_guest(s, std::move(c.account)));
            } else if constexpr (std::is_same_v<C, hc::Rejoin>) {
                (void)c.reply.try_send(rejoin_guest(s, c.guest));
            } else if constexpr (std::is_same_v<C, hc::AcceptAnswer>) {
                // An answer for a guest that is no longer there is dropped silently; only a known
                // guest whose transport refuses it raises the notice.
                GuestPeer* g = s.guest(c.guest);
                if (g != nullptr && !g->transport->accept_answer(c.sdp)) {
                    s.emit(host_event::HostNotice{"answer: peer closed"});
                }
            } else if constexpr (std::is_same_v<C, hc::RemoveGuest>) {
                remove_guest(s, c.guest, "removed by host");
            } else if constexpr (std::is_same_v<C, hc::GrantControl>) {
                arbitrate(s, [&](ControlArbiter& a) { return a.grant(c.guest, s.now()); });
            } else if constexpr (std::is_same_v<C, hc::DenyControl>) {
                // The empty event list means no control state is broadcast for a denial; the
                // notice sent next is what tells the guest.
                arbitrate(s, [&](ControlArbiter& a) {
                    a.dequeue(c.guest);
                    return ArbiterEvents{};
                });
                s.send_ctrl_to_guest(c.guest,
                                     cm::HostNotice{kt_proto::NoticeLevel::Info, kControlDenied});
            } else if constexpr (std::is_same_v<C, hc::RevokeControl>) {
                arbitrate(s, [&](ControlArbiter& a) { return a.release(false, 0, s.now()); });
            } else if constexpr (std::is_same_v<C, hc::SetControlPolicy>) {
                {
                    std::lock_guard lock(s.input->mutex);
                    s.input->arbiter.set_policy(c.policy);
                }
                // Runs after the lock's block has ended, because it locks the same mutex to read
                // the policy back. Guests are thus told what the arbiter holds, and nullopt
                // addresses all of them.
                set_control_policy(s, std::nullopt);
            } else if constexpr (std::is_same_v<C, hc::SetHostOverride>) {
                s.override_mode = c.mode;
            } else if constexpr (std::is_same_v<C, hc::SetPermissions>) {
                set_permissions(s, c);
            } else if constexpr (std::is_same_v<C, hc::SetQuality>) {
                // Only a real change passes, and the new value is stored before the sound and
                // display sides are called, so both run with it in place.
                if (c.quality != s.quality) {
                    s.quality = c.quality;
                    update_guest_sound(s);
                    s.services.displays->set_quality(c.quality);
                }
            } else if constexpr (std::is_same_v<C, hc::SelectDisplay>) {
                select_display(s, c.display);
            } else if constexpr (std::is_same_v<C, hc::SetGuestCursors>) {
                set_guest_cursors(s, c.on);
            } else if constexpr (std::is_same_v<C, hc::SetDawOnly>) {
                set_daw_only(s, c.on);
            } else if constexpr (std::is_same_v<C, hc::SetGuestSound>) {
                // The switch says whether lossless sound is allowed, not whether guests hear
                // anything; the routes are then decided again.
                s.config.allow_lossless = c.on;
                update_guest_sound(s);
            } else if constexpr (std::is_same_v<C, hc::SendLane>) {
                send_lane(s, c);
            } else if constexpr (std::is_same_v<C, hc::Stop>) {
                return false;
            }
            return true;
        },
        command.value);
}

} // namespace kt_session::host
