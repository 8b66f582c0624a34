#pragma once
// Our side of the data-channel interop tests, on a loopback UDP socket: writes "lane <label>" on
// every lane as it opens, echoes whatever arrives on the channel the peer opened itself, and
// records the echoes and the peer's reports ("open <label> <ordered> <maxRetransmits>",
// "back <text>").

#include "host_lines.hpp"
#include "kt_webrtc/rtc.hpp"
#include "udp.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <poll.h>
#include <string>

namespace {

struct EchoHost {
    EchoHost(kt_webrtc::Rtc& r, Udp& u, std::string peer)
        : rtc(r), udp(u), peer_channel(std::move(peer)) {}
    kt_webrtc::Rtc& rtc;
    Udp& udp;
    std::string peer_channel; // the label of the channel the peer opens

    std::map<kt_webrtc::ChannelId, std::string> labels;
    std::map<std::string, std::vector<uint8_t>> echoed;
    std::map<std::string, std::string> flags;
    std::optional<std::string> back;
    std::vector<std::string> problems;
    bool dtls = false;

    static std::vector<uint8_t> message_for(const std::string& label) {
        std::string s = "lane " + label;
        return {s.begin(), s.end()};
    }

    bool done() const {
        return echoed.size() == std::size(kLanes) && back && flags.size() >= std::size(kLanes);
    }

    // Runs the timers and sends what the stack has; returns how long to wait for input.
    std::chrono::milliseconds step() {
        using namespace kt_webrtc;
        using namespace std::chrono_literals;
        auto now = std::chrono::steady_clock::now();
        rtc.handle_timeout(now);
        Instant next = std::min(now + 100ms,
                                send_output(rtc, udp, problems, [&](Event& ev) { on_event(ev); }));
        return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(next - now), 0ms,
                          100ms);
    }

    void on_event(kt_webrtc::Event& ev) {
        using namespace kt_webrtc;
        if (std::holds_alternative<event::DtlsConnected>(ev)) {
            dtls = true;
        } else if (auto* o = std::get_if<event::ChannelOpen>(&ev)) {
            labels[o->id] = o->label;
            if (o->label != peer_channel) {
                EXPECT_EQ(rtc.channel(o->id).write(message_for(o->label)), WriteStatus::Written);
            }
        } else if (auto* d = std::get_if<event::ChannelData>(&ev)) {
            const auto& label = labels[d->id];
            if (label == peer_channel) {
                EXPECT_EQ(rtc.channel(d->id).write(d->data), WriteStatus::Written);
            } else {
                echoed[label] = d->data;
            }
        }
    }

    void receive() { receive_input(rtc, udp); }

    void report(const std::string& line) {
        if (line.starts_with("open ")) {
            auto rest = line.substr(5);
            auto sp = rest.find(' ');
            flags[rest.substr(0, sp)] = rest.substr(sp + 1);
        } else if (line.starts_with("back ")) {
            back = line.substr(5);
        } else {
            problems.push_back(line);
        }
    }

    // Every lane echoed, with the flags the peer read from our DCEP OPEN, and our echo back.
    void check(const char* reliable_flags, const char* unreliable_flags) const {
        EXPECT_TRUE(problems.empty()) << problems.front();
        EXPECT_TRUE(dtls);
        EXPECT_TRUE(rtc.dtls_connected());
        for (const auto& lane : kLanes) {
            SCOPED_TRACE(lane.label);
            auto e = echoed.find(lane.label);
            ASSERT_NE(e, echoed.end());
            EXPECT_EQ(e->second, message_for(lane.label));
            auto f = flags.find(lane.label);
            ASSERT_NE(f, flags.end());
            EXPECT_EQ(f->second, lane.reliable ? reliable_flags : unreliable_flags);
        }
        EXPECT_EQ(back, "ping");
    }
};

} // namespace
