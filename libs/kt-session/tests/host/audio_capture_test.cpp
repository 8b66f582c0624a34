// The host's sound end to end on this machine: a writer that behaves like the DAW plug-in fills a
// link section of the test's own, the real "kt-host-audio" thread captures and encodes it, and
// the worker's routes decide what each guest's link receives. What arrives is decoded and set
// against what went in.

#include "capture_rig.hpp"
#include "fakes.hpp"
#include "host/audio.hpp"
#include "kt_audio/lossless_codec.hpp"
#include "kt_audio/opus_codec.hpp"
#include "kt_proto/audio.hpp"

#include <cmath>
#include <numbers>
#include <opus.h>
#include <thread>

namespace {

using namespace kt_session::host;
using namespace kt_session::host::test;
using namespace std::chrono_literals;
using kt_audio::testing::VidoWriter;

std::uint64_t clock_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          kt_core::Clock::now().time_since_epoch())
                                          .count());
}

// A guest's link that keeps its sound; the capture thread writes, the test reads.
struct ListeningLink final : PeerLink {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> media;
    std::vector<std::pair<Lane, std::vector<std::uint8_t>>> lanes;
    kt_core::Sender<kt_transport::TransportEvent> tx;
    kt_core::Receiver<kt_transport::TransportEvent> rx;

    ListeningLink() {
        auto [t, r] = kt_core::Channel<kt_transport::TransportEvent>::unbounded();
        tx = std::move(t);
        rx = std::move(r);
    }
    void send(Lane lane, std::vector<std::uint8_t> bytes) override {
        std::lock_guard lock(mutex);
        lanes.emplace_back(lane, std::move(bytes));
    }
    void send_audio(kt_transport::SharedBytes bytes, std::uint64_t, Instant) override {
        std::lock_guard lock(mutex);
        media.push_back(*bytes);
    }
    bool accept_answer(std::string) override { return true; }
    void set_bitrate(std::uint64_t) override {}
    kt_core::Receiver<kt_transport::TransportEvent> events() override { return rx; }

    std::vector<std::vector<std::uint8_t>> take_media() {
        std::lock_guard lock(mutex);
        return std::exchange(media, {});
    }
};

struct SoundHost {
    VidoWriter vido;
    std::vector<std::shared_ptr<ListeningLink>> links;
    std::unique_ptr<HostState> state;
    kt_core::Receiver<HostEvent> events;

    explicit SoundHost(HostConfig config, kt_audio::CaptureConfig capture = {}) {
        auto [tx, rx] = kt_core::Channel<HostEvent>::unbounded();
        events = std::move(rx);
        HostServices services = fake_services(std::make_shared<NeighbourCalls>());
        services.transport =
            [this](
                const kt_transport::TransportConfig&) -> std::expected<NewPeerLink, std::string> {
            links.push_back(std::make_shared<ListeningLink>());
            return NewPeerLink{links.back(), "offer"};
        };
        services.displays = std::make_unique<FakeDisplays>(std::make_shared<DisplayCalls>());
        capture.link_section = vido.name();
        services.audio = audio_capture_with(std::move(capture));
        services.tick = [] { return kt_core::never<Instant>(); };
        state =
            std::make_unique<HostState>(std::move(config), std::move(tx),
                                        std::make_shared<HostSharedState>(), std::move(services));
        EXPECT_TRUE(start_up(*state));
    }
    ~SoundHost() {
        if (state) {
            end_session(*state);
        }
    }
    HostState& s() { return *state; }

