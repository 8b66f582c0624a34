/*
 * Builds the interface's view of a session state, either as a kt_json value or as text through a
 * writer. Both go through one template, so a member added there reaches both forms.
 */
#include "kt_desktop/publish/view.hpp"

#include "members.hpp"

namespace kt_desktop::publish {

using detail::CompactOut;
using detail::ValueOut;

namespace {

template <class Out>
void view_members(Out& out, const session::SessionState& state) {
    if (const auto* host = std::get_if<session::HostSessionState>(&state)) {
        detail::host_members(out, *host);
        return;
    }
    if (const auto* guest = std::get_if<session::GuestSessionState>(&state)) {
        detail::guest_members(out, *guest);
        return;
    }
    // Neither a host nor a guest session is held, so the view has no other member.
    out.str("kind", "idle");
}

} // namespace

kt_json::Value build_session_view(const session::SessionState& state) {
    return ValueOut::build([&](ValueOut& out) { view_members(out, state); });
}

void write_session_view(kt_json::Writer& w, const session::SessionState& state) {
    CompactOut out{w};
    w.begin_object();
    view_members(out, state);
    w.end_object();
}

} // namespace kt_desktop::publish
