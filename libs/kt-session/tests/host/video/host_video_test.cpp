// The worker's side of streaming, step by step on a hand-moved clock: which displays are
// captured, who watches them, when captures stop and what a failed display does. Encode threads
// are not run: the starter keeps each thread's start data so the test reads its commands.

#include "kt_session/host/video/host_video.hpp"
#include "recording_sink.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace kt_session::host {
namespace {

using namespace std::chrono_literals;
using testing::ready_cell;
using testing::RecordingSink;

const Instant kT0 = Instant{} + 100s;

std::vector<kt_video::DisplayInfo> three_displays() {
    return {{0, 0, 0, 1920, 1080, true, "A"},
            {1, 1920, 0, 2560, 1440, false, "B"},
            {2, 4480, 0, 1280, 720, false, "C"}};
}

struct Harness {
    std::vector<EncodeStart> started;
    std::vector<VideoHostEvent> events;
    bool fail_start = false;
    bool fail_reaper = false;
    // Encode threads started while set run until `release` goes.
    bool hold_threads = false;
    kt_core::Sender<int> release;
    kt_core::Receiver<int> released;
    std::unique_ptr<HostVideo> video;

    explicit Harness(HostVideoConfig config = {}) {
        HostVideoDeps deps;
        deps.config = config;
        deps.epoch = kT0;
        deps.events = [this](VideoHostEvent e) { events.push_back(std::move(e)); };
        deps.open =
            [](auto, auto,
               auto) -> std::expected<std::unique_ptr<EncodePipeline>, kt_video::VideoError> {
            return std::unexpected(kt_video::VideoError::message("not used"));
        };
        deps.start_thread =
            [this](EncodeStart start) -> std::expected<kt_core::JoinHandle, kt_core::SpawnError> {
            if (fail_start) {
                return std::unexpected(kt_core::SpawnError{11});
            }
            started.push_back(std::move(start));
            if (hold_threads) {
                return kt_core::spawn("test-encode", [rx = released] { (void)rx.recv(); });
            }
            return kt_core::spawn("test-encode", [] {});
        };
        deps.start_reaper = [this,
                             real = spawn_reaper_thread()](std::move_only_function<void()> body)
            -> std::expected<kt_core::JoinHandle, kt_core::SpawnError> {
            if (fail_reaper) {
                return std::unexpected(kt_core::SpawnError{11});
            }
            return real(std::move(body));
        };
        std::tie(release, released) = kt_core::Channel<int>::unbounded();
        video = std::make_unique<HostVideo>(std::move(deps));
        video->set_host_displays(three_displays());
    }

    VideoGuest guest(bool follow = true) {
        VideoGuest g;
        g.sink = std::make_shared<RecordingSink>();
        g.media_ready = ready_cell();
        g.follow = follow;
        return g;
    }
    std::vector<uint32_t> captured() const {
        std::vector<uint32_t> out;
        for (const auto& [display, slot] : video->slots()) {
            out.push_back(display);
        }
        return out;
    }
    const Viewer* viewer(uint32_t display, uint32_t guest) const {
        const auto& slot = video->slots().at(display);
        std::shared_lock lock(slot.viewers->lock);
        auto it = slot.viewers->viewers.find(guest);
        return it == slot.viewers->viewers.end() ? nullptr : &it->second;
    }
    // The commands the display's latest thread has been sent so far.
    std::vector<EncoderCommand> commands(uint32_t display) {
        std::vector<EncoderCommand> out;
        for (auto it = started.rbegin(); it != started.rend(); ++it) {
            if (it->display == display) {
                while (auto c = it->commands.try_recv()) {
                    out.push_back(std::move(*c));
                }
                break;
            }
        }
        return out;
    }
    size_t keyframe_requests(uint32_t display) {
        size_t n = 0;
        for (const auto& c : commands(display)) {
            n += std::holds_alternative<encoder_command::RequestKeyframe>(c) ? 1 : 0;
        }
        return n;
    }
    // The outputs of one kind since the last call (the others are dropped).
    template <typename T>
    std::vector<T> outputs() {
        std::vector<T> out;
        for (auto& o : video->take_output()) {
            if (auto* wanted = std::get_if<T>(&o)) {
                out.push_back(std::move(*wanted));
            }
        }
        return out;
    }
    template <typename M>
    std::vector<std::pair<uint32_t, M>> messages() {
        std::vector<std::pair<uint32_t, M>> out;
        for (auto& c : outputs<video_output::GuestControl>()) {
            if (auto* m = std::get_if<M>(&c.message)) {
                out.emplace_back(c.guest, *m);
            }
        }
        return out;
    }
    std::vector<std::string> notices() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (auto* n = std::get_if<video_event::Notice>(&e)) {
                out.push_back(n->text);
            }
        }
        return out;
    }
};

