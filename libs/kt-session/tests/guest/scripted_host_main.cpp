// A host that follows a script over a real transport, for the guest engine's two-process test:
// it offers a connection (the offer on stdout, the answer from stdin), waits for the guest's
// greeting, welcomes it and sends an H.264 stream with one loss in it, a keyframe when the guest
// asks for repair, then an HEVC stream. Every control message of the guest is printed as
// "ctrl <index>", and it ends when the guest says goodbye.
//
//   kt_session_scripted_host <h264 file> <hevc file>

#include "kt_proto/control.hpp"
#include "kt_proto/mux.hpp"
#include "kt_transport/transport.hpp"
#include "lines.hpp"

#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace {

using namespace kt_session::guest::testing;
using namespace std::chrono_literals;
namespace cm = kt_proto::cm;
namespace ev = kt_transport::event;
using kt_transport::Lane;

constexpr std::uint32_t kGuestId = 1;
constexpr std::uint32_t kFirstLost = 10;
constexpr std::uint32_t kLostCount = 3;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::vector<uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Host {
    kt_transport::TransportHandle link;
    bool greeted = false;
    bool repair_asked = false;
    std::uint32_t repairs = 0;
    bool left = false;

    void ctrl(const kt_proto::ControlMessage& m) {
        link.send(Lane::Ctrl, kt_proto::encode_control_message(m));
    }

    // Handles what arrived within `wait`.
    void pump(kt_core::Duration wait) {
        const auto until = kt_core::Clock::now() + wait;
        while (auto event = link.events().recv_deadline(until)) {
            if (auto* data = std::get_if<ev::LaneData>(&*event); data && data->lane == Lane::Ctrl) {
                auto m = kt_proto::decode_control_message(data->data);
                if (!m) {
                    continue;
                }
                say(fmt::format("ctrl {}", m->index()));
                greeted = greeted || std::holds_alternative<cm::Hello>(*m);
                if (std::holds_alternative<cm::FramesLost>(*m) ||
                    std::holds_alternative<cm::RequestKeyframes>(*m)) {
                    repair_asked = true;
                    ++repairs;
                }
                left = left || std::holds_alternative<cm::Bye>(*m);
            }
        }
    }

    void send_unit(const std::vector<uint8_t>& unit, bool hevc, std::uint32_t number,
                   bool keyframe) {
        auto bytes = kt_proto::write_display_mux(hevc, 0, number, keyframe, unit);
        link.send_video(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)),
                        std::uint64_t{number} * 3000, kt_core::Clock::now(),
                        hevc ? kt_transport::VideoCodec::H265 : kt_transport::VideoCodec::H264);
        say(fmt::format("video {} {}", number, keyframe ? "key" : "delta"));
        pump(15ms);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: kt_session_scripted_host <h264 file> <hevc file>\n", stderr);
        return 2;
    }
    const auto h264 = split_access_units(read_file(argv[1]), false);
    const auto hevc = split_access_units(read_file(argv[2]), true);
    kt_transport::TransportConfig config;
    config.loopback_only = true;
    config.stun_servers.clear();
    auto offered = kt_transport::Transport::offer(config);
    if (!offered) {
        say("error " + offered.error().display());
        return 1;
    }
    say("offer " + to_hex(offered->sdp));
    std::string line;
    if (!std::getline(std::cin, line) || !line.starts_with("answer ")) {
        return 1;
    }
    offered->handle.accept_answer(text_from_hex(line.substr(7)).value_or(""));
    Host host{std::move(offered->handle)};
    // ICE and DTLS on a busy machine under the sanitizers can take most of this.
    for (int i = 0; i < 400 && !host.greeted; ++i) {
        host.pump(100ms);
    }
    if (!host.greeted) {
        say("error no greeting");
        return 1;
    }
    host.ctrl(cm::Welcome{kGuestId, "Scripted", true, true, true, false, std::nullopt});
    host.ctrl(cm::StreamInfo{320, 240, 30, kt_proto::VideoCodec::H264, {}, 0, std::nullopt});
    host.pump(50ms);

    // H.264 with frames 10 to 12 lost on the way; the guest asks for repair and the host
    // answers with a keyframe (the stream's first unit again).
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < h264.size(); ++i, ++number) {
        if (number >= kFirstLost && number < kFirstLost + kLostCount) {
            continue;
        }
        host.send_unit(h264[i], false, number, i == 0);
        if (i == 0) {
            // The guest opens its decoder at the first keyframe; a real host's next frame
            // would not come sooner than that either.
            host.pump(500ms);
        }
    }
    for (int i = 0; i < 20 && !host.repair_asked; ++i) {
        host.pump(50ms);
    }
    say(host.repair_asked ? "repair asked" : "error no repair asked");
    host.send_unit(h264.front(), false, number++, true);
    host.send_unit(h264[1], false, number++, false);

    host.ctrl(cm::StreamInfo{256, 144, 30, kt_proto::VideoCodec::Hevc, {}, 0, std::nullopt});
    host.pump(50ms);
    for (std::size_t i = 0; i < hevc.size(); ++i, ++number) {
        host.send_unit(hevc[i], true, number, i == 0);
    }
    say("done");
    // Like a real host, answer every later request for repair with a keyframe.
    std::uint32_t answered = host.repairs;
    for (int i = 0; i < 300 && !host.left; ++i) {
        host.pump(100ms);
        if (host.repairs != answered && !host.left) {
            answered = host.repairs;
            host.send_unit(hevc.front(), true, number++, true);
            host.send_unit(hevc[1], true, number++, false);
        }
    }
    say(host.left ? "left" : "error no goodbye");
    return host.left ? 0 : 1;
}
