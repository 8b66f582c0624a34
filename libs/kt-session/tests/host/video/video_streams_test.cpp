// The worker's display side on the real streaming code, with encode threads replaced by a starter
// that keeps their start data: guest records become viewers with their connection's sink, guest
// messages reach the viewer tables, and what encode threads report becomes host events.

#include "kt_session/host/services.hpp"
#include "recording_sink.hpp"

#include <gtest/gtest.h>

namespace kt_session::host::streams_test {
namespace {

using namespace std::chrono_literals;
using testing::ready_cell;
using testing::RecordingSink;
namespace cm = kt_proto::control_message;

const Instant kT0 = Instant{} + 100s;

struct SinkLink final : PeerLink {
    void send(kt_transport::Lane, std::vector<std::uint8_t>) override {}
    bool accept_answer(std::string) override { return true; }
    void set_bitrate(std::uint64_t) override {}
    kt_core::Receiver<kt_transport::TransportEvent> events() override { return {}; }
    std::shared_ptr<VideoSink> video_sink() override { return sink; }
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

struct Outbox final : GuestOutbox {
    void broadcast_ctrl(const kt_proto::ControlMessage& m) override { broadcasts.push_back(m); }
    void send_ctrl_to_guest(std::uint32_t guest, const kt_proto::ControlMessage& m) override {
        to_guest.emplace_back(guest, m);
    }
    void emit(HostEvent e) override { events.push_back(std::move(e)); }
    std::vector<kt_proto::ControlMessage> broadcasts;
    std::vector<std::pair<std::uint32_t, kt_proto::ControlMessage>> to_guest;
    std::vector<HostEvent> events;
};

struct Harness {
    Instant now = kT0;
    std::vector<EncodeStart> started;
    std::unique_ptr<DisplayStreams> streams;
    Outbox out;

    Harness() {
        HostVideoDeps deps;
        deps.epoch = kT0;
        deps.open =
            [](auto, auto,
               auto) -> std::expected<std::unique_ptr<EncodePipeline>, kt_video::VideoError> {
            return std::unexpected(kt_video::VideoError::message("not used"));
        };
        deps.start_thread =
            [this](EncodeStart start) -> std::expected<kt_core::JoinHandle, kt_core::SpawnError> {
            started.push_back(std::move(start));
            return kt_core::spawn("test-encode", [] {});
        };
        streams = display_streams_on(
            std::move(deps),
            [] {
                return std::vector<kt_video::DisplayInfo>{{0, 0, 0, 1920, 1080, true, "A"},
                                                          {1, 1920, 0, 1280, 1024, false, "B"}};
            },
            [this] { return now; });
        (void)streams->displays();
        streams->announce_displays(out);
    }
    ~Harness() { streams->stop(); }

    void sync(std::vector<GuestView> views) { streams->start_encode_threads(views, 0, out); }

