// One encode thread against a scripted pipeline: what it reports, how it obeys the worker, how it
// retries and how quickly it stops.

#include "kt_core/panic.hpp"
#include "kt_session/host/video/encode_thread.hpp"
#include "recording_sink.hpp"

#include <deque>
#include <gtest/gtest.h>
#include <pthread.h>
#include <set>
#include <thread>

namespace kt_session::host {
namespace {

using namespace std::chrono_literals;
using testing::ready_cell;
using testing::RecordingSink;

// What the fake pipeline does on each capture call.
enum class Step : uint8_t { Keyframe, Delta, Nothing, Fail, DisplayChanged };

// The test thread and the encode thread share this object: the test queues what the pipeline is to
// do and reads back what it was asked. Once the encode thread runs, fields are touched with m
// held.
struct Script {
    std::mutex m;
    // Read once, in the Thread constructor, for both the start's display and its settings. A
    // change made after that has no effect, so it belongs in the prepare callback.
    uint32_t display = 3;
    std::deque<std::string> open_errors; // "" opens; the pipeline opens once they run out
    // Each capture call takes one step from the front. An empty queue behaves like Nothing, so the
    // thread idles until a test adds more.
    std::deque<Step> steps;
    bool block_open_until_cancelled = false;
    std::vector<kt_video::EncoderSettings> opened;
    // Filled together with opened and only when an open succeeds, so opened_at[1] - opened_at[0]
    // is the time between the first two successful opens, whatever failed in between.
    std::vector<Instant> opened_at;
    // The encode thread's names as it opens its pipeline: logical, then the system's.
    std::string thread_name;
    std::string os_thread_name;
    int keyframe_requests = 0;
    std::vector<uint64_t> bitrates;
    // The second tier: whether it opens, what it encodes next, and what it was asked.
    bool second_tier = false;
    // The live state behind has_second_tier(): set by a successful open, cleared by a close or by
    // a Fail step in second_steps.
    bool second_tier_open = false;
    std::deque<Step> second_steps;
    std::vector<uint64_t> second_rates;
    int second_keyframe_requests = 0;
    int second_closes = 0;
    // Reference values the encoder can still repair from; main-tier pictures marked as
    // encoded after an invalidation.
    std::set<uint64_t> recoverable;
    // Holds picture counts within one pipeline, starting at 0, whereas recoverable holds pts
    // values. Picture 3 is 3 here and 1003 there.
    std::set<uint8_t> recovery_points;
};

// Acts out the Script. Each open makes a new pipeline whose picture count starts at 0, while the
// Script is shared, so unread steps and recorded requests carry over a re-open.
class FakePipeline final : public EncodePipeline {
public:
    explicit FakePipeline(std::shared_ptr<Script> script) : script_(std::move(script)) {
        report_.width = 64;
        report_.height = 48;
        report_.encoder = "fake";
        report_.value = 9;
    }
    const PipelineReport& report() const override { return report_; }
    std::expected<std::optional<kt_video::EncodedFrame>, kt_video::VideoError>
    capture_and_encode() override {
        std::optional<Step> step;
        {
            // The lock covers only the pop. Holding it through the sleep below would keep the
            // test's polling, which needs the same mutex, waiting for the whole 2 ms.
            std::lock_guard lock(script_->m);
            if (!script_->steps.empty()) {
                step = script_->steps.front();
                script_->steps.pop_front();
            }
        }
        if (!step || *step == Step::Nothing) {
            std::this_thread::sleep_for(2ms); // the capture's own wait for a new image
            return std::nullopt;
        }
        if (*step == Step::Fail) {
            return std::unexpected(kt_video::VideoError::message("device gone"));
        }
        if (*step == Step::DisplayChanged) {
            return std::unexpected(kt_video::VideoError::display_changed("mode"));
        }
        kt_video::EncodedFrame frame;
        // A start code and a slice NAL unit, enough for the side-data readers to find where the
        // picture begins. The bytes are the same for keyframes and deltas except for the last, the
        // picture's number; only the keyframe flag tells the two kinds apart.
        frame.data = {0, 0, 0, 1, 0x65, static_cast<uint8_t>(frames_)};
        frame.keyframe = *step == Step::Keyframe;
        frame.captured_at = Clock::now();
        // The pts doubles as the reference asked about in can_recover_from(). Picture 1 gets 1000
        // + 1 = 1001, which is why the loss test lists 1001 to make frame 1 repairable.
        frame.pts = 1000 + frames_;
        {
            std::lock_guard lock(script_->m);
            frame.recovery_point = script_->recovery_points.contains(frames_);
        }
        ++frames_;
        return frame;
    }
    std::expected<void, kt_video::VideoError> open_second_tier(bool open,
                                                               uint64_t bitrate) override {
        // A close succeeds and is counted even if the tier was not open. A refused open changes
        // nothing and records no rate, so second_rates holds only the rates of opens that worked.
        std::lock_guard lock(script_->m);
        if (!open) {
            script_->second_tier_open = false;
            ++script_->second_closes;
            return {};
        }
        if (!script_->second_tier) {
            return std::unexpected(kt_video::VideoError::message("fake: no second tier"));
        }
        script_->second_tier_open = true;
        script_->second_rates.push_back(bitrate);
        return {};
    }
    bool has_second_tier() const override {
        std::lock_guard lock(script_->m);
        return script_->second_tier_open;
    }
    std::optional<kt_video::EncodedFrame> encode_second_tier() override {
        std::lock_guard lock(script_->m);
        if (script_->second_steps.empty()) {
            return std::nullopt;
        }
        const Step step = script_->second_steps.front();
        script_->second_steps.pop_front();
        // A failed tier returns the same empty result as one with no picture. The difference shows
        // only in has_second_tier(), which is false from here on.
        if (step == Step::Fail) {
            script_->second_tier_open = false;
            return std::nullopt;
        }
        // Nothing and DisplayChanged use up their step without a picture, and the tier stays open.
        if (step != Step::Keyframe && step != Step::Delta) {
            return std::nullopt;
        }
        kt_video::EncodedFrame frame;
        frame.data = {0, 0, 0, 1, 0x65, 0xEE};
        frame.keyframe = step == Step::Keyframe;
        frame.captured_at = Clock::now();
        return frame;
    }
    void request_second_tier_keyframe() override {
        std::lock_guard lock(script_->m);
        ++script_->second_keyframe_requests;
    }
    bool can_recover_from(Tier tier, uint64_t reference) override {
        std::lock_guard lock(script_->m);
        // The second tier never offers a repair here, even for a reference listed in recoverable.
        return tier == Tier::Main && script_->recoverable.contains(reference);
    }
    void request_keyframe() override {
        std::lock_guard lock(script_->m);
        ++script_->keyframe_requests;
    }
    void request_bitrate(uint64_t bitrate) override {
        std::lock_guard lock(script_->m);
        script_->bitrates.push_back(bitrate);
    }
    PipelineStats stats() override { return {}; }

private:
    std::shared_ptr<Script> script_;
    PipelineReport report_;
    // Drives the payload byte, the pts and the recovery_points lookup. It wraps to 0 after 256
    // pictures, so a longer script would repeat pts values.
    uint8_t frames_ = 0;
};

// Runs a real encode thread on a scripted pipeline with one viewer, guest 1. The constructor
// starts the thread and the destructor stops and joins it, so a test only sends commands, queues
// steps and looks at the results.
struct Thread {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    kt_core::Sender<EncoderCommand> commands;
    kt_core::Receiver<EncoderFeedback> feedback;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Separate from the script's mutex because notices() may run inside eventually(), which
    // already holds script->m. The order is script->m first, then events_m; the events callback
    // takes only events_m, so the two cannot deadlock.
    std::mutex events_m;
    std::vector<VideoHostEvent> events;
    std::shared_ptr<ViewerTable> table = std::make_shared<ViewerTable>();
    kt_core::JoinHandle handle;