TEST(HostVideo, SelectedDisplayRunsBeforeTheFirstGuestAndStopsFiveSecondsAfterIt) {
    Harness h;
    h.video->select_display(0, kT0);
    EXPECT_EQ(h.captured(), (std::vector<uint32_t>{0}));
    EXPECT_FALSE(h.started.at(0).not_selected);

    auto g = h.guest(false);
    g.requested = {2};
    h.video->add_viewer(1, std::move(g), kT0 + 1s);
    // The watched display starts at once; the selected one only stops after 5 s unwatched.
    EXPECT_EQ(h.captured(), (std::vector<uint32_t>{0, 2}));
    EXPECT_TRUE(h.started.at(1).not_selected);
    h.video->synchronise(kT0 + 1s + 4999ms);
    EXPECT_EQ(h.captured(), (std::vector<uint32_t>{0, 2}));
    h.video->synchronise(kT0 + 6s);
    EXPECT_EQ(h.captured(), (std::vector<uint32_t>{2}));
    EXPECT_TRUE(h.started.at(0).stop->load());
    EXPECT_EQ(h.started.size(), 2u);
}

TEST(HostVideo, FollowingGuestWatchesTheSelectedDisplay) {
    Harness h;
    h.video->add_viewer(1, h.guest(), kT0);
    EXPECT_EQ(h.video->guest(1)->watched, (std::vector<uint32_t>{0}));
    h.video->select_display(1, kT0 + 1s);
    EXPECT_EQ(h.video->guest(1)->watched, (std::vector<uint32_t>{1}));
    EXPECT_EQ(h.video->guest(1)->primary, 1u);
    EXPECT_NE(h.viewer(1, 1), nullptr);
}

TEST(HostVideo, DisplayRequestsAreFiltered) {
    struct Case {
        std::vector<uint32_t> asked;
        uint32_t chosen;
        std::vector<uint32_t> watched;
        uint32_t primary;
    } cases[] = {
        {{7, 9}, 7, {0}, 0},                   // none exists: the selected display
        {{2, 1, 0, 2, 1}, 1, {2, 1, 0}, 1},    // repeats dropped, the chosen one is primary
        {{2, 1}, 0, {2, 1}, 2},                // chosen not watched: the first one
        {{0, 1, 2, 0, 1, 2}, 2, {0, 1, 2}, 2}, //
    };
    for (const auto& c : cases) {
        Harness h;
        h.video->add_viewer(1, h.guest(false), kT0);
        h.video->set_requested_displays(1, c.asked, c.chosen, kT0);
        EXPECT_EQ(h.video->guest(1)->watched, c.watched) << c.asked.size();
        EXPECT_EQ(h.video->guest(1)->primary, c.primary) << c.asked.size();
        EXPECT_TRUE(h.video->guest(1)->own_request);
    }
}

TEST(HostVideo, AtMostFourRequestedDisplaysAreKept) {
    Harness h;
    std::vector<kt_video::DisplayInfo> five;
    for (uint32_t i = 0; i < 5; ++i) {
        five.push_back({i, static_cast<int32_t>(i * 100), 0, 100, 100, i == 0, ""});
    }
    h.video->set_host_displays(five);
    h.video->add_viewer(1, h.guest(false), kT0);
    const std::vector<uint32_t> asked = {4, 3, 2, 1, 0};
    h.video->set_requested_displays(1, asked, 4, kT0);
    EXPECT_EQ(h.video->guest(1)->watched, (std::vector<uint32_t>{4, 3, 2, 1}));
}

