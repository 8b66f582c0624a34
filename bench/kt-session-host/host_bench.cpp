// What one message costs the host worker, from the peer event to the last send it causes: a
// control message (a ping, answered on the same lane) and a real-time packet (a key press with
// its history, answered by the lane's send step). Four ready guests; links drop what they are
// given, so only the worker's own work is measured.
#include "host/fakes.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace kt_session::host;
using namespace kt_session::host::test;
namespace te = kt_transport::event;
namespace rm = kt_proto::rt_message;

struct DropLink final : PeerLink {
    void send(Lane, std::vector<std::uint8_t> bytes) override {
        benchmark::DoNotOptimize(bytes.data());
    }
    bool accept_answer(std::string) override { return true; }
    void set_bitrate(std::uint64_t) override {}
    kt_core::Receiver<kt_transport::TransportEvent> events() override { return {}; }
};

struct Session {
    Fixture f;
    std::vector<std::uint32_t> ids;

    Session() {
        f.s().services.transport =
            [](const kt_transport::TransportConfig&) -> std::expected<NewPeerLink, std::string> {
            return NewPeerLink{std::make_shared<DropLink>(), "offer"};
        };
        for (int i = 0; i < 4; ++i) {
            const auto id = f.add();
            f.ctrl(id, cm::Hello{2, "Guest", ""});
            f.peer(id, te::ChannelOpen{Lane::Rt});
            ids.push_back(id);
        }
        f.drain();
    }
};

void BM_ControlMessage(benchmark::State& state) {
    Session session;
    const auto ping = kt_proto::encode_control_message(cm::Ping{7});
    const std::uint32_t id = session.ids[0];
    for (auto _ : state) {
        session.f.peer(id, te::LaneData{ping, Lane::Ctrl});
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControlMessage);

void BM_RtPacket(benchmark::State& state) {
    Session session;
    const std::uint32_t id = session.ids[0];
    kt_proto::RtSender guest;
    std::uint64_t t = 1'000'000;
    std::uint32_t iseq = 0;
    std::vector<std::vector<std::uint8_t>> packets;
    for (auto _ : state) {
        // Fresh packets in batches, built outside the measure, so that none is a duplicate.
        if (packets.empty()) {
            state.PauseTiming();
            for (int i = 0; i < 1024; ++i) {
                guest.push(rm::Key{++iseq, t, {65, 30, false, (iseq & 1U) != 0}});
                t += 1'000;
                auto built = kt_proto::pack_rt_messages(guest, t);
                packets.insert(packets.end(), built.begin(), built.end());
            }
            std::reverse(packets.begin(), packets.end());
            state.ResumeTiming();
        }
        session.f.peer(id, te::LaneData{std::move(packets.back()), Lane::Rt});
        packets.pop_back();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtPacket);

} // namespace