    // The viewer of a guest in the table of the display's latest encode thread.
    std::optional<Viewer> viewer(std::uint32_t display, std::uint32_t guest) const {
        for (auto it = started.rbegin(); it != started.rend(); ++it) {
            if (it->display == display) {
                std::shared_lock lock(it->viewers->lock);
                auto v = it->viewers->viewers.find(guest);
                return v == it->viewers->viewers.end() ? std::nullopt
                                                       : std::optional<Viewer>(v->second);
            }
        }
        return std::nullopt;
    }
    std::vector<std::uint64_t> bitrates(std::uint32_t display) {
        std::vector<std::uint64_t> out;
        for (auto& s : started) {
            if (s.display == display) {
                while (auto c = s.commands.try_recv()) {
                    if (auto* b = std::get_if<encoder_command::SetBitrate>(&*c)) {
                        out.push_back(b->bitrate);
                    }
                }
            }
        }
        return out;
    }
};

GuestView view(std::uint32_t guest, std::shared_ptr<PeerLink> link,
               std::shared_ptr<std::atomic<std::uint8_t>> ready) {
    return {guest, {0}, true, std::move(link), std::move(ready)};
}

TEST(VideoStreams, ANewConnectionsPicturesGoToItsOwnLinkAndTheGuestKeepsItsDisplayChoice) {
    Harness h;
    auto first = std::make_shared<SinkLink>();
    auto ready = ready_cell();
    h.sync({view(1, first, ready)});
    h.streams->guest_message(1, cm::SelectDisplay{1}, h.out);
    ASSERT_TRUE(h.viewer(1, 1));
    EXPECT_EQ(h.viewer(1, 1)->sink, first->sink);

    // A re-join: the old transport is closed, so pictures must follow the new one.
    auto second = std::make_shared<SinkLink>();
    h.streams->connection_replaced(1);
    h.sync({view(1, second, ready_cell())});
    ASSERT_TRUE(h.viewer(1, 1));
    EXPECT_EQ(h.viewer(1, 1)->sink, second->sink);

    h.streams->guest_removed(1);
    h.sync({});
    EXPECT_FALSE(h.viewer(1, 1));
}

TEST(VideoStreams, GuestFeatureBitsSetTheViewersSideDataAndInputMarks) {
    struct Case {
        std::uint32_t bits;
        bool side_data;
        bool input_marks;
    };
    for (const Case c : {Case{0, false, false}, Case{1U << 2, true, false},
                         Case{1U << 4, false, true}, Case{(1U << 2) | (1U << 4), true, true}}) {
        Harness h;
        h.sync({view(1, std::make_shared<SinkLink>(), ready_cell())});
        h.streams->guest_message(1, cm::Capabilities{c.bits}, h.out);
        auto v = h.viewer(0, 1);
        ASSERT_TRUE(v) << c.bits;
        EXPECT_EQ(v->side_data, c.side_data) << c.bits;
        EXPECT_EQ(v->input_marks, c.input_marks) << c.bits;
    }
}

TEST(VideoStreams, TheSlowestWatchingLinkSetsTheDisplaysBitrate) {
    Harness h;
    h.sync({view(1, std::make_shared<SinkLink>(), ready_cell()),
            view(2, std::make_shared<SinkLink>(), ready_cell())});
    (void)h.bitrates(0);
    h.streams->bitrate_target(1, 6'000'000);
    h.streams->bitrate_target(2, 3'000'000);
    h.streams->bitrate_target(1, 9'000'000);
    EXPECT_EQ(h.bitrates(0), (std::vector<std::uint64_t>{6'000'000, 3'000'000, 3'000'000}));
}

TEST(VideoStreams, EncodeThreadReportsReachTheShellAtTheNextTick) {
    Harness h;
    h.sync({view(1, std::make_shared<SinkLink>(), ready_cell())});
    ASSERT_FALSE(h.started.empty());
    const auto& report = h.started.front().events;
    report(video_event::EncoderStarted{0, 1920, 1080, "libx264", false});
    report(video_event::EncoderStats{0, {16'500, 20'000, 31'000, 4'000}});
    report(video_event::Notice{"encodeur indisponible"});
    h.out.events.clear();
    h.streams->tick(h.now, h.out);

    std::vector<HostEvent> expected = {
        host_event::DisplayEncoderOpened{0, 1920, 1080, "libx264", false},
        host_event::EncoderStats{0, {16.5F, 20.0F, 31.0F, 4.0F}},
        host_event::HostNotice{"encodeur indisponible"}};
    ASSERT_EQ(h.out.events.size(), expected.size());
    EXPECT_EQ(std::get<host_event::DisplayEncoderOpened>(h.out.events[0]),
              std::get<host_event::DisplayEncoderOpened>(expected[0]));
    EXPECT_EQ(std::get<host_event::EncoderStats>(h.out.events[1]),
              std::get<host_event::EncoderStats>(expected[1]));
    EXPECT_EQ(std::get<host_event::HostNotice>(h.out.events[2]),
              std::get<host_event::HostNotice>(expected[2]));
}

TEST(VideoStreams, AWelcomedGuestLearnsTheHostsDisplays) {
    Harness h;
    h.sync({view(1, std::make_shared<SinkLink>(), ready_cell())});
    h.out.to_guest.clear();
    h.streams->welcome(1, h.out);
    ASSERT_FALSE(h.out.to_guest.empty());
    const auto* layout = std::get_if<cm::DisplayLayout>(&h.out.to_guest.front().second);
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->displays.size(), 2U);
    EXPECT_EQ(layout->displays[1].w, 1280U);
    EXPECT_TRUE(layout->displays[0].primary);
}

} // namespace
} // namespace kt_session::host::streams_test
