// One-way latency and throughput of the "rt" lane and of a reliable lane ("ctrl") between two
// peer processes on loopback, on a direct path and through a coturn relay over UDP.
//
// Latency: paced messages (one per millisecond, 200 bytes unless the name gives a size), each
// stamped with its send time on the machine's monotonic clock, which both processes share; the
// receiver stamps the arrival when its owner gets the event. Throughput: messages sent back to back
// (a reliable lane kept under a 1 MiB backlog), bytes over the time from the first arrival to the
// last. Bursts: 256 "rt" messages back to back, where delivered_pct is the figure that matters. The
// anchor, bare loopback UDP between two threads, runs in the same binary (udp_floor).
//
// Run by hand: build/<preset>/bench/kt_transport_link_bench

#include "coturn.hpp"
#include "kt_rt/clock.hpp"
#include "peer_harness.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <benchmark/benchmark.h>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace kt_transport_peer;
using kt_transport::testing::Coturn;

enum class Path { Direct, RelayUdp };

struct Setup {
    std::unique_ptr<Coturn> coturn;
    std::unique_ptr<SecretFile> credential;
    std::optional<PeerPair> pair;
    std::string error;
};

Setup connect(Path path) {
    Setup s;
    std::vector<std::string> args = {"--loopback-only", "--no-ipv6"};
    if (path == Path::RelayUdp) {
        s.coturn = std::make_unique<Coturn>();
        if (!s.coturn->running()) {
            s.error = "coturn could not be started";
            return s;
        }
        s.credential = std::make_unique<SecretFile>(Coturn::kPassword);
        args.insert(args.end(), {"--force-relay", "--relay", s.coturn->udp_server(), "--user",
                                 Coturn::kUser, "--credential-file", s.credential->path()});
    }
    auto pair = start_pair(args, args);
    if (!pair) {
        s.error = pair.error();
        return s;
    }
    auto how = path == Path::Direct ? "connected direct" : "connected relayed";
    if (!pair->host.wait_line(how, 15s) || !pair->guest.wait_line("channel-open rt", 10s) ||
        !pair->host.wait_line("channel-open ctrl", 10s)) {
        s.error = "no connection:\n" + pair->host.tail();
        return s;
    }
    // Both sides past the "rt" lane's switch to RTP, so the steady state is measured.
    pair->guest.command(fmt::format("send rt {}", to_hex("warm-up")));
    pair->host.wait_for([](const std::string& l) { return l.find("sends over RTP") != l.npos; },
                        5s);
    pair->host.command(fmt::format("send rt {}", to_hex("warm-up")));
    pair->guest.wait_for([](const std::string& l) { return l.find("sends over RTP") != l.npos; },
                         5s);
    s.pair.emplace(std::move(*pair));
    return s;
}

struct Received {
    std::vector<double> latency_us;
    uint64_t bytes = 0;
    uint64_t first_ns = 0;
    uint64_t last_ns = 0;
};