    // prepare runs before the thread exists, so it may write the script without the lock, and what
    // it sets is in place for the very first open and capture.
    explicit Thread(bool not_selected = false, std::function<void(Script&)> prepare = {}) {
        if (prepare) {
            prepare(*script);
        }
        // The test keeps the sending end for commands and the receiving end for feedback; the
        // opposite ends move into the start and belong to the encode thread.
        auto [ctx, crx] = kt_core::Channel<EncoderCommand>::unbounded();
        auto [ftx, frx] = kt_core::Channel<EncoderFeedback>::unbounded();
        commands = std::move(ctx);
        feedback = std::move(frx);
        Viewer viewer;
        viewer.sink = sink;
        viewer.media_ready = ready_cell();
        // Without side data the units carry no display mux or recovery point, and the tests below
        // read frame numbers and repairs from exactly those.
        viewer.side_data = true;
        table->viewers[1] = viewer;

        EncodeStart start;
        start.display = script->display;
        start.settings.display = script->display;
        start.feedback = std::move(ftx);
        // Called on the encode thread and captures this, so the thread has to be joined before
        // this object's members go away.
        start.events = [this](VideoHostEvent e) {
            std::lock_guard lock(events_m);
            events.push_back(std::move(e));
        };
        start.commands = std::move(crx);
        start.stop = stop;
        start.viewers = table;
        start.epoch = Clock::now();
        start.not_selected = not_selected;
        // Runs on the encode thread for every attempt to open. It holds its own reference to the
        // Script and ignores the time limit it is given.
        start.open = [s = script](kt_video::EncoderSettings settings, Duration,
                                  kt_video::CancelCheck cancel)
            -> std::expected<std::unique_ptr<EncodePipeline>, kt_video::VideoError> {
            std::unique_lock lock(s->m);
            if (s->block_open_until_cancelled) {
                // Released before the wait, which lasts until the stop flag is seen; a test
                // calling eventually() would otherwise block on the mutex for that long.
                lock.unlock();
                while (!cancel()) {
                    std::this_thread::sleep_for(1ms);
                }
                return std::unexpected(kt_video::VideoError::cancelled());
            }
            // One entry is used per attempt. With "busy", "busy", "lost" the first three attempts
            // fail and the fourth, finding the queue empty, opens.
            if (!s->open_errors.empty()) {
                auto error = s->open_errors.front();
                s->open_errors.pop_front();
                if (!error.empty()) {
                    return std::unexpected(kt_video::VideoError::message(error));
                }
            }
            s->opened.push_back(settings);
            s->opened_at.push_back(Clock::now());
            s->thread_name = kt_core::current_thread_name();
            // pthread_getname_np fails if the buffer is shorter than the system's limit of 16
            // bytes, terminator included; 32 leaves room.
            char os_name[32] = {};
            pthread_getname_np(pthread_self(), os_name, sizeof os_name);
            s->os_thread_name = os_name;
            return std::make_unique<FakePipeline>(s);
        };
        handle = *spawn_encode_thread()(std::move(start));
    }
    ~Thread() {
        // The flag must be set before the join, since the thread otherwise keeps capturing and the
        // join would not return. This also covers tests that leave early through a failed ASSERT.
        stop->store(true);
        (void)handle.join();
    }

