#pragma once
// A guest state built on fakes with a clock the test moves, and readers for what its steps left
// in the outbox.

#include "fakes.hpp"

#include <gtest/gtest.h>

namespace kt_session::guest::testing {

using namespace std::chrono_literals;

struct Harness {
    Instant t0 = kt_core::Clock::now();
    FakeDecoders decoders;
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    ScriptedOpener audio;
    GuestState s;

    explicit Harness(GuestConfig config = {}) : s(make_guest_state(std::move(config), t0)) {
        s.screens.spawn_decoder = decoders.spawner();
        s.screens.single_window = window;
        s.screens.single_stream = s.screens.spawn_decoder(window, std::nullopt);
        s.audio.opener = audio.opener();
    }

    Instant at(Duration d) const { return t0 + d; }

    void event(kt_transport::TransportEvent e, Duration when = 0ms) {
        on_transport_event(s, std::move(e), at(when));
    }
    void ctrl(const kt_proto::ControlMessage& m, Duration when = 0ms) {
        event(kt_transport::event::LaneData{kt_proto::encode_control_message(m),
                                            kt_transport::Lane::Ctrl},
              when);
    }
    void connect() {
        event(kt_transport::event::Connected{false});
        event(kt_transport::event::ChannelOpen{kt_transport::Lane::Ctrl});
        take();
    }

    // The control messages sent since the last take, decoded.
    std::vector<kt_proto::ControlMessage> sent() {
        std::vector<kt_proto::ControlMessage> out;
        for (const auto& send : s.out.sends) {
            if (send.lane == kt_transport::Lane::Ctrl) {
                auto m = kt_proto::decode_control_message(send.bytes);
                EXPECT_TRUE(m);
                if (m) {
                    out.push_back(*m);
                }
            }
        }
        s.out.sends.clear();
        return out;
    }
    std::vector<std::size_t> sent_indices() {
        std::vector<std::size_t> out;
        for (const auto& m : sent()) {
            out.push_back(m.index());
        }
        return out;
    }
    std::vector<GuestEvent> events() { return std::exchange(s.out.events, {}); }
    std::vector<std::size_t> event_numbers() {
        std::vector<std::size_t> out;
        for (const auto& e : events()) {
            out.push_back(event_number(e));
        }
        return out;
    }
    void take() { s.out = Outbox{}; }
};

} // namespace kt_session::guest::testing