TEST(HostVideo, ViewerWhoComesBackWithinFiveSecondsKeepsTheEncoder) {
    Harness h;
    auto g = h.guest(false);
    g.requested = {1};
    const auto sink = g.sink;
    h.video->add_viewer(1, g, kT0);
    h.video->synchronise(kT0 + 6s); // the selected display's capture is gone by now
    ASSERT_EQ(h.captured(), (std::vector<uint32_t>{1}));
    const size_t threads = h.started.size();

    h.video->remove_viewer(1, kT0 + 10s);
    ASSERT_EQ(h.captured(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(h.viewer(1, 1), nullptr) << "no picture goes to a guest that left";
    h.video->add_viewer(1, g, kT0 + 14s);
    EXPECT_NE(h.viewer(1, 1), nullptr);
    EXPECT_EQ(h.video->slots().at(1).unwatched_since, std::nullopt);
    h.video->synchronise(kT0 + 20s);
    EXPECT_EQ(h.captured(), (std::vector<uint32_t>{1}));
    // Only the host's own display started again while nobody was left.
    EXPECT_EQ(h.started.size(), threads + 1);
    EXPECT_EQ(h.started.back().display, 0u);
}

// A synchronisation keeps the tier of a guest that stays: a fresh main-tier cell would hand a
// second-tier decoder main-tier deltas it has no references for. Newcomers start on the main
// tier with a keyframe.
TEST(HostVideo, SynchronisationKeepsTheTierOfViewersWhoStay) {
    Harness h;
    auto a = h.guest();
    h.video->add_viewer(1, a, kT0);
    h.video->set_desired_tier(0, 1, Tier::Second);
    h.viewer(0, 1)->current_tier->store(static_cast<uint8_t>(Tier::Second)); // switched
    const auto cell = h.viewer(0, 1)->current_tier;
    (void)h.commands(0);

    h.video->add_viewer(2, h.guest(), kT0 + 1s);
    EXPECT_EQ(h.viewer(0, 1)->current_tier, cell);
    EXPECT_EQ(cell->load(), static_cast<uint8_t>(Tier::Second));
    EXPECT_EQ(h.viewer(0, 1)->desired_tier, Tier::Second);
    EXPECT_EQ(h.viewer(0, 2)->current_tier->load(), static_cast<uint8_t>(Tier::Main));
    EXPECT_EQ(h.keyframe_requests(0), 1u);

    // Nobody new: no keyframe.
    h.video->synchronise(kT0 + 2s);
    EXPECT_EQ(h.viewer(0, 1)->current_tier, cell);
    EXPECT_EQ(h.keyframe_requests(0), 0u);

    // The same guest on a new connection holds no picture: fresh cell, keyframe.
    h.video->add_viewer(1, h.guest(), kT0 + 3s);
    EXPECT_NE(h.viewer(0, 1)->current_tier, cell);
    EXPECT_EQ(h.viewer(0, 1)->current_tier->load(), static_cast<uint8_t>(Tier::Main));
    EXPECT_EQ(h.keyframe_requests(0), 1u);
}

// A viewer admitted before its hello is accepted gets its keyframe once its link is ready.
TEST(HostVideo, ViewerBecomingReadyGetsAKeyframe) {
    Harness h;
    h.video->add_viewer(1, h.guest(), kT0);
    (void)h.commands(0);
    auto late = h.guest();
    late.media_ready->store(0);
    const auto ready = late.media_ready;
    h.video->add_viewer(2, late, kT0 + 1s);
    EXPECT_EQ(h.keyframe_requests(0), 0u);
    ready->store(1);
    h.video->synchronise(kT0 + 2s);
    EXPECT_EQ(h.keyframe_requests(0), 1u);
}

TEST(HostVideo, TickSynchronisesOnlyAfterAQuarterSecond) {
    Harness h;
    h.video->tick(kT0);
    ASSERT_EQ(h.captured(), (std::vector<uint32_t>{0}));
    h.video->add_viewer(1, h.guest(false), kT0);
    h.video->set_requested_displays(1, std::vector<uint32_t>{1}, 1, kT0);
    // 5 s later and still within 250 ms of the last tick's run: nothing stops.
    h.video->tick(kT0 + 4900ms);
    h.video->tick(kT0 + 5100ms);
    EXPECT_EQ(h.captured(), (std::vector<uint32_t>{0, 1}));
    h.video->tick(kT0 + 5200ms);
    EXPECT_EQ(h.captured(), (std::vector<uint32_t>{1}));
}

TEST(HostVideo, FailedDisplayIsReportedAndRetriedOnlyAfterFifteenSeconds) {
    Harness h;
    auto g = h.guest(false);
    g.requested = {1};
    h.video->add_viewer(7, g, kT0);
    ASSERT_EQ(h.captured(), (std::vector<uint32_t>{1}));

    (void)h.video->take_output();
    h.video->handle_feedback(encoder_feedback::EncoderFailed{1, "no free session"}, kT0 + 1s);
    EXPECT_TRUE(h.captured().empty());
    EXPECT_TRUE(h.started.at(0).stop->load());
    const auto output = h.outputs<video_output::GuestNotice>();
    ASSERT_EQ(output.size(), 1u);
    const auto& notice = output[0];
    EXPECT_EQ(notice.guest, 7u);
    EXPECT_EQ(notice.text, "Écran 2 de l'hôte indisponible : plus de session d'encodage vidéo "
                           "libre sur sa machine.");
    EXPECT_EQ(h.notices(), (std::vector<std::string>{"display 1: no free session"}));
    // Still requested, not captured, and reported so.
    EXPECT_EQ(h.video->guest(7)->watched, (std::vector<uint32_t>{1}));
    EXPECT_EQ(h.video->display_status(7), (DisplayStatus{{}, {1}}));
    h.video->synchronise(kT0 + 10s);
    EXPECT_TRUE(h.captured().empty());

    const std::vector<uint32_t> again = {1};
    h.video->set_requested_displays(7, again, 1, kT0 + 15s); // 14 s after the failure
    EXPECT_TRUE(h.captured().empty());
    h.video->set_requested_displays(7, again, 1, kT0 + 16s); // 15 s: tried again
    EXPECT_EQ(h.captured(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(h.video->display_status(7), (DisplayStatus{{1}, {}}));
    EXPECT_EQ(h.started.size(), 2u);
}

TEST(HostVideo, SecondDisplayWithAnotherCodecIsUnavailable) {
    Harness h;
    auto g = h.guest(false);
    g.requested = {0, 2};
    h.video->add_viewer(1, g, kT0);
    using kt_video::VideoCodec;
    h.video->handle_feedback(
        encoder_feedback::EncoderOpened{0, VideoCodec::Hevc, false, 1920, 1080, 0}, kT0);
    h.video->handle_feedback(
        encoder_feedback::EncoderOpened{2, VideoCodec::H264, false, 1280, 720, 0}, kT0);
    EXPECT_EQ(h.video->session_codec(), VideoCodec::Hevc);
    EXPECT_EQ(h.captured(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(h.notices(), (std::vector<std::string>{"display 2: H264 instead of Hevc"}));

    // The host's own display is never refused: it keeps its geometry.
    h.video->handle_feedback(
        encoder_feedback::EncoderOpened{0, VideoCodec::H264, false, 1280, 720, 0}, kT0);
    const auto& geometry = h.video->slots().at(0).geometry;
    EXPECT_TRUE(geometry.known);
    EXPECT_EQ(geometry.width, 1280u);
    EXPECT_EQ(geometry.frame_rate, 60u);
    EXPECT_EQ(h.notices().size(), 1u);
}

TEST(HostVideo, SecondTierRefusalKeepsEveryViewerOnTheMainTier) {
    Harness h;
    h.video->add_viewer(1, h.guest(), kT0);
    h.video->set_desired_tier(0, 1, Tier::Second);
    h.video->handle_feedback(encoder_feedback::SecondTierFailed{0, "none"}, kT0);
    EXPECT_EQ(h.viewer(0, 1)->desired_tier, Tier::Main);
    EXPECT_EQ(h.video->slots().at(0).second_tier_blocked_until, kT0 + 60s);
    h.video->synchronise(kT0 + 1s);
    EXPECT_EQ(h.viewer(0, 1)->desired_tier, Tier::Main);
}

TEST(HostVideo, ThreadThatCannotStartEndsTheSession) {
    Harness h;
    h.fail_start = true;
    h.video->select_display(0, kT0);
    EXPECT_EQ(h.outputs<video_output::ThreadStartFailed>().size(), 1u);
    EXPECT_TRUE(h.captured().empty());
}

// A capture nobody watches is stopped by a reaper thread; when that thread cannot start, the
// session ends as after a failed start-up, and the worker still does not wait for the capture.
TEST(HostVideo, ReaperThatCannotStartEndsTheSessionWithoutWaiting) {
    Harness h;
    h.hold_threads = true;
    h.fail_reaper = true;
    auto g = h.guest(false);
    g.requested = {1};
    h.video->add_viewer(1, g, kT0);
    h.video->remove_viewer(1, kT0 + 1s);
    ASSERT_EQ(h.captured(), (std::vector<uint32_t>{0, 1}));
    (void)h.video->take_output();
    const auto before = std::chrono::steady_clock::now();
    h.video->synchronise(kT0 + 6s); // display 1 unwatched for 5 s
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "waited for the capture";
    EXPECT_EQ(h.captured(), (std::vector<uint32_t>{0}));
    const auto failed = h.outputs<video_output::ThreadStartFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].error.starts_with("spawn capture reaper: ")) << failed[0].error;
    h.fail_reaper = false;
    h.release = {};
}

TEST(HostVideo, DisplayListIsAnnouncedWhenItChanges) {
    Harness h; // announced once on creation, with the three displays
    auto layout = [&] {
        std::vector<std::vector<kt_proto::DisplayLayoutEntry>> lists;
        for (auto& b : h.outputs<video_output::Broadcast>()) {
            lists.push_back(std::get<kt_proto::control_message::DisplayLayout>(b.message).displays);
        }
        return lists;
    };
    ASSERT_EQ(layout().size(), 1u);
    h.video->set_host_displays(three_displays());
    EXPECT_TRUE(layout().empty()) << "an unchanged list is not announced again";

    auto displays = three_displays();
    displays[2].name.clear(); // unnamed: its position, counted from 1
    displays[1].left = 1921;
    h.video->set_host_displays(displays);
    const auto lists = layout();
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 3u);
    const auto& b = lists[0][1];
    EXPECT_EQ(std::tie(b.index, b.name, b.w, b.h, b.x, b.y, b.primary),
              std::make_tuple(1u, std::string("B"), 2560u, 1440u, 1921, 0, false));
    EXPECT_EQ(lists[0][2].name, "3");
    EXPECT_TRUE(lists[0][0].primary);
}

TEST(HostVideo, GeometryAndStatusAreAnnouncedOncePerChange) {
    namespace cm = kt_proto::control_message;
    using kt_video::VideoCodec;
    Harness h;
    auto g = h.guest(false);
    g.requested = {1};
    h.video->add_viewer(4, g, kT0);
    // The capture runs but its encoder has not opened: only the status so far.
    EXPECT_TRUE(h.messages<cm::StreamInfo>().empty());

    h.video->set_requested_displays(4, std::vector<uint32_t>{1}, 1, kT0);
    const auto status = h.messages<cm::DisplayAvailability>();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].second.live, (std::vector<uint32_t>{1}));

    h.video->handle_feedback(
        encoder_feedback::EncoderOpened{1, VideoCodec::Hevc, true, 2560, 1440, 0}, kT0);
    auto geometry = h.messages<cm::StreamInfo>();
    ASSERT_EQ(geometry.size(), 1u);
    const auto& info = geometry[0].second;
    EXPECT_EQ(geometry[0].first, 4u);
    EXPECT_EQ(std::tie(info.w, info.h, info.fps, info.display),
              std::make_tuple(2560u, 1440u, 60u, 1u));
    EXPECT_EQ(info.codec, kt_proto::VideoCodec::Hevc);
    EXPECT_EQ(info.layout.value, 1u);
    EXPECT_FALSE(info.region);

    // Nothing changed: nothing sent. A re-opened encoder with another size: sent again.
    h.video->synchronise(kT0 + 1s);
    EXPECT_TRUE(h.messages<cm::StreamInfo>().empty());
    h.video->handle_feedback(
        encoder_feedback::EncoderOpened{1, VideoCodec::Hevc, false, 1920, 1080, 0}, kT0 + 2s);
    geometry = h.messages<cm::StreamInfo>();
    ASSERT_EQ(geometry.size(), 1u);
    EXPECT_EQ(geometry[0].second.w, 1920u);

    // The display fails: its status says so.
    h.video->handle_feedback(encoder_feedback::EncoderFailed{1, "gone"}, kT0 + 3s);
    const auto failed = h.messages<cm::DisplayAvailability>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].second.live.empty());
    EXPECT_EQ(failed[0].second.unavailable, (std::vector<uint32_t>{1}));
}

