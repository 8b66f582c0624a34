#pragma once
// A guest's side of the real-time input path for the input thread's tests: messages go through a
// guest lane of kt-proto into real-time packets, and each packet's input is handed over as the
// guest's peer thread hands it (`extract_input_messages`).

#include "host/input_thread.hpp"
#include "host/state.hpp"
#include "kt_session/shared/rt_lane.hpp"

#include <chrono>
#include <optional>
#include <thread>

namespace kt_session::host::test {

namespace rm = kt_proto::rt_message;

struct InputGuest {
    kt_proto::RtLane lane = kt_proto::RtLane::create();
    std::uint64_t now_us = 1'000'000;
    std::uint32_t id = 1;
    std::uint64_t connection = 1;
    std::uint32_t iseq = 0;
    std::uint32_t mseq = 0;

    // The packets of one guest tick holding `messages`, as the batches the peer thread sends.
    std::vector<RtInputBatch> tick(std::vector<kt_proto::RtMessage> messages) {
        for (auto& m : messages) {
            lane.sender.push(std::move(m));
        }
        now_us += 2'000;
        std::vector<RtInputBatch> batches;
        for (const auto& packet : kt_proto::rt_send_tick(lane, now_us)) {
            auto input = extract_input_messages(packet);
            if (!input.empty()) {
                batches.push_back({std::move(input), id, connection});
            }
        }
        return batches;
    }
    rm::Button button(bool down, std::uint16_t x, std::uint16_t y,
                      kt_proto::MouseButton b = kt_proto::MouseButton::Left) {
        rm::Button m;
        m.iseq = ++iseq;
        m.t_us = now_us;
        m.button = b;
        m.down = down;
        m.x = x;
        m.y = y;
        return m;
    }
    rm::Key key(std::uint16_t vk, std::uint16_t scancode, bool down) {
        return rm::Key{++iseq, now_us, {vk, scancode, false, down}};
    }
    rm::Pointer move(std::uint16_t x, std::uint16_t y) {
        return rm::Pointer{iseq, ++mseq, now_us, kt_proto::pointer_motion::Absolute{x, y}};
    }
};

inline void send_all(HostInput& input, std::vector<RtInputBatch> batches) {
    for (auto& b : batches) {
        ASSERT_TRUE(input.sender().send(std::move(b)));
        input.wake()();
    }
}

// One display of `width` × `height` at the origin, and a live gate with the control right for
// each guest.
inline InputLayout one_display(std::uint32_t width, std::uint32_t height,
                               std::vector<std::uint32_t> guests) {
    InputLayout l;
    l.displays = {{"screen", 0, 0, 0, width, height, true}};
    l.target = {0, 0, width, height};
    for (auto g : guests) {
        l.gates[g] = {1, false, true, 0};
    }
    return l;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

} // namespace kt_session::host::test