    // Polls about once a millisecond until done returns true or the limit passes. done runs with
    // script->m held, so it can read the script directly but must not lock that mutex again;
    // taking events_m or asking the sink is fine.
    template <typename F>
    bool eventually(F done, Duration limit = 5s) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            {
                std::lock_guard lock(script->m);
                if (done(*script)) {
                    return true;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    void script_steps(std::initializer_list<Step> steps) {
        // The whole batch goes in under one lock, so the thread cannot capture between two steps
        // of the same call.
        std::lock_guard lock(script->m);
        script->steps.insert(script->steps.end(), steps);
    }
    // Only watches for the end and does not join, so the destructor can still join the handle
    // afterwards.
    bool ends_within(Duration limit) {
        const auto end = Clock::now() + limit;
        while (!handle.finished()) {
            if (Clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    std::vector<std::string> notices() {
        std::lock_guard lock(events_m);
        std::vector<std::string> out;
        for (const auto& e : events) {
            // Other kinds of event are skipped; the result holds the notice texts in the order
            // they were reported.
            if (auto* n = std::get_if<video_event::Notice>(&e)) {
                out.push_back(n->text);
            }
        }
        return out;
    }
};

TEST(EncodeThread, NamesItsThreadAfterItsDisplayWithinTheSystemLimit) {
    struct Case {
        uint32_t display;
        const char* name;
        const char* os_name;
    };
    // The system keeps 15 bytes: "kt-video-encode-12" would read "kt-video-encode" for every
    // display.
    const Case cases[] = {
        {3, "kt-video-encode-3", "kt-enc-3"},
        {12, "kt-video-encode-12", "kt-enc-12"},
    };
    for (const Case& c : cases) {
        Thread t(false, [&](Script& s) { s.display = c.display; });
        ASSERT_TRUE(t.eventually([](Script& s) { return !s.opened.empty(); }));
        // Declared after t, so it is released before t's destructor joins. The other way round,
        // the encode thread could wait for this mutex while the join waits for the thread. The
        // later tests that end with a lock rely on the same order.
        std::lock_guard lock(t.script->m);
        EXPECT_EQ(t.script->thread_name, c.name);
        EXPECT_EQ(t.script->os_thread_name, c.os_name);
    }
}

TEST(EncodeThread, ReportsTheEncoderAndFansOutNumberedPictures) {
    Thread t(false, [](Script& s) { s.steps = {Step::Keyframe, Step::Delta, Step::Delta}; });
    auto opened = t.feedback.recv_timeout(5s);
    ASSERT_TRUE(opened);
    const auto& report = std::get<encoder_feedback::EncoderOpened>(*opened);
    EXPECT_EQ(report.display, 3u);
    EXPECT_EQ(report.width, 64u);
    // The value the fake pipeline put in its report, passed on to the worker unchanged.
    EXPECT_EQ(report.pipeline_value, 9u);
    ASSERT_TRUE(t.eventually([&](Script&) { return t.sink->count() == 3; }));
    const auto sent = t.sink->sent();
    for (uint32_t i = 0; i < 3; ++i) {
        const auto mux = kt_proto::read_display_mux(*sent[i].unit).mux;
        ASSERT_TRUE(mux);
        // The encode thread does the numbering, from 0; the fake pipeline supplies only a pts,
        // which starts at 1000.
        EXPECT_EQ(mux->frame, i);
        EXPECT_EQ(mux->display, 3u);
        EXPECT_EQ(mux->keyframe, i == 0);
    }
    {
        std::lock_guard lock(t.events_m);
        ASSERT_FALSE(t.events.empty());
        // std::get throws for any other alternative, so this also checks that EncoderStarted is
        // the first event.
        const auto& started = std::get<video_event::EncoderStarted>(t.events[0]);
        EXPECT_EQ(started.encoder, "fake");
    }
    (void)t.commands.send(encoder_command::Stop{});
    EXPECT_TRUE(t.ends_within(1s));
}

TEST(EncodeThread, AppliesTheWorkersCommands) {
    Thread t;
    // Waits for the pipeline to be open, so the commands below reach a running encoder and not the
    // wait before it.
    ASSERT_TRUE(t.feedback.recv_timeout(5s));
    using namespace encoder_command;
    (void)t.commands.send(RequestKeyframe{});
    // Bitrates are clamped to 0.5 .. 500 Mbit/s.
    (void)t.commands.send(SetBitrate{1});
    (void)t.commands.send(SetBitrate{5'000'000});
    (void)t.commands.send(SetBitrate{1'000'000'000'000});
    // Commands are taken in the order sent, so once the third bitrate has arrived the keyframe
    // request before them has been handled too.
    ASSERT_TRUE(t.eventually([](Script& s) { return s.bitrates.size() == 3; }));
    {
        std::lock_guard lock(t.script->m);
        EXPECT_EQ(t.script->keyframe_requests, 1);
        // 1 is raised to 500,000, 5,000,000 is in range and passes, and 1,000,000,000,000 is cut
        // to 500,000,000.
        EXPECT_EQ(t.script->bitrates, (std::vector<uint64_t>{500'000, 5'000'000, 500'000'000}));
    }

    // A new bitrate alone is applied in place; any other change re-opens the pipeline.
    kt_video::EncoderSettings settings;
    // The thread was started with default settings and display 3, so after the next line the
    // bitrate is the only difference.
    settings.display = 3;
    settings.bitrate = 7'000'000;
    (void)t.commands.send(Reconfigure{settings});
    ASSERT_TRUE(t.eventually([](Script& s) { return s.bitrates.size() == 4; }));
    // The bitrate keeps the value just applied, which leaves the frame rate as the change that
    // forces the re-open.
    settings.fps = 30;
    (void)t.commands.send(Reconfigure{settings});
    ASSERT_TRUE(t.eventually([](Script& s) { return s.opened.size() == 2; }));
    {
        std::lock_guard lock(t.script->m);
        EXPECT_EQ(t.script->bitrates.back(), 7'000'000u);
        EXPECT_EQ(t.script->opened.back().fps, 30u);
    }
    // This report has to be taken off the channel, or the next receive would return it in place of
    // the answer about the second tier.
    ASSERT_TRUE(t.feedback.recv_timeout(5s)); // opened again

    (void)t.commands.send(SetSecondTier{true, 2'000'000});
    auto refused = t.feedback.recv_timeout(5s);
    ASSERT_TRUE(refused);
    // The script leaves second_tier false, so the pipeline refuses to open the tier and the thread
    // reports that to the worker.
    EXPECT_TRUE(std::holds_alternative<encoder_feedback::SecondTierFailed>(*refused));
}

// The viewer of guest 1 in the thread's table.
Viewer first_viewer(Thread& t) {
    std::shared_lock lock(t.table->lock);
    // The copy shares its current_tier cell with the viewer in the table, so a load on it shows
    // the tier the encode thread set last.
    return t.table->viewers.at(1);
}

void want_tier(Thread& t, Tier tier) {
    // An exclusive lock, because the encode thread looks through the same table while it fans
    // pictures out.
    std::unique_lock lock(t.table->lock);
    t.table->viewers.at(1).desired_tier = tier;
}

TEST(EncodeThread, SecondTierViewersSwitchAtItsKeyframeAndLeaveWhenItCloses) {
    Thread t(false, [](Script& s) { s.second_tier = true; });
    ASSERT_TRUE(t.feedback.recv_timeout(5s));
    using namespace encoder_command;
    (void)t.commands.send(SetSecondTier{true, 3'000'000});
    ASSERT_TRUE(t.eventually([](Script& s) { return s.second_tier_open; }));
    want_tier(t, Tier::Second);
    // Until the tier's keyframe the guest keeps the main tier's pictures.
    {
        std::lock_guard lock(t.script->m);
        // Filled before the main steps, so each main picture finds its second-tier step waiting;
        // the two tiers then advance in pairs.
        t.script->second_steps = {Step::Delta, Step::Keyframe, Step::Delta};
    }
    t.script_steps({Step::Keyframe, Step::Delta, Step::Delta});
    ASSERT_TRUE(t.eventually([&](Script&) { return t.sink->count() == 4; }));
    const auto sent = t.sink->sent();
    std::vector<std::pair<uint32_t, bool>> frames;
    for (const auto& picture : sent) {
        const auto mux = kt_proto::read_display_mux(*picture.unit).mux;
        ASSERT_TRUE(mux);
        frames.emplace_back(mux->frame, mux->keyframe);
    }
    // Three pairs make six pictures, of which four arrive. Main 0 is sent but the second tier's
    // delta is held back; main 1 is sent and the second tier's keyframe makes the switch; main 2
    // is then withheld and the second tier's last delta is sent.
    EXPECT_EQ(frames, (std::vector<std::pair<uint32_t, bool>>{{0, true},
                                                              {1, false},
                                                              {kSecondTierFirstFrame + 1, true},
                                                              {kSecondTierFirstFrame + 2, false}}));
    EXPECT_EQ(first_viewer(t).current_tier->load(), static_cast<uint8_t>(Tier::Second));

    // Asked to close while the guest still decodes it: it has 2 s to move back, then the tier
    // closes anyway and the guest is put back on the main tier with a keyframe.
    int keyframes_before = 0;
    {
        std::lock_guard lock(t.script->m);
        // Taken as a baseline, so that only the keyframe caused by the close is counted at the
        // end.
        keyframes_before = t.script->keyframe_requests;
    }
    const Instant asked = Clock::now();
    (void)t.commands.send(SetSecondTier{false, 0});
    ASSERT_TRUE(t.eventually([](Script& s) { return s.second_closes == 1; }));
    // A lower bound, to show that the thread waited for the guest and did not close at once; 100
    // ms is allowed for timing.
    EXPECT_GE(Clock::now() - asked, kSecondTierCloseWait - 100ms);
    EXPECT_EQ(first_viewer(t).current_tier->load(), static_cast<uint8_t>(Tier::Main));
    std::lock_guard lock(t.script->m);
    EXPECT_EQ(t.script->keyframe_requests, keyframes_before + 1);
}

TEST(EncodeThread, AnUnusedSecondTierClosesAtOnceAndAFailedOneIsReported) {
    Thread t(false, [](Script& s) { s.second_tier = true; });
    ASSERT_TRUE(t.feedback.recv_timeout(5s));
    using namespace encoder_command;
    (void)t.commands.send(SetSecondTier{true, 3'000'000});
    (void)t.commands.send(SetSecondTier{false, 0});
    // No viewer ever wanted this tier, so there is nobody to wait for. The 1 s limit is shorter
    // than the 2 s close wait, so a close that waited would fail here.
    ASSERT_TRUE(t.eventually([](Script& s) { return s.second_closes == 1; }, 1s));

    (void)t.commands.send(SetSecondTier{true, 3'000'000});
    ASSERT_TRUE(t.eventually([](Script& s) { return s.second_tier_open; }));
    {
        std::lock_guard lock(t.script->m);
        t.script->second_steps = {Step::Fail};
    }
    // The second tier's turn comes with a main picture, so one is needed to reach the Fail step.
    t.script_steps({Step::Keyframe});
    auto failed = t.feedback.recv_timeout(5s);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(std::holds_alternative<encoder_feedback::SecondTierFailed>(*failed));
}

TEST(EncodeThread, ALossIsRepairedFromAHeldPictureOrByAKeyframe) {
    // Pictures 0..3: 0 is the keyframe, 3 is encoded after the invalidation.
    Thread t(false, [](Script& s) {
        // These are the pts of pictures 1 and 2. Picture 0, at 1000, is left out and so cannot be
        // repaired from.
        s.recoverable = {1001, 1002};
        s.recovery_points = {3, 5};
    });
    ASSERT_TRUE(t.feedback.recv_timeout(5s));
    t.script_steps({Step::Keyframe, Step::Delta, Step::Delta});
    ASSERT_TRUE(t.eventually([&](Script&) { return t.sink->count() == 3; }));
    using namespace encoder_command;
    // Two reports: the earlier frame is the one to repair.
    (void)t.commands.send(RecoverFromLoss{2, Tier::Main});
    (void)t.commands.send(RecoverFromLoss{1, Tier::Main});
    t.script_steps({Step::Delta});
    ASSERT_TRUE(t.eventually([&](Script&) { return t.sink->count() == 4; }));
    // The unit at index 3 is picture 3, marked by the encoder. It names frame 1, the earlier of
    // the two reported losses, whose reference 1001 is still held.
    EXPECT_EQ(kt_proto::read_recovery_point(*t.sink->sent()[3].unit), std::optional<uint32_t>(1));
    // Picture 0's reference is gone, and frame 99 was never sent: both cost a keyframe, and
    // no later picture claims to repair anything.
    (void)t.commands.send(RecoverFromLoss{0, Tier::Main});
    (void)t.commands.send(RecoverFromLoss{99, Tier::Main});
    t.script_steps({Step::Delta, Step::Delta});
    ASSERT_TRUE(t.eventually([&](Script&) { return t.sink->count() == 6; }));
    // Picture 5 is in recovery_points, so the encoder marks it, yet the unit carries no recovery
    // point because no repair is pending.
    EXPECT_FALSE(kt_proto::read_recovery_point(*t.sink->sent()[5].unit));
    std::lock_guard lock(t.script->m);
    EXPECT_EQ(t.script->keyframe_requests, 2);
}

TEST(EncodeThread, AnotherDisplaysOpenFailureEndsTheThread) {
    // The first argument marks the display as not selected. A single error is enough: there is no
    // second attempt that could open.
    Thread t(true, [](Script& s) { s.open_errors = {"no free session"}; });
    auto failed = t.feedback.recv_timeout(5s);
    ASSERT_TRUE(failed);
    const auto& report = std::get<encoder_feedback::EncoderFailed>(*failed);
    EXPECT_EQ(report.display, 3u);
    EXPECT_EQ(report.error, "no free session");
    EXPECT_TRUE(t.ends_within(1s));
}

// The host's own display keeps trying every second; each distinct failure is shown once.
TEST(EncodeThread, SelectedDisplayRetriesAndShowsEachErrorOnce) {
    Thread t(false, [](Script& s) { s.open_errors = {"busy", "busy", "lost"}; });
    // Three failures with a second between attempts take about 3 s before the fourth opens, hence
    // the longer limit. Failures are shown as notices and not sent as feedback, so the first
    // message is the successful open.
    ASSERT_TRUE(t.feedback.recv_timeout(6s));
    EXPECT_EQ(t.notices(),
              (std::vector<std::string>{"video encoder: busy", "video encoder: lost"}));
}

TEST(EncodeThread, EncodeErrorWaitsHalfASecondDisplayChangeReopensAtOnce) {
    Thread t;
    ASSERT_TRUE(t.feedback.recv_timeout(5s));
    t.script_steps({Step::DisplayChanged});
    // Each re-open is awaited before the next step is queued, so each interval measured below has
    // a single cause.
    ASSERT_TRUE(t.eventually([](Script& s) { return s.opened.size() == 2; }));
    t.script_steps({Step::Fail});
    ASSERT_TRUE(t.eventually([](Script& s) { return s.opened.size() == 3; }));
    std::lock_guard lock(t.script->m);
    // 400 ms lies below the half-second error wait, so a display change that went through that
    // wait would fail here.
    EXPECT_LT(t.script->opened_at[1] - t.script->opened_at[0], 400ms);
    EXPECT_GE(t.script->opened_at[2] - t.script->opened_at[1], 500ms);
    // Only the failed capture is shown to the host; the display change adds no notice.
    EXPECT_EQ(t.notices(), (std::vector<std::string>{"capture: device gone"}));
}

TEST(EncodeThread, StopDuringTheWaitAfterAnErrorEndsItQuickly) {
    Thread t;
    ASSERT_TRUE(t.feedback.recv_timeout(5s));
    t.script_steps({Step::Fail});
    // The notice shows that the error has been handled, so the stop arrives around the half-second
    // wait and not before the failure.
    ASSERT_TRUE(t.eventually([&](Script&) { return !t.notices().empty(); }));
    const auto stopped_at = Clock::now();
    t.stop->store(true);
    // One wait slice is 50 ms; the margin is for a loaded machine.
    EXPECT_TRUE(t.ends_within(250ms));
    EXPECT_LT(Clock::now() - stopped_at, 250ms);
    std::lock_guard lock(t.script->m);
    // The thread left during the wait without opening the pipeline again.
    EXPECT_EQ(t.script->opened.size(), 1u);
}

TEST(EncodeThread, StopCancelsAnOpenInProgress) {
    Thread t(false, [](Script& s) { s.block_open_until_cancelled = true; });
    // Gives the thread time to enter the open, which in this script returns only when its cancel
    // check says so.
    std::this_thread::sleep_for(20ms);
    t.stop->store(true);
    EXPECT_TRUE(t.ends_within(1s));
    // A cancelled open is not a failure: the worker gets neither an opened nor a failed report.
    EXPECT_FALSE(t.feedback.try_recv());
}

TEST(EncodeThread, WaitStepObeysTheWorker) {
    auto [tx, rx] = kt_core::Channel<EncoderCommand>::unbounded();
    std::atomic<bool> stop = false;
    kt_video::EncoderSettings settings;
    kt_video::EncoderSettings newer;
    newer.fps = 24;
    (void)tx.send(encoder_command::Reconfigure{newer});
    (void)tx.send(encoder_command::RequestKeyframe{});
    // True means the full 20 ms passed and the caller may try again. The new settings were copied
    // out on the way; the keyframe request is taken off the queue without ending the wait.
    EXPECT_TRUE(wait_step(stop, rx, 20ms, settings));
    EXPECT_EQ(settings.fps, 24u);
    (void)tx.send(encoder_command::Stop{});
    EXPECT_FALSE(wait_step(stop, rx, 10s, settings));
    // Drops the only sender, which closes the channel. A closed channel counts as a stop, so the
    // thread does not outlive its worker.
    tx.reset();
    const auto t0 = Clock::now();
    EXPECT_FALSE(wait_step(stop, rx, 10s, settings)) << "the worker is gone";
    // Far below the 10 s asked for, so the wait ended because of the closed channel and not by
    // running out.
    EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(CaptureReaper, GivesUpOnAHungThreadAfterOneAndAHalfSeconds) {
    // Shared: the thread outlives its reaper's wait.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto hung = *kt_core::spawn("hung", [release] {
        while (!*release) {
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto t0 = Clock::now();
    // Returns while the hung thread is still running, which is why that thread owns a share of the
    // flag and does not refer to this test's stack.
    reap_capture_thread_main(std::move(hung));
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, 1500ms);
    // The upper bound leaves a second for a loaded machine while still showing that the wait is
    // limited.
    EXPECT_LT(waited, 2500ms);
    *release = true;

    auto quick = *kt_core::spawn("quick", [] {});
    const auto t1 = Clock::now();
    reap_capture_thread_main(std::move(quick));
    // A thread that has ended is reaped right away; the one and a half seconds are a limit, not a
    // fixed delay.
    EXPECT_LT(Clock::now() - t1, 500ms);
}

} // namespace
} // namespace kt_session::host