// Nothing is announced to a guest whose link is not ready, nor before its announce instant.
TEST(HostVideo, AnnouncementsWaitForTheGuest) {
    namespace cm = kt_proto::control_message;
    Harness h;
    auto g = h.guest();
    g.media_ready->store(0);
    const auto ready = g.media_ready;
    h.video->add_viewer(1, g, kT0);
    h.video->handle_feedback(
        encoder_feedback::EncoderOpened{0, kt_video::VideoCodec::H264, false, 1920, 1080, 0}, kT0);
    EXPECT_TRUE(h.outputs<video_output::GuestControl>().empty());

    ready->store(1);
    h.video->set_announce_after(1, kT0 + 2s);
    h.video->synchronise(kT0 + 1s);
    EXPECT_TRUE(h.outputs<video_output::GuestControl>().empty());
    h.video->synchronise(kT0 + 2s);
    EXPECT_EQ(h.outputs<video_output::GuestControl>().size(), 2u); // geometry and status
    h.video->synchronise(kT0 + 3s);
    EXPECT_TRUE(h.outputs<video_output::GuestControl>().empty());
    // Back on a new connection: announced afresh.
    h.video->add_viewer(1, h.guest(), kT0 + 4s);
    EXPECT_EQ(h.messages<cm::StreamInfo>().size(), 1u);
}

