#pragma once
// The services a real guest runs with: stream windows on the X display of $DISPLAY, sound on the
// audio server's output, and stream windows placed on the guest's monitors.

#include "kt_session/guest/session.hpp"

namespace kt_session::guest {

GuestServices system_guest_services();

} // namespace kt_session::guest
