#pragma once
// What both engines add to the real-time lane of kt-proto (`kt_proto::RtLane`, `rt_receive`,
// `rt_send_tick`): when a lane counts as live, and the host's extraction of input messages from
// a packet, done on a guest's peer thread without touching the lane. Pure; any thread.

#include "kt_proto/rt.hpp"

#include <vector>

namespace kt_session {

// Sending, and at least one packet from the peer accepted.
bool lane_live(const kt_proto::RtLane& lane);

// The packet's input messages (Button, Key, Wheel, Pointer, ReleaseAll, Held), history groups
// first, each group in order. Copies carried by later packets stay in: the input path orders and
// de-duplicates by `iseq`. Nothing for an undecodable packet.
std::vector<kt_proto::RtMessage> extract_input_messages(kt_proto::ByteView packet);

} // namespace kt_session
