#pragma once
// The session view: {"kind":"idle"}, the host tree or the guest tree, built from the session
// state as a value (sorted objects, 32-bit floats widened) for the window events, or written as
// compact text in declaration order for the bootstrap answer.

#include "kt_desktop/session_state/session_state.hpp"
#include "kt_json/value.hpp"
#include "kt_json/writer.hpp"

namespace kt_desktop::publish {

kt_json::Value build_session_view(const session::SessionState& state);

// Writes the view as one object value into `w` (the bootstrap's "session" member).
void write_session_view(kt_json::Writer& w, const session::SessionState& state);

} // namespace kt_desktop::publish
