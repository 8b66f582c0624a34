// What one message costs the host worker, from the peer event to the last send it causes: a
// control message (a ping, answered on the same lane), a real-time packet (a key press with its
// history, answered by the lane's send step) and a position on the "input" lane (read, checked
// against the guest's last number, placed over the target area with and without a crop, handed
// to the input service). Four ready guests; links drop what they are given and the input service
// drops the positions, so only the worker's own work is measured.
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

// The recording input service, except that a guest's position is only counted.
struct QuietInput final : FakeInput {
    QuietInput(std::shared_ptr<NeighbourCalls> calls, std::shared_ptr<std::uint64_t> placed)
        : FakeInput(std::move(calls)), placed(std::move(placed)) {}
    kt_session::ArbiterEvents apply_guest_pointer(std::uint32_t, bool, std::uint16_t x,
                                                  std::uint16_t y, bool) override {
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(y);
        *placed += 1;
        return {};
    }
    std::shared_ptr<std::uint64_t> placed;
};

struct Session {
    std::shared_ptr<std::uint64_t> placed = std::make_shared<std::uint64_t>(0);
    Fixture f{Fixture::defaults(), [this](HostServices& services) {
                  services.input =
                      std::make_unique<QuietInput>(std::make_shared<NeighbourCalls>(), placed);
              }};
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

// Argument: 1 when the guest's display is cropped (its centre quarter), 0 for the whole display.
void BM_InputLanePosition(benchmark::State& state) {
    Session session;
    const std::uint32_t id = session.ids[0];
    if (state.range(0) != 0) {
        session.f.ctrl(id, cm::ZoomRegion{kt_proto::Rect16{16384, 16384, 32768, 32768}});
        session.f.drain();
        if (session.f.s().crops.empty()) {
            state.SkipWithError("the crop was refused");
            return;
        }
    }
    std::uint32_t seq = 0;
    std::vector<std::vector<std::uint8_t>> messages;
    for (auto _ : state) {
        // Numbers rise, so that every message is applied, and positions sweep the display.
        if (messages.empty()) {
            state.PauseTiming();
            for (int i = 0; i < 1024; ++i) {
                ++seq;
                const auto x = static_cast<std::uint16_t>(seq * 61U);
                const auto y = static_cast<std::uint16_t>(seq * 37U);
                kt_proto::Bytes bytes;
                kt_proto::encode(seq, bytes);
                kt_proto::encode(kt_proto::PointerMotion{kt_proto::pointer_motion::Absolute{x, y}},
                                 bytes);
                messages.push_back(std::move(bytes));
            }
            std::reverse(messages.begin(), messages.end());
            state.ResumeTiming();
        }
        session.f.peer(id, te::LaneData{std::move(messages.back()), Lane::Input});
        messages.pop_back();
    }
    state.SetItemsProcessed(state.iterations());
    // 1 when every message reached the input service, as it must for the figure to mean anything.
    state.counters["placed"] =
        static_cast<double>(*session.placed) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_InputLanePosition)->Arg(0)->Arg(1);

} // namespace