    std::uint32_t guest(std::vector<kt_proto::ControlMessage> wishes) {
        const std::uint32_t id = admit_guest(s())->first;
        handle_guest_control(s(), id, kt_proto::encode_control_message(cm::Hello{2, "G", "1.0"}));
        for (const auto& w : wishes) {
            handle_guest_control(s(), id, kt_proto::encode_control_message(w));
        }
        return id;
    }
    // Plays `seconds` of the signal into the section in 10 ms steps, as the plug-in would, with
    // the worker's tick running in between.
    void play(const std::function<float(std::size_t)>& signal, double seconds) {
        vido.start(48000, clock_ns());
        const auto frames = static_cast<std::size_t>(seconds * 48000);
        for (std::size_t at = 0; at < frames; at += 480) {
            std::vector<float> chunk;
            for (std::size_t i = at; i < at + 480; ++i) {
                chunk.push_back(signal(i));
                chunk.push_back(signal(i));
            }
            vido.write(chunk);
            vido.beat(clock_ns());
            host_audio_tick(s());
            std::this_thread::sleep_for(10ms);
        }
        // Let the capture take the last chunks.
        for (int i = 0; i < 20; ++i) {
            vido.beat(clock_ns());
            host_audio_tick(s());
            std::this_thread::sleep_for(10ms);
        }
    }
};

// The best normalised correlation of 200 ms of what was heard with what was sent, over every
// offset: the capture joins the stream where the plug-in is, and the codec adds its own delay.
double best_correlation(const std::vector<float>& sent, const std::vector<float>& heard) {
    constexpr std::size_t kWindow = 9600;
    constexpr std::size_t kFrom = 4800; // past the decoder's start
    double best = 0;
    if (heard.size() < kFrom + kWindow) {
        return best;
    }
    for (std::size_t at = 0; at + kWindow <= sent.size(); ++at) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 0; i < kWindow; ++i) {
            const double x = sent[at + i];
            const double y = heard[kFrom + i];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        if (xx > 0 && yy > 0) {
            best = std::max(best, xy / std::sqrt(xx * yy));
        }
    }
    return best;
}

float chirp(std::size_t i) {
    const double t = static_cast<double>(i) / 48000.0;
    return static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * (300 + 400 * t) * t));
}

TEST(HostAudioCapture, StandardGuestHearsTheDawThroughOpus) {
    SoundHost host(Fixture::defaults());
    const auto g = host.guest({cm::SoundRequest{kt_proto::SoundMode::Standard}});
    host.play(chirp, 0.6);

    const auto packets = host.links[0]->take_media();
    ASSERT_GT(packets.size(), 30u);
    auto decoder = kt_audio::OpusDecoder::create();
    ASSERT_TRUE(decoder);
    std::vector<float> heard;
    for (const auto& p : packets) {
        ASSERT_FALSE(p.size() >= 2 && p[0] == 0xFF) << "a bare Opus guest got a tagged datagram";
        float pcm[2 * 5760];
        const int n = opus_decode_float(decoder->get(), p.data(), static_cast<opus_int32>(p.size()),
                                        pcm, 5760, 0);
        ASSERT_GT(n, 0);
        for (int i = 0; i < n; ++i) {
            heard.push_back(pcm[2 * i]);
        }
    }
    std::vector<float> sent;
    for (std::size_t i = 0; i < 0.6 * 48000; ++i) {
        sent.push_back(chirp(i));
    }
    EXPECT_GT(best_correlation(sent, heard), 0.9);
    // The worker saw the ring's stream and told the guest its format.
    EXPECT_EQ(host.s().audio.source_rate, 48000u);
    (void)g;
}

