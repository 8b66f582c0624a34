// The guests' "input" lane: unordered and without retransmission, it carries each guest's latest
// pointer position. A message older than one already applied is dropped, so a late arrival never
// moves the pointer back.

#include "state.hpp"

namespace kt_session::host {

namespace {

namespace pm = kt_proto::pointer_motion;

struct InputLaneMessage {
    std::uint32_t seq = 0;
    kt_proto::PointerMotion motion;
    KT_PROTO_RECORD(InputLaneMessage, seq, motion);
};

} // namespace

void receive_input_lane(HostState& s, GuestPeer& g, std::span<const std::uint8_t> bytes) {
    auto message = kt_proto::decode<InputLaneMessage>(bytes);
    if (!message) {
        return;
    }
    // Numbers wrap: the newer of two is the one ahead by less than half the range.
    if (g.last_input_seq && static_cast<std::int32_t>(message->seq - *g.last_input_seq) <= 0) {
        return;
    }
    g.last_input_seq = message->seq;
    bool relative = false;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> point;
    if (const auto* r = std::get_if<pm::Relative>(&message->motion)) {
        relative = true;
        point = std::pair{static_cast<std::uint16_t>(r->dx), static_cast<std::uint16_t>(r->dy)};
    } else {
        const InputLayout layout = current_input_layout(s);
        if (const auto* a = std::get_if<pm::Absolute>(&message->motion)) {
            point = map_guest_point(layout, g.id, std::nullopt, a->x, a->y);
        } else {
            const auto& on = std::get<pm::AbsoluteOn>(message->motion);
            point = map_guest_point(layout, g.id, on.display, on.x, on.y);
        }
    }
    if (!point) {
        return;
    }
    emit_control_events(s, s.services.input->apply_guest_pointer(g.id, relative, point->first,
                                                                 point->second, g.rights.control));
}

} // namespace kt_session::host
