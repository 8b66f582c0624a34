#include "kt_session/shared/rt_lane.hpp"

namespace kt_session {

namespace {

bool is_input(const kt_proto::RtMessage& m) {
    namespace rm = kt_proto::rt_message;
    return std::holds_alternative<rm::Button>(m) || std::holds_alternative<rm::Key>(m) ||
           std::holds_alternative<rm::Wheel>(m) || std::holds_alternative<rm::Pointer>(m) ||
           std::holds_alternative<rm::ReleaseAll>(m) || std::holds_alternative<rm::Held>(m);
}

void keep_input(std::vector<kt_proto::RtMessage>& from, std::vector<kt_proto::RtMessage>& out) {
    for (auto& m : from) {
        if (is_input(m)) {
            out.push_back(std::move(m));
        }
    }
}

} // namespace

bool lane_live(const kt_proto::RtLane& lane) {
    return lane.sending && lane.window.started;
}

std::vector<kt_proto::RtMessage> extract_input_messages(kt_proto::ByteView packet) {
    auto decoded = kt_proto::decode_rt_packet(packet);
    std::vector<kt_proto::RtMessage> out;
    if (!decoded) {
        return out;
    }
    for (auto& group : decoded->history) {
        keep_input(group.messages, out);
    }
    keep_input(decoded->messages, out);
    return out;
}

} // namespace kt_session
