// The host's video path: what one fan-out costs the encode thread for 1, 4 and 8 guests, and the
// glass-to-guest latency of a 1920x1080 display at 60 fps with libx264, from the capture instant
// to the picture decoded by a guest on a loopback transport, with the pictures the encoder made
// fresh and repeated counted apart. Run from a release build:
//   build/release/bench/kt_session_video_bench --benchmark_counters_tabular=true

#include "kt_core/channel.hpp"
#include "kt_session/host/video/host_video.hpp"
#include "kt_test_support/xvfb.hpp"
#include "kt_transport/transport.hpp"
#include "kt_video/decoder.hpp"
#include "kt_video/display.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using namespace kt_session::host;
namespace kt = kt_transport;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

class NullSink final : public VideoSink {
public:
    void send_video(SharedBytes unit, uint64_t, Instant, kt::VideoCodec) override {
        benchmark::DoNotOptimize(unit.get());
    }
};

// What a guest's transport handle does with a picture: one command on its thread's unbounded
// channel, taken by that thread.
class QueueSink final : public VideoSink {
public:
    QueueSink() {
        auto [tx, rx] = kt_core::Channel<SharedBytes>::unbounded();
        tx_ = std::move(tx);
        drain_ = std::thread([rx = std::move(rx)] {
            while (rx.recv()) {
            }
        });
    }
    ~QueueSink() override {
        tx_.reset();
        drain_.join();
    }
    void send_video(SharedBytes unit, uint64_t, Instant, kt::VideoCodec) override {
        (void)tx_.send(std::move(unit));
    }

private:
    kt_core::Sender<SharedBytes> tx_;
    std::thread drain_;
};

// A 1080p60 delta picture at 20 Mbit/s is about 40 KB. Arguments: viewers, how many of them
// want the display mux (each variant costs one copy of the picture, shared by its viewers), and
// whether each guest's sink queues the picture as a transport handle does (1) or drops it (0).
void BM_FanOut(benchmark::State& state) {
    const auto viewers = static_cast<uint32_t>(state.range(0));
    const auto with_side_data = static_cast<uint32_t>(state.range(1));
    const bool queued = state.range(2) != 0;
    ViewerTable table;
    for (uint32_t g = 1; g <= viewers; ++g) {
        Viewer v;
        v.sink = queued ? std::shared_ptr<VideoSink>(std::make_shared<QueueSink>())
                        : std::make_shared<NullSink>();
        v.media_ready = std::make_shared<std::atomic<uint8_t>>(1);
        v.side_data = g <= with_side_data;
        table.viewers[g] = v;
    }
    FanOutFrame frame;
    frame.unit = std::make_shared<const std::vector<uint8_t>>(40'000, 0x5A);
    const Instant epoch = Clock::now();
    frame.captured = epoch + 1s;
    for (auto _ : state) {
        fan_out_frame(table, frame, epoch, nullptr);
        ++frame.frame;
    }
    state.counters["viewers"] = viewers;
}
BENCHMARK(BM_FanOut)
    ->ArgsProduct({{1, 4, 8}, {0}, {0, 1}})
    ->Args({1, 1, 1})
    ->Args({4, 2, 1})
    ->Args({8, 4, 1});

// Redraws a 1920x1080 desktop faster than the frame rate, so that every picture is fresh.
class Painter {
public:
    explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        thread_ = std::thread([this] {
            Window root = DefaultRootWindow(dpy_);
            GC gc = XCreateGC(dpy_, root, 0, nullptr);
            for (unsigned long i = 0; !stop_; ++i) {
                for (unsigned long k = 0; k < 6; ++k) {
                    XSetForeground(dpy_, gc, (0x103070 + i * 0x050301 + k * 0x203010) & 0xFFFFFF);
                    XFillRectangle(dpy_, root, gc, static_cast<int>((i * 13 + k * 230) % 1700),
                                   static_cast<int>((i * 7 + k * 120) % 900), 220, 180);
                }
                XSync(dpy_, False);
                std::this_thread::sleep_for(8ms);
            }
            XFreeGC(dpy_, gc);
        });
    }
    ~Painter() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(dpy_);
    }

private:
    Display* dpy_;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
};

