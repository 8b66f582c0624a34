// A display of a private Xvfb streamed with libx264 to two guests over real transport pairs on
// loopback: each guest decodes what it receives, the first picture is a keyframe, a keyframe
// request is answered, the side data is in the stream as FFmpeg reads it, a guest that stops
// watching gets nothing more, and the encode thread ends once the last guest has gone.

#include "kt_session/host/video/host_video.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/xvfb.hpp"
#include "kt_transport/transport.hpp"
#include "kt_video/bitstream.hpp"
#include "kt_video/decoder.hpp"
#include "recording_sink.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// clang-format off
// gtest before Xlib: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

namespace kt_session::host {
namespace {

using namespace std::chrono_literals;
namespace kt = kt_transport;

kt::TransportConfig loopback_config() {
    kt::TransportConfig c;
    c.loopback_only = true;
    c.stun_servers.clear();
    return c;
}

// One guest's end: the host-side transport given to the fan-out, the guest-side one receiving.
struct GuestLink {
    std::shared_ptr<kt::TransportHandle> host;
    std::optional<kt::TransportHandle> guest;
    std::shared_ptr<std::atomic<uint8_t>> ready = std::make_shared<std::atomic<uint8_t>>(1);
    std::vector<std::vector<uint8_t>> units;

    bool connect() {
        auto offer = kt::Transport::offer(loopback_config());
        if (!offer) {
            return false;
        }
        auto answer = kt::Transport::answer(loopback_config(), offer->sdp);
        if (!answer) {
            return false;
        }
        offer->handle.accept_answer(answer->sdp);
        host = std::make_shared<kt::TransportHandle>(std::move(offer->handle));
        guest.emplace(std::move(answer->handle));
        return wait_connected(host->events()) && wait_connected(guest->events());
    }
    static bool wait_connected(const kt_core::Receiver<kt::TransportEvent>& events) {
        const auto end = kt_core::Clock::now() + 10s;
        while (auto e = events.recv_deadline(end)) {
            if (std::holds_alternative<kt::event::Connected>(*e)) {
                return true;
            }
        }
        return false;
    }
    VideoGuest record(bool follow) const {
        VideoGuest g;
        g.sink = std::make_shared<TransportVideoSink>(host);
        g.media_ready = ready;
        g.follow = follow;
        return g;
    }
    // Takes the pictures that arrived within `wait`.
    size_t receive(Duration wait) {
        const auto end = kt_core::Clock::now() + wait;
        size_t got = 0;
        while (auto e = guest->events().recv_deadline(end)) {
            if (auto* media = std::get_if<kt::event::VideoMedia>(&*e)) {
                units.push_back(*media->data);
                ++got;
            }
        }
        return got;
    }
};

// The test's X client: it splits the screen into two monitors (they live as long as its
// connection) and keeps changing what is on them, so the encoder has pictures to send.
class Painter {
public:
    explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
    void set_monitor(const char* name, int x, int w, int h, bool with_output) {
        Window root = DefaultRootWindow(dpy_);
        XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, with_output ? 1 : 0);
        m->name = XInternAtom(dpy_, name, False);
        m->x = x;
        m->y = 0;
        m->width = w;
        m->height = h;
        m->mwidth = w / 4;
        m->mheight = h / 4;
        if (with_output) {
            XRRScreenResources* res = XRRGetScreenResources(dpy_, root);
            m->outputs[0] = res->outputs[0];
            XRRFreeScreenResources(res);
        }
        XRRSetMonitor(dpy_, root, m);
        XRRFreeMonitors(m);
        XSync(dpy_, False);
    }
    ~Painter() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
        }
    }
    bool ok() const { return dpy_ != nullptr; }
    void start() {
        thread_ = std::thread([this] {
            Window root = DefaultRootWindow(dpy_);
            GC gc = XCreateGC(dpy_, root, 0, nullptr);
            for (unsigned long i = 0; !stop_; ++i) {
                XSetForeground(dpy_, gc, (i * 0x3f1f7) & 0xffffff);
                XFillRectangle(dpy_, root, gc, static_cast<int>((i * 13) % 600), 40, 40, 40);
                XSync(dpy_, False);
                std::this_thread::sleep_for(15ms);
            }
            XFreeGC(dpy_, gc);
        });
    }

private:
    Display* dpy_;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
};

size_t decodable(const std::vector<std::vector<uint8_t>>& units) {
    auto decoder =
        kt_video::open_decoder(kt_video::VideoCodec::H264, kt_video::DecoderAccel::Software);
    if (!decoder) {
        return 0;
    }
    for (const auto& unit : units) {
        if (!decoder->decode(unit, 0)) {
            return 0;
        }
    }
    (void)decoder->flush();
    return decoder->frames_decoded();
}

// The identifiers of every user-data SEI message in FFmpeg's trace of a stream.
std::vector<std::string> traced_sei_ids(const std::string& trace) {
    std::vector<std::string> ids;
    std::string id;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("uuid_iso_iec_11578[");
        const auto value = line.rfind("= ");
        if (at == std::string::npos || value == std::string::npos) {
            continue;
        }
        id.push_back(static_cast<char>(std::stoi(line.substr(value + 2))));
        if (id.size() == 16) {
            ids.push_back(std::exchange(id, {}));
        }
    }
    return ids;
}

