// The preview on a real sound server: a private PulseAudio daemon with a null sink, whose
// monitor parec records while the player plays a file.

#include "fixtures.hpp"
#include "kt_samples/preview.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <kt_test_support/pulse.hpp>
#include <numbers>
#include <thread>

namespace kt_samples {
namespace {

using namespace std::chrono_literals;

std::vector<float> read_floats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

TEST(PreviewOnPulse, TheRecordedSinkPlaysTheFile) {
    kt_test_support::PulseServer pulse;
    if (!pulse.running()) {
        GTEST_SKIP() << "no PulseAudio daemon: " << pulse.error();
    }
    pulse.use_in_this_process();
    test::TempDir dir;
    // One second of 1 kHz at half scale, left and right in opposite phase.
    constexpr double kHz = 1000;
    std::vector<float> tone;
    for (int i = 0; i < 48000; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kHz * i / 48000));
        tone.insert(tone.end(), {v, -v});
    }
    test::write_float_wav(dir / "tone.wav", 48000, 2, tone);

    const std::string recording = dir / "rec.raw";
    auto parec = pulse.record_monitor(recording, 48000, 10);
    ASSERT_TRUE(parec) << parec.error();

    auto player = PreviewPlayer::start(1.0F);
    const auto before = std::filesystem::file_size(recording) / 8;
    const auto asked = std::chrono::steady_clock::now();
    const auto played = player->play(dir / "tone.wav", 0.0, false, "Kestrune-Null");
    ASSERT_TRUE(played.has_value()) << played.error();
    // Time to first sound: until the monitor carries a sample of the tone.
    std::optional<double> first_ms;
    while (std::chrono::steady_clock::now() - asked < 30s && !first_ms) {
        const auto got = read_floats(recording);
        for (std::size_t f = before; f < got.size() / 2; ++f) {
            if (std::fabs(got[2 * f]) > 0.01F) {
                first_ms = std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - asked)
                               .count();
                break;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(first_ms.has_value()) << "no sound reached the sink";
    // The one-second file ends on its own; a loaded machine may take longer to play it out.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (player->state().playing && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    // What the server still holds reaches the monitor after the voice has ended: wait for a
    // tenth of a second more of the sink's own clock in the recording.
    const auto recorded = [&] { return std::filesystem::file_size(recording) / 8; };
    const auto ended_at = recorded();
    while (recorded() < ended_at + 4800 && std::chrono::steady_clock::now() < until + 30s) {
        std::this_thread::sleep_for(10ms);
    }
    parec = std::unexpected(std::string());
    const auto state = player->state();
    EXPECT_FALSE(state.playing) << "the one-second file has ended";
    EXPECT_DOUBLE_EQ(state.durationS, 1.0);

    // On a loaded machine the server may play silence where a period came late; those gaps
    // (runs of zero frames: the tone's own zeros stand alone) are taken out before comparing.
    const std::vector<float> raw = read_floats(recording);
    std::vector<float> got;
    for (std::size_t f = before; f < raw.size() / 2;) {
        std::size_t run = 0;
        while (f + run < raw.size() / 2 && raw[2 * (f + run)] == 0.0F &&
               raw[2 * (f + run) + 1] == 0.0F) {
            ++run;
        }
        if (run >= 4) {
            f += run;
            continue;
        }
        const std::size_t keep = std::max<std::size_t>(run, 1);
        got.insert(got.end(), raw.begin() + static_cast<std::ptrdiff_t>(2 * f),
                   raw.begin() + static_cast<std::ptrdiff_t>(2 * (f + keep)));
        f += keep;
    }
    ASSERT_GE(got.size() / 2, 48000u - 480u) << "the file's frames did not all reach the sink";
    // The file's first frames fade in from 0: the tone starts within a frame or two of the first
    // kept one, whichever lines up best.
    const auto matching_at = [&](std::size_t start, double& worst) {
        std::size_t matching = 0;
        worst = 0;
        for (std::size_t f = 480; f < 48000 - 480; ++f) {
            const std::size_t at = f - start;
            if (at >= got.size() / 2) {
                break;
            }
            const double err = std::max(std::fabs(got[2 * at] - tone[2 * f]),
                                        std::fabs(got[2 * at + 1] - tone[2 * f + 1]));
            worst = std::max(worst, err);
            matching += err < 1e-3 ? 1 : 0;
        }
        return matching;
    };
    std::size_t matching = 0;
    double worst = 1;
    for (std::size_t start = 0; start <= 4; ++start) {
        double w = 0;
        const std::size_t m = matching_at(start, w);
        if (m > matching) {
            matching = m;
            worst = w;
        }
    }
    // Past the 5 ms fade-in and before the fade-out, every frame is the file's, sample for
    // sample.
    EXPECT_GT(matching, (48000u - 960u) * 99 / 100) << "worst difference " << worst;
    std::printf("[ figures ] preview: %.1f ms from play to the first sample at the sink\n",
                *first_ms);
}

// The preview's callback fills short device buffers; without the request the server asks for
// far more at a time (its default queues about two seconds), and a chosen file, a seek or a
// stop would be heard that much later.
TEST(PreviewOnPulse, TheOutputOpensWithItsShortBuffer) {
    kt_test_support::PulseServer pulse;
    if (!pulse.running()) {
        GTEST_SKIP() << "no PulseAudio daemon: " << pulse.error();
    }
    pulse.use_in_this_process();
    auto output = open_preview_output(std::nullopt, std::make_shared<PreviewShared>());
    ASSERT_TRUE(output.has_value()) << output.error();
    ASSERT_NE(output->stream, nullptr);
    EXPECT_EQ(output->stream->buffer_frames(), kPreviewBufferFrames);

    const auto silent = [](const kt_audio::CallbackOutputFormat&) -> kt_audio::OutputFill {
        return [](std::span<std::byte> out) { std::fill(out.begin(), out.end(), std::byte{0}); };
    };
    auto plain = kt_audio::open_callback_output(std::nullopt, silent, {});
    ASSERT_TRUE(plain.has_value()) << plain.error().text;
    EXPECT_GT((*plain)->buffer_frames(), kPreviewBufferFrames) << "the server's own default";
}

} // namespace
} // namespace kt_samples
