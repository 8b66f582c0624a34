// The DAW's sound captured from the sound server while no plug-in writes: paplay stands in for
// the DAW, playing a known signal into a private daemon's null sink.

#include "kt_audio/loopback.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <kt_test_support/child.hpp>
#include <kt_test_support/pulse.hpp>
#include <random>
#include <thread>

namespace {

using namespace kt_audio;
using namespace std::chrono_literals;

// Three seconds of seeded noise, left and right alike, as paplay's raw input.
std::vector<float> write_noise(const std::string& path) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.4f, 0.4f);
    std::vector<float> left(3 * 48000);
    std::ofstream out(path, std::ios::binary);
    for (float& x : left) {
        x = dist(rng);
        const float frame[2] = {x, x};
        out.write(reinterpret_cast<const char*>(frame), sizeof(frame));
    }
    return left;
}

// The best normalised correlation of a piece of the capture with the played signal, over every
// lag.
double best_correlation(const std::vector<float>& played, const std::vector<float>& piece) {
    double piece_energy = 0;
    for (float x : piece) {
        piece_energy += double(x) * x;
    }
    double best = 0;
    for (std::size_t lag = 0; lag + piece.size() <= played.size(); ++lag) {
        double dot = 0, energy = 0;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            dot += double(played[lag + i]) * piece[i];
            energy += double(played[lag + i]) * played[lag + i];
        }
        best = std::max(best, dot / std::sqrt(energy * piece_energy + 1e-30));
    }
    return best;
}

TEST(PulseLoopback, CapturesTheProcessItIsGiven) {
    kt_test_support::PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.error();
    pulse.use_in_this_process();
    const std::string file = "/tmp/kt-loopback-" + std::to_string(getpid()) + ".raw";
    const std::vector<float> played = write_noise(file);

    kt_test_support::ChildOptions options;
    options.argv = {"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2", file};
    options.env = pulse.child_env();
    options.pipe_stdin = false;
    options.pipe_stdout = false;
    options.discard_output = true;
    auto paplay = kt_test_support::ChildProcess::spawn(options);
    ASSERT_TRUE(paplay) << paplay.error();
    const auto pid = static_cast<std::uint32_t>(paplay->pid());

    auto platform = system_loopback_platform();
    const std::uint32_t family[] = {1, pid};
    SessionMeterReading reading;
    for (int i = 0; i < 300 && !reading.session_found; ++i) {
        std::this_thread::sleep_for(10ms);
        reading = platform->read_daw_session_meter(family);
    }
    ASSERT_TRUE(reading.session_found);
    EXPECT_EQ(reading.sessions, (std::vector<SessionEntry>{{pid, true}}));
    EXPECT_EQ(reading.rate, std::optional<std::uint32_t>(48000));

    // A process without a stream of its own cannot be captured: the fallback moves on.
    auto none = platform->start_process_loopback(1, 48000, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "process loopback: no audio stream of pid 1");

    auto [wake_tx, wake_rx] = kt_core::Channel<Wake>::bounded(4);
    auto capture = platform->start_process_loopback(pid, 48000, wake_tx);
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_TRUE(wake_rx.recv_timeout(2s)); // nudged after each packet
    std::vector<float> got;
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        (*capture)->drain(got);
        std::this_thread::sleep_for(10ms);
    }
    (*capture)->drain(got);
    ASSERT_GE(got.size(), 2u * 24000) << "captured " << got.size() / 2 << " frames";
    EXPECT_EQ(got.size() % 2, 0u);
    std::vector<float> piece;
    for (std::size_t i = got.size() / 2 - 2048; i < got.size() / 2 - 2048 + 2 * 1024; i += 2) {
        piece.push_back(got[i]);
    }
    EXPECT_GT(best_correlation(played, piece), 0.99);

    // Stopping joins the capture's thread, which marks its end.
    capture->reset();
    paplay = std::unexpected(std::string());
    std::remove(file.c_str());
}

// The DAW's process ended under the capture: the capture ends by itself and says so.
TEST(PulseLoopback, EndsWhenTheStreamGoes) {
    kt_test_support::PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.error();
    pulse.use_in_this_process();
    const std::string file = "/tmp/kt-loopback-end-" + std::to_string(getpid()) + ".raw";
    write_noise(file);
    kt_test_support::ChildOptions options;
    options.argv = {"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2", file};
    options.env = pulse.child_env();
    options.pipe_stdin = false;
    options.pipe_stdout = false;
    options.discard_output = true;
    auto paplay = kt_test_support::ChildProcess::spawn(options);
    ASSERT_TRUE(paplay);
    const auto pid = static_cast<std::uint32_t>(paplay->pid());
    auto platform = system_loopback_platform();
    const std::uint32_t family[] = {pid};
    for (int i = 0; i < 300 && !platform->read_daw_session_meter(family).session_found; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    auto capture = platform->start_process_loopback(pid, 44100, {});
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ((*capture)->rate(), 44100u);
    paplay = std::unexpected(std::string()); // the stream goes with its process
    for (int i = 0; i < 300 && !(*capture)->ended(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE((*capture)->ended());
    std::remove(file.c_str());
}

} // namespace
