#include "kt_webrtc/rtc.hpp"
#include "kt_webrtc/stun.hpp"
#include "peers.hpp"
#include "sim.hpp"

#include <benchmark/benchmark.h>

using namespace kt_webrtc;
using namespace std::chrono_literals;

// One connectivity check as the agent builds it (USERNAME, PRIORITY, ICE-CONTROLLING,
// USE-CANDIDATE, MESSAGE-INTEGRITY, FINGERPRINT), then decoded and verified as the peer does.
static void StunCheckBuildAndParse(benchmark::State& state) {
    const std::string pwd = "passwordpasswordpassword";
    std::span<const uint8_t> key(reinterpret_cast<const uint8_t*>(pwd.data()), pwd.size());
    stun::Message m;
    m.add_string(stun::attr::kUsername, "remoteufrag:localufrag");
    m.add_u32(stun::attr::kPriority, 0x6e0001ff);
    m.add_u64(stun::attr::kIceControlling, 0x1234567890abcdef);
    m.add_flag(stun::attr::kUseCandidate);
    uint64_t n = 0;
    for (auto _ : state) {
        m.transaction_id[0] = static_cast<uint8_t>(++n);
        auto bytes = stun::encode(m, {.integrity_key = key, .fingerprint = true});
        auto back = stun::decode(*bytes);
        benchmark::DoNotOptimize(stun::verify_integrity(*back, key));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(StunCheckBuildAndParse);

// Offer, answer and ICE to connected over the simulated network (20 ms +- 20 ms, 5 % loss).
// Reports the simulated connect time as a counter; the wall time is the CPU cost.
static void IceConnectSimulated(benchmark::State& state) {
    double total_ms = 0;
    uint64_t seed = 1;
    for (auto _ : state) {
        sim::World w(seed++, {.loss = 0.05, .delay = 20ms, .jitter = 20ms});
        auto peer = [&](uint64_t s, const char* addr) {
            RtcConfig c;
            c.random_seed = s;
            sim::Peer p{Rtc(c, w.now), *SocketAddr::parse(addr)};
            p.rtc.sdp().add_local_candidate(*Candidate::host(p.addr, "udp"));
            return p;
        };
        auto a = peer(seed * 2, "10.0.0.1:5000");
        auto b = peer(seed * 2 + 1, "10.0.0.2:6000");
        a.rtc.sdp().add_media(MediaKind::Audio, Direction::SendRecv, "kt", "rt");
        auto offer = a.rtc.sdp().create_offer();
        auto answer = b.rtc.sdp().accept_offer(*SdpOffer::parse(offer->offer.to_sdp_string()));
        (void)a.rtc.sdp().accept_answer(std::move(offer->pending),
                                        *SdpAnswer::parse(answer->to_sdp_string()));
        auto start = w.now;
        auto up = [](const sim::Peer& p) {
            auto s = p.rtc.path().state();
            return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
        };
        w.run(a, b, 30s, [&] { return up(a) && up(b); });
        total_ms += std::chrono::duration<double, std::milli>(w.now - start).count();
    }
    state.counters["sim_connect_ms"] = total_ms / static_cast<double>(state.iterations());
}
BENCHMARK(IceConnectSimulated);

namespace {

// Two of our peers with all seven lanes open over a 1 ms lossless simulated path; the wall time
// per iteration is what both stacks spend to move the data.
struct OpenPair {
    sim::World world{3, {.delay = 1ms}};
    sim::Peer host = make_peer(41, "10.0.0.1:5000", world);
    sim::Peer guest = make_peer(42, "10.0.0.2:6000", world);
    OpenPair() {
        negotiate(host, guest);
        world.run(host, guest, 20s,
                  [&] { return host.opened.size() == 7 && guest.opened.size() == 7; });
    }
    ChannelId lane(std::string_view label) const {
        for (const auto& o : host.opened) {
            if (o.label == label) {
                return o.id;
            }
        }
        return 0;
    }
    bool pass(size_t count) {
        return world.run(host, guest, 600s, [&] { return guest.received.size() >= count; });
    }
};

} // namespace

// Reliable ordered lane ("files"): 1 MiB per iteration in 64 KiB messages.
static void DataChannelThroughputReliable(benchmark::State& state) {
    OpenPair p;
    auto files = p.lane("files");
    std::vector<uint8_t> msg(64 * 1024, 0x5a);
    for (auto _ : state) {
        p.guest.received.clear();
        for (int i = 0; i < 16; ++i) {
            (void)p.host.rtc.channel(files).write(msg);
        }
        if (!p.pass(16)) {
            state.SkipWithError("messages did not arrive");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * 64 * 1024);
}
BENCHMARK(DataChannelThroughputReliable)->Unit(benchmark::kMillisecond);

// Unordered lane without retransmissions ("input"): 100-byte messages, 1000 per iteration.
static void DataChannelMessageRateUnordered(benchmark::State& state) {
    OpenPair p;
    auto input = p.lane("input");
    std::vector<uint8_t> msg(100, 0x11);
    for (auto _ : state) {
        p.guest.received.clear();
        for (int i = 0; i < 1000; ++i) {
            (void)p.host.rtc.channel(input).write(msg);
        }
        if (!p.pass(1000)) {
            state.SkipWithError("messages did not arrive");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(DataChannelMessageRateUnordered)->Unit(benchmark::kMillisecond);
