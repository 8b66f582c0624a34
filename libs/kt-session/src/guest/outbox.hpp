#pragma once
// What one step of the session thread wants done outside its state: messages for the host's
// lanes, events for session control and the transport's loss wait. The loop hands them on after
// every step, in order; tests read them instead.

#include "kt_proto/control.hpp"
#include "kt_session/guest/events.hpp"
#include "kt_transport/lane.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace kt_session::guest {

struct LaneSend {
    kt_transport::Lane lane;
    std::vector<std::uint8_t> bytes;
};

struct Outbox {
    std::vector<LaneSend> sends;
    std::vector<GuestEvent> events;
    std::optional<kt_core::Duration> loss_wait;

    void ctrl(const kt_proto::ControlMessage& message) {
        sends.push_back({kt_transport::Lane::Ctrl, kt_proto::encode_control_message(message)});
    }
    void event(GuestEvent event) { events.push_back(std::move(event)); }
};

} // namespace kt_session::guest