// Samples on the 24-bit grid decode from the lossless blocks to exactly what the DAW played.
TEST(HostAudioCapture, LosslessGuestGetsTheExactSamples) {
    HostConfig c = Fixture::defaults();
    c.allow_lossless = true;
    SoundHost host(c);
    const auto g =
        host.guest({cm::SoundCaps{true, false}, cm::SoundRequest{kt_proto::SoundMode::Lossless}});
    ASSERT_EQ(host.s().guests.at(g).audio_mode->load(), 0x03);
    const auto grid = [](std::size_t i) {
        return static_cast<float>(static_cast<int>(std::lround(chirp(i) * 8388608.0f))) /
               8388608.0f;
    };
    host.play(grid, 0.8); // a busy machine may open the section late: the capture joins there
    std::vector<float> heard;
    for (const auto& d : host.links[0]->take_media()) {
        ASSERT_TRUE(d.size() >= 2 && d[0] == 0xFF && d[1] == 'R');
        const auto b = kt_proto::decode_datagram_r(d);
        ASSERT_TRUE(b);
        if (const auto* packed = std::get_if<kt_proto::block_kind::Packed>(&b->kind)) {
            EXPECT_EQ(packed->prev_len, 0); // a clean link: no repeats
            ASSERT_TRUE(kt_audio::decode_lossless_packet(b->data, b->frames, heard));
        }
    }
    ASSERT_GT(heard.size(), 2 * 9600u);
    // The first block starts where the capture joined the stream; find it, then compare.
    const auto joins_at = [&](std::size_t at) {
        for (std::size_t i = 0; i < 8; ++i) {
            if (grid(at + i) != heard[2 * i]) {
                return false;
            }
        }
        return true;
    };
    std::size_t start = 0;
    while (start < 48000 && !joins_at(start)) {
        ++start;
    }
    for (std::size_t i = 0; i < 9600; ++i) {
        ASSERT_EQ(heard[2 * i], grid(start + i)) << i;
    }
}

// The plug-in stops writing: after its heartbeat is stale the capture falls back to the DAW
// process's own output, and the guest keeps hearing it.
class ProcessPlatform final : public kt_audio::LoopbackPlatform {
public:
    std::mutex mutex;
    std::shared_ptr<kt_audio::LoopbackCapture::Shared> current;

    kt_audio::SessionMeterReading read_daw_session_meter(std::span<const std::uint32_t>) override {
        kt_audio::SessionMeterReading r;
        r.sessions = {{300, true}};
        r.session_found = true;
        return r;
    }
    std::expected<std::unique_ptr<kt_audio::LoopbackCapture>, std::string>
    start_process_loopback(std::uint32_t pid, std::uint32_t rate, kt_audio::WakeSender) override {
        std::lock_guard lock(mutex);
        current = std::make_shared<kt_audio::LoopbackCapture::Shared>(rate * 2);
        return std::make_unique<kt_audio::LoopbackCapture>(current, rate, pid, [] {});
    }
    std::shared_ptr<kt_audio::LoopbackCapture::Shared> capture() {
        std::lock_guard lock(mutex);
        return current;
    }
};

TEST(HostAudioCapture, FallsBackToTheDawProcessWhenTheRingDies) {
    auto platform = std::make_shared<ProcessPlatform>();
    kt_audio::CaptureConfig capture;
    capture.loopback_allowed = true;
    capture.loopback = platform;
    capture.daw_locator = [] { return std::optional<kt_audio::DawTarget>({{100, 300}, 100, 0}); };
    HostConfig c = Fixture::defaults();
    c.allow_loopback = true;
    SoundHost host(c, capture);
    host.guest({});
    host.play(chirp, 0.2);
    host.links[0]->take_media();

    // No heartbeat from now on: 0.5 s until the ring counts as gone, 1 s more before the
    // fallback starts.
    const auto deadline = kt_core::Clock::now() + 10s;
    while (!platform->capture() && kt_core::Clock::now() < deadline) {
        host_audio_tick(host.s());
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(platform->capture());
    std::vector<float> tone;
    for (std::size_t i = 0; i < 4800; ++i) {
        tone.push_back(chirp(i));
        tone.push_back(chirp(i));
    }
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(platform->capture()->ring.write(tone));
        std::this_thread::sleep_for(100ms);
        host_audio_tick(host.s());
    }
    const auto status = only<host_event::AudioStatus>([&] {
        std::vector<HostEvent> all;
        while (auto e = host.events.try_recv()) {
            all.push_back(std::move(*e));
        }
        return all;
    }());
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back().source, static_cast<std::uint8_t>(kt_audio::CaptureSource::Loopback));
    EXPECT_GT(host.links[0]->take_media().size(), 20u);
}

} // namespace