// The first arrival of each stamped message on `lane` after line `from`.
Received collect(const Peer& peer, std::string_view lane, size_t from) {
    Received r;
    std::map<uint64_t, bool> seen;
    for (size_t i = from; i < peer.lines().size(); ++i) {
        auto m = parse_lane(peer.lines()[i]);
        if (!m || m->label != lane) {
            continue;
        }
        auto stamp = read_stamp(m->prefix);
        if (!stamp || seen[stamp->number]) {
            continue;
        }
        seen[stamp->number] = true;
        r.latency_us.push_back(static_cast<double>(m->received_ns - stamp->sent_ns) / 1000.0);
        r.bytes += m->size;
        r.first_ns = r.first_ns == 0 ? m->received_ns : std::min(r.first_ns, m->received_ns);
        r.last_ns = std::max(r.last_ns, m->received_ns);
    }
    return r;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

// The guest sends, the host receives: on "rt" that is the direction the lane mostly carries.
// `burst`: that many messages back to back instead of the lane's throughput run. `paced_size`:
// the size of each paced message.
void run(benchmark::State& state, Path path, const char* lane, bool paced, uint64_t burst = 0,
         uint64_t paced_size = 200) {
    auto s = connect(path);
    if (!s.pair) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    auto& p = *s.pair;
    const bool rt = std::string_view(lane) == "rt";
    const uint64_t count = burst > 0 ? burst : paced ? 2000 : (rt ? 20'000 : 4000);
    const uint64_t size = paced ? paced_size : (rt ? 1000 : 16'384);
    const uint64_t interval_us = paced ? 1000 : 0;
    const uint64_t backlog = rt ? 0 : 1 << 20;
    for (auto _ : state) {
        auto mark = p.host.mark();
        p.guest.command(
            fmt::format("burst {} {} {} {} {}", lane, count, size, interval_us, backlog));
        // Let the last messages arrive; a lossy lane never reports the missing ones.
        p.guest.wait_prefix("burst-sent", 120s);
        p.host.wait_for(
            [&](const std::string& l) {
                auto m = parse_lane(l);
                auto stamp = m ? read_stamp(m->prefix) : std::nullopt;
                return stamp && stamp->number == count - 1;
            },
            rt ? 2s : 60s, mark);
        p.host.drain(300ms);
        auto r = collect(p.host, lane, mark);
        double seconds = static_cast<double>(r.last_ns - r.first_ns) / 1e9;
        state.SetIterationTime(std::max(seconds, 1e-6));
        state.counters["p50_us"] = percentile(r.latency_us, 0.50);
        state.counters["p99_us"] = percentile(r.latency_us, 0.99);
        state.counters["delivered_pct"] =
            100.0 * static_cast<double>(r.latency_us.size()) / static_cast<double>(count);
        if (!paced) {
            state.counters["MB_per_s"] =
                static_cast<double>(r.bytes) / 1e6 / std::max(seconds, 1e-6);
        }
    }
    p.host.command("quit");
    p.guest.command("quit");
}

#define KT_LINK_BENCH(name, ...)                                                                   \
    BENCHMARK_CAPTURE(run, name, __VA_ARGS__)                                                      \
        ->Iterations(1)                                                                            \
        ->UseManualTime()                                                                          \
        ->Unit(benchmark::kMillisecond)
KT_LINK_BENCH(rt_latency_direct, Path::Direct, "rt", true);
KT_LINK_BENCH(rt_latency_relay_udp, Path::RelayUdp, "rt", true);
// How the direct one-way latency grows with the message: a small input event, a typical
// real-time message, and the largest that still travels as one RTP packet.
KT_LINK_BENCH(rt_latency_64_direct, Path::Direct, "rt", true, 0, 64);
KT_LINK_BENCH(rt_latency_256_direct, Path::Direct, "rt", true, 0, 256);
KT_LINK_BENCH(rt_latency_1000_direct, Path::Direct, "rt", true, 0, 1000);
KT_LINK_BENCH(ctrl_latency_direct, Path::Direct, "ctrl", true);
KT_LINK_BENCH(ctrl_latency_relay_udp, Path::RelayUdp, "ctrl", true);
KT_LINK_BENCH(rt_throughput_direct, Path::Direct, "rt", false);
KT_LINK_BENCH(rt_throughput_relay_udp, Path::RelayUdp, "rt", false);
KT_LINK_BENCH(ctrl_throughput_direct, Path::Direct, "ctrl", false);
KT_LINK_BENCH(ctrl_throughput_relay_udp, Path::RelayUdp, "ctrl", false);
// What a user's burst of input or control meets: 256 messages back to back, none to be lost.
KT_LINK_BENCH(rt_burst_256_direct, Path::Direct, "rt", false, 256);
KT_LINK_BENCH(rt_burst_256_relay_udp, Path::RelayUdp, "rt", false, 256);

// Pictures while a file goes the other way, as when a guest sends a file to the host it
// watches: the host sends 60 video frames a second (12 KB each, an H.264 slice), the guest
// receives them for 2 s alone, then while it sends 32 MiB on "files" (kept under a 1 MiB
// backlog, as the session's file sender keeps it). Counters: frames a second and the frames'
// one-way delay p50/p99 before and during the transfer, and the file's MB/s.
void video_during_files(benchmark::State& state, Path path) {
    auto s = connect(path);
    if (!s.pair) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    auto& p = *s.pair;
    constexpr auto kInterval = std::chrono::microseconds(16'667);
    constexpr uint64_t kFileMessages = 2048;
    const std::string body = "0000000141" + std::string(2 * 12'000, 'a');
    for (auto _ : state) {
        // Sent time of every frame by its RTP time; the guest's lines carry the RTP time.
        std::map<uint64_t, Clock::time_point> sent;
        uint64_t frame = 0;
        const size_t guest_from = p.guest.mark();
        const size_t host_from = p.host.mark();
        auto send_frames_until = [&](const std::function<bool()>& stop) {
            auto next = Clock::now();
            while (!stop()) {
                uint64_t rtp = 90'000 + frame++ * 1500;
                sent[rtp] = Clock::now();
                p.host.command(fmt::format("video {} {} h264", rtp, body));
                next += kInterval;
                // Both read in turn until the next frame is due: a peer whose output is not
                // read stops, and a host stopped on its output stops reading its commands.
                do {
                    p.guest.drain(2ms);
                    p.host.drain(2ms);
                } while (Clock::now() < next);
            }
        };
        const auto start = Clock::now();
        send_frames_until([&] { return Clock::now() - start >= 2s; });
        const auto files_at = Clock::now();
        p.guest.command(fmt::format("burst files {} {} 0 {}", kFileMessages, 16'384, 1 << 20));
        // Until the host has the last file message, or 60 s on a machine too slow for it.
        bool files_done = false;
        size_t scanned = host_from;
        send_frames_until([&] {
            if (!files_done) {
                for (; scanned < p.host.lines().size(); ++scanned) {
                    const size_t i = scanned;
                    auto m = parse_lane(p.host.lines()[i]);
                    auto stamp = m && m->label == "files" ? read_stamp(m->prefix) : std::nullopt;
                    if (stamp && stamp->number == kFileMessages - 1) {
                        files_done = true;
                    }
                }
            }
            return files_done || Clock::now() - files_at >= 60s;
        });
        const auto files_end = Clock::now();
        p.guest.drain(300ms);

        std::vector<double> before_ms, during_ms;
        for (size_t i = guest_from; i < p.guest.lines().size(); ++i) {
            const auto& l = p.guest.lines()[i];
            if (!l.starts_with("video ")) {
                continue;
            }
            auto rtp = std::strtoull(l.c_str() + 6, nullptr, 10);
            auto it = sent.find(rtp);
            if (it == sent.end()) {
                continue;
            }
            double ms =
                std::chrono::duration<double, std::milli>(p.guest.arrival(i) - it->second).count();
            (it->second < files_at ? before_ms : during_ms).push_back(ms);
            sent.erase(it); // a frame counts once
        }
        auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
        state.SetIterationTime(std::max(seconds(files_at, files_end), 1e-6));
        state.counters["fps_before"] =
            static_cast<double>(before_ms.size()) / seconds(start, files_at);
        state.counters["fps_during"] =
            static_cast<double>(during_ms.size()) / std::max(seconds(files_at, files_end), 1e-6);
        state.counters["delay_p50_before_ms"] = percentile(before_ms, 0.5);
        state.counters["delay_p99_before_ms"] = percentile(before_ms, 0.99);
        state.counters["delay_p50_during_ms"] = percentile(during_ms, 0.5);
        state.counters["delay_p99_during_ms"] = percentile(during_ms, 0.99);
        state.counters["files_MB_per_s"] =
            files_done ? kFileMessages * 16'384 / 1e6 / std::max(seconds(files_at, files_end), 1e-6)
                       : 0;
    }
    p.host.command("quit");
    p.guest.command("quit");
}
BENCHMARK_CAPTURE(video_during_files, direct, Path::Direct)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(video_during_files, relay_udp, Path::RelayUdp)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The anchor: one-way latency of bare loopback UDP from one thread to another blocked in
// recv, paced like the "rt" runs (200 bytes, one per millisecond), on the same clock.
void udp_floor(benchmark::State& state) {
    int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (rx < 0 || tx < 0 || ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        state.SkipWithError("loopback UDP sockets");
        return;
    }
    constexpr int kCount = 2000;
    for (auto _ : state) {
        std::vector<double> latency_us;
        latency_us.reserve(kCount);
        std::thread receiver([&] {
            std::array<uint8_t, 2048> buffer{};
            for (int i = 0; i < kCount; ++i) {
                if (::recv(rx, buffer.data(), buffer.size(), 0) < 8) {
                    return;
                }
                uint64_t sent = 0;
                std::memcpy(&sent, buffer.data(), sizeof sent);
                latency_us.push_back(static_cast<double>(kt_rt::now_ns() - sent) / 1000.0);
            }
        });
        std::array<uint8_t, 200> message{};
        auto next = kt_rt::now_ns();
        for (int i = 0; i < kCount; ++i) {
            while (kt_rt::now_ns() < next) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            next += 1'000'000;
            uint64_t now = kt_rt::now_ns();
            std::memcpy(message.data(), &now, sizeof now);
            (void)::sendto(tx, message.data(), message.size(), 0,
                           reinterpret_cast<const sockaddr*>(&a), sizeof a);
        }
        receiver.join();
        state.SetIterationTime(2.0);
        state.counters["p50_us"] = percentile(latency_us, 0.50);
        state.counters["p99_us"] = percentile(latency_us, 0.99);
        state.counters["delivered_pct"] = 100.0 * static_cast<double>(latency_us.size()) / kCount;
    }
    ::close(rx);
    ::close(tx);
}
BENCHMARK(udp_floor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
