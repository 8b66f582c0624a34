/*
 * Runs PreviewPlayer against a fake sound output, so that its whole path from play to rendered
 * samples is tested without a sound server. The player calls the opener, which builds a voice and
 * hands the player its command and return ends; the fake device's thread renders that voice until
 * the output is released. Both sides share one mutex-guarded state, where the tests read how often
 * an output was opened or closed and whether sound came out. Much of the player's work lands on
 * other threads, so the tests poll for those results and check directly only what must hold as
 * soon as a call returns.
 */
#include "fixtures.hpp"
#include "kt_samples/preview.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace kt_samples {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A device in the test: a thread that renders the current voice in 10 ms periods, as a sound
// server's callback would, for as long as the player keeps its output open. The preview thread
// outlives the player's handle and closes its output on its own after a test, so what the
// output touches is shared with it rather than owned by the fixture.
class FakeDevice {
public:
    // The thread holds its own reference to the state and never touches this object. The rate is
    // set before the thread starts, which is why it can be read without the lock.
    explicit FakeDevice(std::uint32_t rate = 48000) : state_(std::make_shared<State>()) {
        state_->rate = rate;
        thread_ = std::jthread([state = state_](std::stop_token stop) {
            // Interleaved stereo: at 48000 Hz this is 960 floats, or 480 frames. A period is
            // rendered about every 2 ms, so playback runs up to five times faster than real time
            // and a one-second file can end after roughly 200 ms.
            std::vector<float> buffer(2 * state->rate / 100);
            while (!stop.stop_requested()) {
                {
                    // Held through render, so that the opener or a closing output cannot replace
                    // or destroy the voice while it is in use.
                    std::lock_guard lock(state->mutex);
                    if (state->voice) {
                        state->voice->render(buffer);
                        for (std::size_t i = 0; i < buffer.size(); i += 2) {
                            // Stays true once set. Looking at the left sample alone is enough, as
                            // the test files carry the same value in both channels.
                            state->heard = state->heard || buffer[i] != 0.0F;
                        }
                    }
                }
                // Sleeps outside the lock, which leaves the opener, the closing output and the
                // counters time to take it.
                std::this_thread::sleep_for(2ms);
            }
        });
    }

    PreviewOutputOpener opener() {
        // Captures the state by value, so the opener stays usable wherever the player keeps it,
        // even after this object is gone.
        return [state = state_](const std::optional<std::string>& device,
                                std::shared_ptr<PreviewShared> shared)
                   -> std::expected<PreviewOutput, std::string> {
            if (device == "broken") {
                return std::unexpected("aucune sortie audio");
            }
            // Must come before the next line, which moves shared away.
            shared->output_failed = false;
            VoiceParts parts = make_voice(state->rate, std::move(shared));
            std::lock_guard lock(state->mutex);
            state->voice = std::move(parts.voice);
            ++state->opened;
            PreviewOutput out;
            out.device = device;
            out.commands = std::move(parts.commands);
            out.returns = std::move(parts.returns);
            out.rate = state->rate;
            // A shared_ptr with a deleter runs it when the last copy goes, even for a null
            // pointer, so releasing the output is what closes it. There is one voice slot for all
            // outputs: an old output has to be released before the next one opens, or this would
            // drop the new voice.
            out.keep = std::shared_ptr<void>(nullptr, [state](void*) {
                std::lock_guard closing(state->mutex);
                state->voice.reset();
                ++state->closed;
            });
            return out;
        };
    }

    // The counters are written under the mutex from other threads, so the three readers lock it
    // too.
    int opened() {
        std::lock_guard lock(state_->mutex);
        return state_->opened;
    }
    int closed() {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    bool heard() {
        std::lock_guard lock(state_->mutex);
        return state_->heard;
    }

private:
    struct State {
        std::uint32_t rate = 48000;
        std::mutex mutex;
        std::unique_ptr<PreviewVoice> voice;
        int opened = 0;
        int closed = 0;
        bool heard = false;
    };
    std::shared_ptr<State> state_;
    // Destruction requests a stop and joins, so it waits for the period in progress at most.
    std::jthread thread_;
};

// Polls every 5 ms on the calling thread. The condition runs many times, so it should only read.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One second of mono, and below half a second of stereo at 24 kHz: 12000 / 24000 = 0.5.
        test::write_float_wav(dir_ / "one.wav", 48000, 1, std::vector<float>(48000, 0.5F));
        test::write_float_wav(dir_ / "two.wav", 24000, 2, std::vector<float>(2 * 12000, 0.25F));
        // The temporary stream is destroyed at the end of the statement, so the text is on disk
        // before a test opens it.
        std::ofstream(dir_ / "text.wav") << "not audio";
    }
    TempDir dir_;
    FakeDevice device_;
};

TEST_F(PlayerTest, StateBeforeAnyPlay) {
    auto player = PreviewPlayer::start(0.7F, device_.opener(), 60s);
    const PreviewState s = player->state();
    EXPECT_FALSE(s.path.has_value());
    EXPECT_FALSE(s.error.has_value());
    EXPECT_EQ(s.positionS, 0.0);
    EXPECT_EQ(s.durationS, 0.0);
    EXPECT_FALSE(s.playing || s.looping || s.loading);
    EXPECT_FLOAT_EQ(s.volume, 0.7F);
    // The volume is written as the shortest text of the float, 0.7, not as its widened value
    // 0.69999998...
    EXPECT_EQ(preview_state_json(s), R"({"path":null,"positionS":0.0,"durationS":0.0,)"
                                     R"("playing":false,"looping":false,"volume":0.7,)"
                                     R"("loading":false,"error":null})");
    EXPECT_EQ(device_.opened(), 0) << "no output before the first Play";
}

