#pragma once
// What the host engine's reports about its guests do to the host view.

#include "kt_desktop/host/admission.hpp"
#include "kt_desktop/session_state/host_state.hpp"
#include "kt_session/host/events.hpp"

#include <cstdint>

namespace kt_desktop::host {

struct EventEffect {
    bool publish = false;
    // Changed, but shown only on the next tick: received files come in bursts.
    bool dirty = false;
};

// `now_ms` is the wall clock in Unix milliseconds, for the rows that carry a time.
EventEffect apply_host_event(session::HostSessionState& state, GuestBook& book,
                             const kt_session::host::HostEvent& event, std::uint64_t now_ms);

} // namespace kt_desktop::host