TEST(HostVideo, DisplayReportFollowsViewersAndCaptures) {
    Harness h;
    auto reports = [&] {
        std::vector<std::vector<DisplayReportRow>> out;
        for (auto& e : h.events) {
            if (auto* r = std::get_if<video_event::DisplayReport>(&e)) {
                out.push_back(r->rows);
            }
        }
        h.events.clear();
        return out;
    };
    ASSERT_EQ(reports().size(), 1u); // on creation
    h.video->add_viewer(1, h.guest(), kT0);
    h.video->add_viewer(2, h.guest(), kT0);
    auto r = reports();
    ASSERT_FALSE(r.empty());
    const auto& rows = r.back();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(std::tie(rows[0].viewers, rows[0].streaming, rows[0].selected),
              std::make_tuple(2u, true, true));
    EXPECT_EQ(std::tie(rows[1].viewers, rows[1].streaming, rows[1].selected),
              std::make_tuple(0u, false, false));
    h.video->synchronise(kT0 + 1s);
    EXPECT_TRUE(reports().empty()) << "unchanged rows are not reported again";
}

// Teardown waits for captures, but never longer than the capture join limit: a thread stuck in
// its encoder is left behind.
TEST(HostVideo, StopGivesUpOnAStuckCaptureAfterOneAndAHalfSeconds) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    HostVideoDeps deps;
    deps.epoch = kT0;
    deps.start_thread = [release](EncodeStart start) {
        const bool stuck = start.display == 1;
        return kt_core::spawn("test-encode", [release, stuck, stop = start.stop] {
            while (stuck ? !*release : !*stop) {
                std::this_thread::sleep_for(2ms);
            }
        });
    };
    HostVideo video(std::move(deps));
    video.set_host_displays(three_displays());
    VideoGuest g;
    g.media_ready = ready_cell();
    g.follow = false;
    g.requested = {1, 2};
    video.add_viewer(1, g, kT0);
    ASSERT_EQ(video.slots().size(), 2u);

    const auto t0 = Clock::now();
    video.stop();
    const auto waited = Clock::now() - t0;
    EXPECT_TRUE(video.slots().empty());
    EXPECT_GE(waited, kCaptureJoinLimit);
    EXPECT_LT(waited, kCaptureJoinLimit + 1s);
    *release = true;
}

