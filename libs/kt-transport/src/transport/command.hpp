#pragma once
// The commands a TransportHandle sends to its "kt-transport" thread: plain values, one per
// handle method. Built on the owner's thread, applied on the transport's.

#include "kt_transport/transport.hpp"

#include <string>
#include <variant>
#include <vector>

namespace kt_transport {

namespace command {
struct AcceptAnswer {
    std::string sdp;
};
struct Video {
    uint64_t time = 0; // 1/90,000 s
    SharedBytes bytes;
    Instant captured{};
    VideoCodec codec = VideoCodec::H265;
};
struct Audio {
    uint64_t time = 0; // 1/48,000 s
    SharedBytes bytes;
    Instant captured{};
};
struct Send {
    Lane lane = Lane::Ctrl;
    std::vector<uint8_t> bytes;
};
struct SetLossWait {
    Duration rtt{};
};
struct SetBitrate {
    uint64_t bps = 0;
};
struct SetDropAll {
    bool on = false;
};
struct Close {};
} // namespace command

using TransportCommand =
    std::variant<command::AcceptAnswer, command::Video, command::Audio, command::Send,
                 command::SetLossWait, command::SetBitrate, command::SetDropAll, command::Close>;

} // namespace kt_transport
