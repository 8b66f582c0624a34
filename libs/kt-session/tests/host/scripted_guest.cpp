// A scripted guest for the host engine's two-process tests: one peer connection on kt-transport
// that speaks the control protocol and the real-time lane. It takes the host's offer on stdin
// ("offer <hex>"), answers on stdout ("answer <hex>"), then reports what it receives as lines
// and acts on one-line commands from stdin. The pictures it receives are decoded and counted.
// Usage: kt_session_scripted_guest NAME [--lan] (--lan: gather every local address, for a guest
// in a network namespace of its own, not only loopback).

#include "kt_core/select.hpp"
#include "kt_core/thread.hpp"
#include "kt_proto/control.hpp"
#include "kt_proto/mux.hpp"
#include "kt_proto/rt.hpp"
#include "kt_rt/clock.hpp"
#include "kt_test_support/hex.hpp"
#include "kt_transport/transport.hpp"
#include "kt_video/bitstream.hpp"
#include "kt_video/decoder.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>

namespace {

namespace cm = kt_proto::cm;
namespace rm = kt_proto::rt_message;
namespace te = kt_transport::event;
using kt_transport::Lane;

using kt_test_support::from_hex;
using kt_test_support::to_hex;

template <typename... Args>
void say(const char* format, Args... args) {
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

struct Guest {
    Guest(kt_transport::TransportHandle t, std::string n)
        : transport(std::move(t)), name(std::move(n)) {}

    kt_transport::TransportHandle transport;
    std::string name;
    kt_proto::RtLane lane = kt_proto::RtLane::create_receive_only();
    std::map<std::uint64_t, std::uint64_t> pings; // token → send time
    bool clock_reported = false;
    // What bounds the clock estimate's error on one machine: the largest round trip of a sample
    // and the time since the first one (the estimate may extrapolate over it at its slope).
    std::uint64_t max_sample_rtt = 0;
    std::optional<std::uint64_t> first_sample_us;
    std::optional<std::size_t> clock_wanted; // report once this many samples are in

    // What the pictures received so far showed.
    std::optional<kt_video::VideoDecoder> decoder;
    std::size_t units = 0;
    std::size_t keyframes = 0;
    std::size_t with_mux = 0;
    // Pictures whose display side data numbers them as the second encoding tier's.
    std::size_t second_tier = 0;
    std::size_t decode_errors = 0;
    std::size_t before_keyframe = 0;

    void on_video(const te::VideoMedia& video) {
        const auto& bytes = *video.data;
        const bool key = kt_video::contains_keyframe(kt_video::VideoCodec::H264, bytes);
        if (units++ == 0) {
            say("video first key %d", key ? 1 : 0);
        }
        keyframes += key ? 1 : 0;
        const auto mux = kt_proto::read_display_mux(bytes).mux;
        with_mux += mux ? 1 : 0;
        // The second tier counts its pictures from 2^31.
        second_tier += mux && mux->frame >= 0x8000'0000U ? 1 : 0;
        // Pictures that reach a guest before its first keyframe have nothing to refer to.
        if (keyframes == 0) {
            ++before_keyframe;
            return;
        }
        if (!decoder) {
            auto opened = kt_video::open_decoder(kt_video::VideoCodec::H264,
                                                 kt_video::DecoderAccel::Software);
            if (!opened) {
                ++decode_errors;
                return;
            }
            decoder.emplace(std::move(*opened));
        }
        if (!decoder->decode(bytes, video.rtp_time)) {
            ++decode_errors;
        }
    }

    void ctrl(const kt_proto::ControlMessage& message) {
        transport.send(Lane::Ctrl, kt_proto::encode_control_message(message));
    }

    void on_ctrl(const std::vector<std::uint8_t>& bytes) {
        auto decoded = kt_proto::decode_control_message(bytes);
        if (!decoded) {
            say("undecodable");
            return;
        }
        const auto& m = *decoded;
        if (const auto* pong = std::get_if<cm::Pong>(&m)) {
            const auto it = pings.find(pong->value);
            const std::uint64_t rtt = it == pings.end() ? 0 : kt_rt::now_us() - it->second;
            say("pong %llu %llu", static_cast<unsigned long long>(pong->value),
                static_cast<unsigned long long>(rtt));
            return;
        }
        if (const auto* state = std::get_if<cm::ControlState>(&m)) {
            say("state %d %d", state->holder ? static_cast<int>(*state->holder) : -1,
                state->host_override ? 1 : 0);
            return;
        }
        if (const auto* bye = std::get_if<cm::Bye>(&m)) {
            say("bye %s", bye->reason.c_str());
            return;
        }
        if (const auto* welcome = std::get_if<cm::Welcome>(&m)) {
            say("welcome %u %s", welcome->guest, welcome->host_name.c_str());
            return;
        }
        if (const auto* notice = std::get_if<cm::HostNotice>(&m)) {
            say("notice %s", notice->text.c_str());
            return;
        }
        say("ctrl %zu", m.index());
    }

    void on_rt(const std::vector<std::uint8_t>& bytes) {
        (void)kt_proto::rt_receive(lane, bytes, kt_rt::now_us());
        for (const auto& sample : lane.clock.samples) {
            max_sample_rtt = std::max(max_sample_rtt, sample.rtt);
            first_sample_us = std::min(first_sample_us.value_or(sample.mid), sample.mid);
        }
        if (lane.clock.valid && !clock_reported) {
            clock_reported = true;
            say("clock valid");
        }
        if (clock_wanted && lane.clock.valid && lane.clock.samples.size() >= *clock_wanted) {
            clock_wanted.reset();
            report_clock();
        }
    }

    void report_clock() {
        const std::uint64_t span = first_sample_us ? kt_rt::now_us() - *first_sample_us : 0;
        say("clock offset %.0f samples %zu rtt %llu span %llu", lane.clock.offset_us,
            lane.clock.samples.size(), static_cast<unsigned long long>(max_sample_rtt),
            static_cast<unsigned long long>(span));
    }

    // False when the guest should end.
    bool on_event(kt_transport::TransportEvent& event) {
        if (auto* open = std::get_if<te::ChannelOpen>(&event)) {
            if (open->lane == Lane::Ctrl) {
                ctrl(cm::Hello{kt_proto::kProtocolVersion, name, "script"});
            } else if (open->lane == Lane::Rt) {
                lane = kt_proto::RtLane::create();
                say("rt open");
            }
        } else if (auto* data = std::get_if<te::LaneData>(&event)) {
            if (data->lane == Lane::Ctrl) {
                on_ctrl(data->data);
            } else if (data->lane == Lane::Rt) {
                on_rt(data->data);
            }
        } else if (auto* video = std::get_if<te::VideoMedia>(&event)) {
            on_video(*video);
        } else if (std::holds_alternative<te::Connected>(event)) {
            say("connected");
        } else if (std::holds_alternative<te::Disconnected>(event) ||
                   std::holds_alternative<te::Closed>(event)) {
            say("closed");
            return false;
        }
        return true;
    }

    bool on_command(const std::string& line) {
        if (line.starts_with("ping ")) {
            const std::uint64_t token = std::stoull(line.substr(5));
            pings[token] = kt_rt::now_us();
            ctrl(cm::Ping{token});
        } else if (line == "request") {
            ctrl(cm::RequestControl{});
        } else if (line == "release") {
            ctrl(cm::ReleaseControl{});
        } else if (line == "midi") {
            lane.sender.push(rm::Midi{kt_rt::now_us(), {0x90, 60, 100}});
        } else if (line.starts_with("flood ")) {
            const int count = std::stoi(line.substr(6));
            for (int i = 0; i < count; ++i) {
                ctrl(cm::Pong{static_cast<std::uint64_t>(i)}); // forwarded to the host's shell
            }
            say("flooded %d", count);
        } else if (line.starts_with("clock after ")) {
            clock_wanted = std::stoul(line.substr(12));
            if (lane.clock.valid && lane.clock.samples.size() >= *clock_wanted) {
                clock_wanted.reset();
                report_clock();
            }
        } else if (line == "video?") {
            say("video units %zu decoded %llu keys %zu mux %zu errors %zu early %zu second %zu",
                units, static_cast<unsigned long long>(decoder ? decoder->frames_decoded() : 0),
                keyframes, with_mux, decode_errors, before_keyframe, second_tier);
        } else if (line.starts_with("keyframe ")) {
            ctrl(cm::RequestKeyframe{static_cast<std::uint32_t>(std::stoul(line.substr(9)))});
        } else if (line.starts_with("features ")) {
            ctrl(cm::Capabilities{static_cast<std::uint32_t>(std::stoul(line.substr(9)))});
        } else if (line == "bye") {
            ctrl(cm::Bye{"leaving"});
        } else if (line == "quit") {
            return false;
        }
        return true;
    }

    void tick() {
        for (auto& packet : kt_proto::rt_send_tick(lane, kt_rt::now_us())) {
            transport.send(Lane::Rt, std::move(packet));
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    const std::string name = argc > 1 ? argv[1] : "Script";
    const bool lan = argc > 2 && std::string(argv[2]) == "--lan";
    std::string line;
    if (!std::getline(std::cin, line) || !line.starts_with("offer ")) {
        return 2;
    }
    kt_transport::TransportConfig config;
    config.loopback_only = !lan;
    if (lan) {
        config.ipv6 = false; // the namespaces' links carry IPv4 only
    }
    config.stun_servers.clear();
    auto created = kt_transport::Transport::answer(config, from_hex(line.substr(6)));
    if (!created) {
        say("error %s", created.error().display().c_str());
        return 3;
    }
    say("answer %s", to_hex(created->sdp).c_str());
    Guest guest(std::move(created->handle), name);

    auto [line_tx, line_rx] = kt_core::Channel<std::string>::unbounded();
    auto reader = kt_core::spawn("stdin", [tx = std::move(line_tx)] {
        std::string l;
        while (std::getline(std::cin, l)) {
            if (!tx.send(l)) {
                return;
            }
        }
    });
    if (reader) {
        reader->detach(); // blocked in a read of stdin until the test closes it
    }
    kt_core::Select sel;
    const auto events = sel.add(guest.transport.events());
    const auto commands = sel.add(line_rx);
    const auto ticks = sel.add(kt_core::tick(std::chrono::milliseconds(4)));
    for (;;) {
        const std::size_t fired = sel.select();
        if (fired == events) {
            auto event = sel.take(events);
            if (!event || !guest.on_event(*event)) {
                break;
            }
        } else if (fired == commands) {
            auto command = sel.take(commands);
            if (!command || !guest.on_command(*command)) {
                break;
            }
        } else if (fired == ticks) {
            (void)sel.take(ticks);
            guest.tick();
        }
    }
    guest.transport.close();
    std::_Exit(0); // the stdin reader may still be blocked in its read
}