TEST(HostVideo, TargetBitrates) {
    struct Case {
        VideoQuality quality;
        std::optional<uint64_t> fixed;
        uint32_t display;
        uint64_t target;
        uint64_t raw;
    } cases[] = {
        // 60 x 1920 x 1080 x 0.33 = 41,057,280
        {VideoQuality::Auto, {}, 0, 41'057'280, 41'057'280},
        // 60 x 2560 x 1440 x 0.33 = 72,990,720
        {VideoQuality::Auto, {}, 1, 72'990'720, 72'990'720},
        // 60 x 1280 x 720 x 0.33 = 18,247,680, raised to the 30 M floor
        {VideoQuality::Auto, {}, 2, 30'000'000, 18'247'680},
        // 60 x 2560 x 1440 x 0.5 = 110,592,000
        {VideoQuality::Studio, {}, 1, 110'592'000, 110'592'000},
        // 60 x 1280 x 720 x 0.5 = 27,648,000, raised to 50 M
        {VideoQuality::Studio, {}, 2, 50'000'000, 27'648'000},
        {VideoQuality::Eco, {}, 1, 6'000'000, 6'000'000},
        {VideoQuality::Auto, 1'000, 0, 1'500'000, 1'500'000},
        {VideoQuality::Auto, 900'000'000, 0, 400'000'000, 400'000'000},
        // An unknown display counts as the first one.
        {VideoQuality::Auto, {}, 9, 41'057'280, 41'057'280},
    };
    for (const auto& c : cases) {
        HostVideoConfig config;
        config.quality = c.quality;
        config.fixed_bitrate = c.fixed;
        Harness h(config);
        const auto [target, raw] = h.video->target_bitrate(c.display);
        EXPECT_EQ(target, c.target) << static_cast<int>(c.quality) << " display " << c.display;
        EXPECT_EQ(raw, c.raw) << static_cast<int>(c.quality) << " display " << c.display;
        // A new capture starts at most at 20 Mbit/s.
        EXPECT_EQ(h.video->build_encoder_settings(c.display, false, false, 0).bitrate,
                  std::min<uint64_t>(c.target, 20'000'000));
    }
}

// A crop of the followed display A (1920 × 1080): pixels 480..1439 across and 270..809 down.
TEST(HostVideo, ACropNarrowsTheCaptureAndTheGeometryGuestsAreTold) {
    namespace cm = kt_proto::control_message;
    using kt_video::VideoCodec;
    const kt_proto::Rect16 quarter{16384, 16384, 32768, 32768};
    Harness h;
    h.video->add_viewer(1, h.guest(), kT0);
    h.video->handle_feedback(
        encoder_feedback::EncoderOpened{0, VideoCodec::H264, false, 1920, 1080, 0}, kT0);
    (void)h.commands(0);
    (void)h.video->take_output();

    // Cropped while captured: the running thread re-opens on the narrowed rectangle.
    h.video->set_crop(0, quarter, kT0 + 1s);
    const auto reconfigure = [&]() -> std::optional<kt_video::EncoderSettings> {
        std::optional<kt_video::EncoderSettings> last;
        for (auto& c : h.commands(0)) {
            if (auto* r = std::get_if<encoder_command::Reconfigure>(&c)) {
                last = r->settings;
            }
        }
        return last;
    };
    auto settings = reconfigure();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->capture_rect, (kt_video::CaptureBox{480, 270, 960, 540}));
    EXPECT_EQ(h.video->capture_size(0), (std::pair<uint32_t, uint32_t>{960, 540}));
    EXPECT_FALSE(h.video->slots().at(0).geometry.known);

    // The re-opened encoder's size and the crop's own fractions reach the guest.
    h.video->handle_feedback(
        encoder_feedback::EncoderOpened{0, VideoCodec::H264, false, 960, 540, 0}, kT0 + 2s);
    auto geometry = h.messages<cm::StreamInfo>();
    ASSERT_EQ(geometry.size(), 1u);
    EXPECT_EQ(std::tie(geometry[0].second.w, geometry[0].second.h), std::make_tuple(960u, 540u));
    EXPECT_EQ(geometry[0].second.region, quarter);

    // A capture started later on a cropped display starts narrowed.
    h.video->set_crop(2, kt_proto::Rect16{0, 0, 0, 0}, kT0 + 3s);
    EXPECT_FALSE(reconfigure()) << "the capture of display 0 is left alone";
    auto second = h.guest(false);
    second.requested = {2};
    h.video->add_viewer(2, second, kT0 + 3s);
    ASSERT_EQ(h.started.back().display, 2u);
    EXPECT_EQ(h.started.back().settings.capture_rect, (kt_video::CaptureBox{0, 0, 64, 64}));

    // Removed: the whole display again, and guests are told there is no crop.
    h.video->set_crop(0, std::nullopt, kT0 + 4s);
    settings = reconfigure();
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->capture_rect);
    h.video->handle_feedback(
        encoder_feedback::EncoderOpened{0, VideoCodec::H264, false, 1920, 1080, 0}, kT0 + 5s);
    geometry = h.messages<cm::StreamInfo>();
    ASSERT_EQ(geometry.size(), 1u);
    EXPECT_EQ(geometry[0].second.w, 1920u);
    EXPECT_FALSE(geometry[0].second.region);
}

