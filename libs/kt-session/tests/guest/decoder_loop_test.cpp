// The decode thread's steps, driven without its thread, on a real H.264 stream made by ffmpeg
// (one keyframe, then predicted pictures); the window is a fake that records what it was given.

#include "fakes.hpp"
#include "guest/decoder.hpp"
#include "lines.hpp"
#include "stream_files.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace kt_session::guest::testing {
namespace {

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Loop {
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    kt_core::Channel<KeyframeReport>::Pair reports = kt_core::Channel<KeyframeReport>::unbounded();
    Instant now = kt_core::Clock::now();
    std::optional<DecoderLoop> loop;
    std::vector<std::vector<uint8_t>> units;

    // Empty when the stream could be made; the reason otherwise.
    std::string start(bool format_first = true) {
        StreamFiles files;
        if (!files.make("s.h264", "320x240", false)) {
            return "ffmpeg could not make the test stream";
        }
        units = split_access_units(read_bytes(files.dir / "s.h264"), false);
        if (units.size() < 12) {
            return "the test stream is short";
        }
        auto slot = std::make_shared<WindowSlot>();
        slot->set(window);
        loop.emplace(std::nullopt, reports.first, std::make_shared<DecodeCounters>(), slot, now);
        if (format_first) {
            loop->enqueue(decoder_message::SetFormat{StreamFormat{}});
        }
        return {};
    }
    void queue_units(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            loop->enqueue(decoder_message::AccessUnit{
                i, std::make_shared<const std::vector<uint8_t>>(units[i])});
        }
    }
    void run_until_idle() {
        while (!loop->idle()) {
            loop->step(now);
        }
    }
    std::size_t reports_sent() {
        std::size_t n = 0;
        while (reports.second.try_recv()) {
            ++n;
        }
        return n;
    }
};

// The first keyframe a guest receives usually arrives with the pictures that followed it while
// its decoder opened: it is shown at once, not decoded and discarded in favour of the next one.
TEST(GuestDecoderLoop, TheKeyframeThatEndsTheWaitIsShownWithUnitsBehindIt) {
    Loop t;
    if (const auto why = t.start(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    t.queue_units(0, 3);
    t.loop->step(t.now); // the format
    t.loop->step(t.now); // the keyframe, two units behind it
    EXPECT_EQ(t.window->frames_seen(), std::vector<std::uint64_t>{0});
    // Then the newest of what is queued: unit 1 is decoded without being shown.
    t.run_until_idle();
    EXPECT_EQ(t.window->frames_seen(), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(t.reports_sent(), 0U);
}

// A decoder that fell a few pictures behind its stream (a slow presentation, a busy machine)
// decodes its way back; dropping the backlog would leave the window frozen until a keyframe the
// host may send only after a round trip and its own back-off.
TEST(GuestDecoderLoop, ADecoderInStepCatchesUpOnABacklogWithoutKeyframe) {
    Loop t;
    if (const auto why = t.start(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    t.queue_units(0, 1);
    t.run_until_idle();
    ASSERT_EQ(t.window->frames_seen(), std::vector<std::uint64_t>{0});
    t.queue_units(1, 11); // ten predicted pictures at once: twice the backlog threshold
    t.run_until_idle();
    EXPECT_EQ(t.window->frames_seen(), (std::vector<std::uint64_t>{0, 10}));
    EXPECT_EQ(t.reports_sent(), 0U);
}

// Before its first keyframe a decoder has nothing to predict from: a backlog of predicted
// pictures is dropped and the host asked for a keyframe, as before.
TEST(GuestDecoderLoop, AWaitingDecoderDropsABacklogWithoutKeyframeAndAsksForOne) {
    Loop t;
    if (const auto why = t.start(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    t.queue_units(1, 7);
    t.run_until_idle();
    EXPECT_TRUE(t.window->frames_seen().empty());
    EXPECT_EQ(t.reports_sent(), 1U);
    t.queue_units(0, 1); // the keyframe, as the host answers
    t.run_until_idle();
    EXPECT_EQ(t.window->frames_seen(), std::vector<std::uint64_t>{0});
}

// The format comes on the control lane, the first keyframe on the media line: when the keyframe
// wins the race it is decoded once the format arrives, not dropped to wait for another.
TEST(GuestDecoderLoop, AKeyframeAheadOfTheFormatIsShownWhenTheFormatComes) {
    Loop t;
    if (const auto why = t.start(false); !why.empty()) {
        GTEST_SKIP() << why;
    }
    t.queue_units(0, 1);
    t.run_until_idle();
    t.queue_units(1, 2);
    t.run_until_idle();
    EXPECT_TRUE(t.window->frames_seen().empty());
    t.loop->enqueue(decoder_message::SetFormat{StreamFormat{}});
    t.queue_units(2, 3);
    t.run_until_idle();
    EXPECT_EQ(t.window->frames_seen(), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(t.reports_sent(), 0U);
}

} // namespace
} // namespace kt_session::guest::testing