bool is_key(const std::vector<uint8_t>& unit) {
    return kt_video::contains_keyframe(kt_video::VideoCodec::H264, unit);
}

TEST(HostStreaming, DisplayToTwoGuestsOverLoopback) {
    kt_test_support::XvfbServer xvfb(640, 240);
    ASSERT_TRUE(xvfb.running()) << "Xvfb did not start (deps/test/session-video.apt lists it)";
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    Painter painter(xvfb.name());
    ASSERT_TRUE(painter.ok());
    painter.set_monitor("LEFT", 0, 320, 240, true);
    painter.set_monitor("RIGHT", 320, 320, 240, false);
    painter.start();

    GuestLink side;  // asked for the display itself: side data
    GuestLink plain; // follows the host
    ASSERT_TRUE(side.connect());
    ASSERT_TRUE(plain.connect());

    // The real threads, which also say when they have ended.
    std::map<uint32_t, std::shared_ptr<std::atomic<bool>>> ended;
    HostVideoDeps deps;
    deps.config.frame_rate = 30;
    deps.config.preferred_encoder = "libx264";
    deps.epoch = Clock::now();
    deps.start_thread = [&ended](EncodeStart start) {
        auto flag = ended[start.display] = std::make_shared<std::atomic<bool>>(false);
        std::string name = fmt::format("kt-video-encode-{}", start.display);
        return kt_core::spawn(std::move(name), [start = std::move(start), flag]() mutable {
            encode_thread_main(std::move(start));
            *flag = true;
        });
    };
    HostVideo video(std::move(deps));
    video.set_host_displays(kt_video::enumerate_displays());
    ASSERT_EQ(video.capture_size(1), (std::pair<uint32_t, uint32_t>{320, 240}));

    // The host shows its right-hand display; one guest follows it, the other asks for it.
    Instant now = Clock::now();
    video.select_display(1, now);
    video.add_viewer(1, side.record(false), now);
    const std::vector<uint32_t> right = {1};
    video.set_requested_displays(1, right, 1, now);
    video.add_viewer(2, plain.record(true), now);
    ASSERT_EQ(video.slots().size(), 1u);

    auto opened = video.feedback().recv_timeout(10s);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(std::holds_alternative<encoder_feedback::EncoderOpened>(*opened));
    EXPECT_EQ(std::get<encoder_feedback::EncoderOpened>(*opened).width, 320u);
    video.handle_feedback(std::move(*opened), now);

    ASSERT_GT(side.receive(2s), 10u);
    ASSERT_GT(plain.receive(100ms), 10u);
    for (auto* link : {&side, &plain}) {
        EXPECT_TRUE(is_key(link->units.front()));
    }

    // A keyframe request is answered with a keyframe within a few pictures.
    const size_t before = plain.units.size();
    video.request_keyframe(1);
    plain.receive(1s);
    side.receive(100ms);
    EXPECT_TRUE(std::any_of(plain.units.begin() + static_cast<ptrdiff_t>(before), plain.units.end(),
                            is_key));

    // The side data travels in the asking guest's stream only.
    const auto mux = kt_proto::read_display_mux(side.units.front()).mux;
    ASSERT_TRUE(mux);
    EXPECT_EQ(mux->display, 1u);
    EXPECT_EQ(mux->frame, 0u);
    EXPECT_TRUE(mux->keyframe);
    EXPECT_FALSE(kt_proto::read_display_mux(plain.units.front()).mux);

    // The following guest goes: nothing more reaches it, the other guest carries on.
    now += 1s;
    video.remove_viewer(2, now);
    plain.receive(300ms);
    const size_t plain_total = plain.units.size();
    EXPECT_EQ(plain.receive(500ms), 0u);
    EXPECT_GT(side.receive(500ms), 0u);

    // Every picture each guest received decodes.
    EXPECT_EQ(decodable(side.units), side.units.size());
    EXPECT_EQ(decodable(plain.units), plain_total);

    // FFmpeg's own header reader finds a display mux in front of every picture.
    const auto path =
        std::filesystem::temp_directory_path() / fmt::format("kt-session-video-{}.h264", getpid());
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto& unit : side.units) {
            out.write(reinterpret_cast<const char*>(unit.data()),
                      static_cast<std::streamsize>(unit.size()));
        }
    }
    auto traced = kt_test_support::run_command(
        std::vector<std::string>{"ffmpeg", "-hide_banner", "-i", path.string(), "-c:v", "copy",
                                 "-bsf:v", "trace_headers", "-f", "null", "-"},
        std::chrono::milliseconds(30s));
    std::filesystem::remove(path);
    ASSERT_TRUE(traced) << traced.error();
    const auto ids = traced_sei_ids(traced->output);
    EXPECT_EQ(static_cast<size_t>(std::count(ids.begin(), ids.end(), kt_proto::kDisplayMuxId)),
              side.units.size());

    // The last viewer of the right-hand display moves to the left one: the right one's table
    // empties at once, its capture stops 5 s later and its thread ends.
    const std::vector<uint32_t> left = {0};
    video.set_requested_displays(1, left, 0, now);
    EXPECT_EQ(video.slots().size(), 2u);
    side.receive(300ms);
    const auto moved = side.units.size();
    side.receive(500ms);
    for (size_t i = moved; i < side.units.size(); ++i) {
        const auto m = kt_proto::read_display_mux(side.units[i]).mux;
        ASSERT_TRUE(m);
        EXPECT_EQ(m->display, 0u);
    }
    video.synchronise(now + 4999ms);
    EXPECT_TRUE(video.slots().contains(1));
    EXPECT_FALSE(*ended.at(1));
    video.synchronise(now + 5s);
    EXPECT_FALSE(video.slots().contains(1));
    const auto deadline = Clock::now() + kCaptureJoinLimit;
    while (!*ended.at(1) && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(*ended.at(1));
    EXPECT_FALSE(*ended.at(0));
}