// A crop re-sizes the display for the bitrate: 60 × 960 × 540 × 0.33 is below the 30 Mb/s floor,
// so a studio session shows it (× 0.5, floor 50 Mb/s) on its floor too; the whole of B is above.
TEST(HostVideo, TheTargetBitrateFollowsTheCroppedSize) {
    HostVideoConfig config;
    config.quality = VideoQuality::Studio;
    Harness h(config);
    // 60 × 2560 × 1440 × 0.5 = 110,592,000
    EXPECT_EQ(h.video->target_bitrate(1).first, 110'592'000u);
    // B cropped to its middle quarter: 1280 × 720, 60 × 1280 × 720 × 0.5 = 27,648,000 → 50 M
    h.video->set_crop(1, kt_proto::Rect16{16384, 16384, 32768, 32768}, kT0);
    EXPECT_EQ(h.video->capture_size(1), (std::pair<uint32_t, uint32_t>{1280, 720}));
    EXPECT_EQ(h.video->target_bitrate(1).first, 50'000'000u);
}

TEST(HostVideo, SettingsOfANewCapture) {
    HostVideoConfig config;
    config.frame_rate = 30;
    config.preferred_encoder = "libx264";
    Harness h(config);
    const auto s = h.video->build_encoder_settings(1, true, true, 25'000'000);
    EXPECT_EQ(s.display, 1u);
    EXPECT_EQ(s.fps, 30u);
    EXPECT_EQ(s.idle_refresh_ms, 200u);
    EXPECT_EQ(s.preferred_encoder, "libx264");
    EXPECT_FALSE(s.forced_encoder);
    // 30 x 2560 x 1440 x 0.33 = 36,495,360 > the kept 25 M
    EXPECT_EQ(s.bitrate, 25'000'000u);
    EXPECT_TRUE(s.want_444);
    EXPECT_FALSE(s.want_avc444);

    config.quality = VideoQuality::Eco;
    Harness eco(config);
    EXPECT_FALSE(eco.video->build_encoder_settings(1, true, false, 0).want_444);
    config.quality = VideoQuality::Auto;
    config.disable_444 = true;
    Harness no444(config);
    EXPECT_FALSE(no444.video->build_encoder_settings(1, true, false, 0).want_444);
}

} // namespace
} // namespace kt_session::host