// Keeps each picture's capture instant by the frame number of its display mux, which the guest
// reads back from what it receives.
class TimingSink final : public VideoSink {
public:
    explicit TimingSink(std::shared_ptr<const kt::TransportHandle> transport)
        : inner_(std::move(transport)) {}
    void send_video(SharedBytes unit, uint64_t media_time, Instant captured,
                    kt::VideoCodec codec) override {
        if (auto mux = kt_proto::read_display_mux(*unit).mux) {
            std::lock_guard lock(m_);
            captured_[mux->frame] = captured;
        }
        inner_.send_video(std::move(unit), media_time, captured, codec);
    }
    std::optional<Instant> captured(uint32_t frame) {
        std::lock_guard lock(m_);
        auto it = captured_.find(frame);
        return it == captured_.end() ? std::nullopt : std::optional(it->second);
    }

private:
    TransportVideoSink inner_;
    std::mutex m_;
    std::map<uint32_t, Instant> captured_;
};

bool connected(const kt_core::Receiver<kt::TransportEvent>& events) {
    const auto end = kt_core::Clock::now() + 10s;
    while (auto e = events.recv_deadline(end)) {
        if (std::holds_alternative<kt::event::Connected>(*e)) {
            return true;
        }
    }
    return false;
}

void BM_GlassToGuest1080p60(benchmark::State& state) {
    kt_test_support::XvfbServer xvfb(1920, 1080);
    if (!xvfb.running()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    kt::TransportConfig config;
    config.loopback_only = true;
    config.stun_servers.clear();
    auto offer = kt::Transport::offer(config);
    if (!offer) {
        state.SkipWithError("no transport");
        return;
    }
    auto answer = kt::Transport::answer(config, offer->sdp);
    if (!answer) {
        state.SkipWithError("no transport");
        return;
    }
    offer->handle.accept_answer(answer->sdp);
    auto host = std::make_shared<kt::TransportHandle>(std::move(offer->handle));
    kt::TransportHandle guest = std::move(answer->handle);
    if (!connected(host->events()) || !connected(guest.events())) {
        state.SkipWithError("the transport pair did not connect");
        return;
    }
    auto decoder =
        kt_video::open_decoder(kt_video::VideoCodec::H264, kt_video::DecoderAccel::Software);
    if (!decoder) {
        state.SkipWithError("no H.264 decoder");
        return;
    }
    Painter painter(xvfb.name());
    auto sink = std::make_shared<TimingSink>(host);

    // The encoder's own count of fresh and repeated pictures, from its once-a-second statistics.
    std::atomic<uint64_t> fresh{0};
    std::atomic<uint64_t> repeats{0};
    std::atomic<bool> counting{false};
    HostVideoDeps deps;
    deps.events = [&](VideoHostEvent e) {
        if (auto* stats = std::get_if<video_event::EncoderStats>(&e); stats && counting) {
            fresh += stats->stats.fresh_encodes;
            repeats += stats->stats.repeat_encodes;
        }
    };
    deps.config.frame_rate = 60;
    deps.config.preferred_encoder = "libx264";
    deps.epoch = Clock::now();
    HostVideo video(std::move(deps));
    video.set_host_displays(kt_video::enumerate_displays());
    VideoGuest record;
    record.sink = sink;
    record.media_ready = std::make_shared<std::atomic<uint8_t>>(1);
    record.wants_side_data = true;
    video.add_viewer(1, record, Clock::now());

    std::vector<double> latency_us;
    size_t pictures = 0;
    for (auto _ : state) {
        // The encoder's first second (opening, the first keyframes) is not the steady state.
        const auto measure_from = Clock::now() + 1s;
        const auto end = measure_from + 6s;
        while (auto e = guest.events().recv_deadline(end)) {
            counting = Clock::now() >= measure_from;
            auto* media = std::get_if<kt::event::VideoMedia>(&*e);
            if (media == nullptr) {
                continue;
            }
            if (!decoder->decode(*media->data, media->rtp_time)) {
                continue;
            }
            const Instant decoded = Clock::now();
            ++pictures;
            const auto mux = kt_proto::read_display_mux(*media->data).mux;
            if (!mux) {
                continue;
            }
            if (auto captured = sink->captured(mux->frame); captured && decoded >= measure_from) {
                latency_us.push_back(
                    std::chrono::duration<double, std::micro>(decoded - *captured).count());
            }
        }
    }
    state.counters["pictures"] = static_cast<double>(pictures);
    // Statistics come once a second: the counts cover whole seconds of the measured six.
    state.counters["encoded_fresh"] = static_cast<double>(fresh.load());
    state.counters["encoded_repeats"] = static_cast<double>(repeats.load());
    state.counters["fps"] = static_cast<double>(latency_us.size()) / 6.0;
    state.counters["glass_to_guest_p50_us"] = percentile(latency_us, 0.5);
    state.counters["glass_to_guest_p99_us"] = percentile(latency_us, 0.99);
    state.counters["matched"] = static_cast<double>(latency_us.size());
}
BENCHMARK(BM_GlassToGuest1080p60)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
