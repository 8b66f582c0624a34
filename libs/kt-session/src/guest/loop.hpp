#pragma once
// The body of the "kt-guest-session" thread.

#include "kt_session/guest/session.hpp"

namespace kt_session::guest {

struct SessionInputs {
    GuestConfig config;
    kt_transport::TransportHandle link;
    kt_core::Receiver<GuestCommand> commands;
    kt_core::Sender<GuestEvent> events;
    std::shared_ptr<LevelAccumulator> levels;
    GuestServices services;
};

void guest_session_main(SessionInputs inputs);

} // namespace kt_session::guest