TEST_F(PlayerTest, PlaysStopsSeeksAndReportsItsState) {
    auto player = PreviewPlayer::start(1.0F, device_.opener(), 60s);
    ASSERT_TRUE(player->play(dir_ / "one.wav", 0.0, false, std::nullopt).has_value());
    EXPECT_TRUE(eventually([&] { return device_.heard(); }));
    auto s = player->state();
    EXPECT_EQ(s.path, dir_ / "one.wav");
    EXPECT_TRUE(s.playing);
    // Loading may still be true while sound is already heard, so the final length is read only
    // after it clears.
    EXPECT_TRUE(eventually([&] { return !player->state().loading; }));
    EXPECT_DOUBLE_EQ(player->state().durationS, 1.0);

    player->stop();
    EXPECT_TRUE(eventually([&] { return !player->state().playing; }, 1000ms));
    s = player->state();
    EXPECT_EQ(s.positionS, 0.0);
    EXPECT_DOUBLE_EQ(s.durationS, 1.0) << "the file stays current after Stop";

    // A seek while stopped starts playback there.
    player->seek(0.5);
    EXPECT_TRUE(eventually([&] { return player->state().positionS >= 0.5; }));
    player->seek(1.5); // past the end: the end, and a non-looping sound stops
    EXPECT_TRUE(eventually([&] { return !player->state().playing; }, 2000ms));
    player->set_loop(true);
    EXPECT_TRUE(eventually([&] { return player->state().looping; }));
    // Stop, both seeks and the end of the sound all kept the first output.
    EXPECT_EQ(device_.opened(), 1);
}

TEST_F(PlayerTest, StartsFromAFractionAndKeepsTheDecodedSound) {
    auto player = PreviewPlayer::start(1.0F, device_.opener(), 60s);
    // 24 kHz played at 48 kHz: the declared 12,000 frames are 24,000 at the output rate.
    ASSERT_TRUE(player->play(dir_ / "two.wav", 0.0, true, std::nullopt).has_value());
    EXPECT_TRUE(player->state().looping);
    EXPECT_TRUE(eventually([&] { return !player->state().loading; }));
    EXPECT_DOUBLE_EQ(player->state().durationS, 0.5);
    // The same file again (another spelling) reuses the decoded sound, whose length is known at
    // once: playback starts at half of it.
    player->stop();
    EXPECT_TRUE(eventually([&] { return !player->state().playing; }));
    ASSERT_TRUE(
        player->play(dir_.path().string() + "//./two.wav", 0.5, false, std::nullopt).has_value());
    const auto s = player->state();
    EXPECT_FALSE(s.loading);
    // Half of the 0.5 s sound is 0.25 s; the position may already have moved on, hence the lower
    // bound.
    EXPECT_GE(s.positionS, 0.25);
    EXPECT_FALSE(s.looping);
}

TEST_F(PlayerTest, AFailedPlayKeepsThePreviousFilePlaying) {
    auto player = PreviewPlayer::start(1.0F, device_.opener(), 60s);
    // Looping matters here: a single pass could end before the checks below and make playing false
    // for the wrong reason.
    ASSERT_TRUE(player->play(dir_ / "one.wav", 0.0, true, std::nullopt).has_value());
    const auto refused = player->play(dir_ / "text.wav", 0.0, false, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("format non reconnu ("));
    auto s = player->state();
    EXPECT_EQ(s.error, refused.error());
    EXPECT_EQ(s.path, dir_ / "one.wav");
    EXPECT_TRUE(s.playing);
    const auto missing = player->play(dir_ / "none.wav", 0.0, false, std::nullopt);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // An output that cannot open: the device's text.
    EXPECT_EQ(player->play(dir_ / "one.wav", 0.0, false, "broken").error(), "aucune sortie audio");
    ASSERT_TRUE(player->play(dir_ / "one.wav", 0.0, false, std::nullopt).has_value());
    EXPECT_FALSE(player->state().error.has_value()) << "cleared by the next success";
}

TEST_F(PlayerTest, TheOutputFollowsTheDeviceAndClosesWhenIdle) {
    auto player = PreviewPlayer::start(1.0F, device_.opener(), 400ms);
    ASSERT_TRUE(player->play(dir_ / "one.wav", 0.0, false, "A").has_value());
    ASSERT_TRUE(player->play(dir_ / "one.wav", 0.0, false, "A").has_value());
    EXPECT_EQ(device_.opened(), 1) << "same device name: same output";
    ASSERT_TRUE(player->play(dir_ / "one.wav", 0.0, false, "B").has_value());
    EXPECT_EQ(device_.opened(), 2);
    // Checked without polling: the old output must be gone by the time play returns.
    EXPECT_EQ(device_.closed(), 1);
    player->stop();
    EXPECT_TRUE(eventually([&] { return device_.closed() == 2; }, 3000ms)) << "idle close";
    ASSERT_TRUE(player->play(dir_ / "one.wav", 0.0, false, "B").has_value());
    // The name is still B, but the idle close released that output, so a new one is needed.
    EXPECT_EQ(device_.opened(), 3);
}

TEST_F(PlayerTest, VolumeIsClampedAndNaNIsFull) {
    auto player = PreviewPlayer::start(2.0F, device_.opener(), 60s);
    EXPECT_EQ(player->state().volume, 1.0F);
    player->set_volume(-1.0F);
    EXPECT_EQ(player->state().volume, 0.0F);
    // NaN fails every comparison, so a plain clamp would let it through; it has to be caught
    // separately.
    player->set_volume(std::nanf(""));
    EXPECT_EQ(player->state().volume, 1.0F);
}

} // namespace
} // namespace kt_samples
