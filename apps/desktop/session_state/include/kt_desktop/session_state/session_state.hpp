#pragma once
// The session as the shell sees it: nothing running, a hosted session or a joined one.

#include "kt_desktop/session_state/guest_state.hpp"
#include "kt_desktop/session_state/host_state.hpp"

#include <functional>
#include <string>
#include <variant>

namespace kt_desktop::session {

struct Idle {};

using SessionState = std::variant<Idle, HostSessionState, GuestSessionState>;

// The session sink: takes each new state (a copy the receiver owns).
using SessionSink = std::function<void(SessionState)>;

// A failure that ends the host session: status error with its text, then a copy to the sink.
void set_error(HostSessionState& state, const SessionSink& sink, std::string text);

} // namespace kt_desktop::session
