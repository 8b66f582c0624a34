#pragma once
// The guest engine behind the task's engine face.

#include "kt_desktop/guest/guest_task.hpp"
#include "kt_session/guest/session.hpp"

#include <functional>

namespace kt_desktop::guest {

// Starts the real engine with the services `make_services` builds at that moment (the stream
// window, the audio output, the monitor list of the program).
StartGuestEngine real_guest_engine(std::function<kt_session::guest::GuestServices()> make_services);

} // namespace kt_desktop::guest