// The first keyframe a sink received from its `from`th picture on, within 30 s.
std::optional<std::vector<uint8_t>> keyframe_after(const testing::RecordingSink& sink,
                                                   size_t from) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        const auto sent = sink.sent();
        for (size_t i = from; i < sent.size(); ++i) {
            std::vector<uint8_t> unit(sent[i].unit->begin(), sent[i].unit->end());
            if (is_key(unit)) {
                return unit;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// A guest's crop of a real display: the capture encodes the cropped rectangle at its size, from
// the first picture and again when the crop changes during the capture.
TEST(HostStreaming, ACroppedDisplayIsEncodedAtTheCropsSize) {
    namespace cm = kt_proto::control_message;
    kt_test_support::XvfbServer xvfb(640, 480);
    ASSERT_TRUE(xvfb.running()) << "Xvfb did not start (deps/test/session-video.apt lists it)";
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    Painter painter(xvfb.name());
    ASSERT_TRUE(painter.ok());
    painter.start();

    HostVideoDeps deps;
    deps.config.frame_rate = 30;
    deps.config.preferred_encoder = "libx264";
    deps.epoch = Clock::now();
    HostVideo video(std::move(deps));
    video.set_host_displays(kt_video::enumerate_displays());
    const auto entries = video.display_entries();
    ASSERT_EQ(entries.size(), 1u);
    const uint32_t display = entries[0].index;
    const Instant now = Clock::now();

    // Cropped before its capture starts, to the middle quarter: 160 + 320 across, 120 + 240 down.
    const kt_proto::Rect16 quarter{16384, 16384, 32768, 32768};
    video.set_crop(display, quarter, now);
    ASSERT_EQ(video.capture_size(display), (std::pair<uint32_t, uint32_t>{320, 240}));
    video.select_display(display, now);
    auto sink = std::make_shared<testing::RecordingSink>();
    VideoGuest guest;
    guest.sink = sink;
    guest.media_ready = testing::ready_cell();
    video.add_viewer(1, guest, now);

    auto opened = video.feedback().recv_timeout(30s);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(std::holds_alternative<encoder_feedback::EncoderOpened>(*opened));
    const auto& first = std::get<encoder_feedback::EncoderOpened>(*opened);
    EXPECT_EQ(std::tie(first.width, first.height), std::make_tuple(320u, 240u));
    video.handle_feedback(std::move(*opened), now);
    bool told = false;
    for (auto& o : video.take_output()) {
        const auto* c = std::get_if<video_output::GuestControl>(&o);
        const auto* info = c != nullptr ? std::get_if<cm::StreamInfo>(&c->message) : nullptr;
        if (info != nullptr) {
            told = true;
            EXPECT_EQ(std::tie(info->w, info->h), std::make_tuple(320u, 240u));
            EXPECT_EQ(info->region, quarter);
        }
    }
    EXPECT_TRUE(told);
    auto key = keyframe_after(*sink, 0);
    ASSERT_TRUE(key);
    auto coded = kt_video::parse_stream_info(kt_video::VideoCodec::H264, *key);
    EXPECT_EQ(std::tie(coded.width, coded.height), std::make_tuple(320u, 240u));

    // Narrowed to nothing while captured: the smallest crop, 64 × 64 in the top left corner.
    video.set_crop(display, kt_proto::Rect16{0, 0, 0, 0}, now);
    opened = video.feedback().recv_timeout(30s);
    ASSERT_TRUE(opened);
    // The thread reports the new encoder before its first picture: later ones are all its own.
    const size_t before = sink->count();
    ASSERT_TRUE(std::holds_alternative<encoder_feedback::EncoderOpened>(*opened));
    const auto& second = std::get<encoder_feedback::EncoderOpened>(*opened);
    EXPECT_EQ(std::tie(second.width, second.height), std::make_tuple(64u, 64u));
    key = keyframe_after(*sink, before);
    ASSERT_TRUE(key);
    coded = kt_video::parse_stream_info(kt_video::VideoCodec::H264, *key);
    EXPECT_EQ(std::tie(coded.width, coded.height), std::make_tuple(64u, 64u));
}

} // namespace
} // namespace kt_session::host
