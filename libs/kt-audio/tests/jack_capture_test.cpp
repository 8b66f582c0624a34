// A DAW on JACK, captured without its plug-in: a client of the test plays a tone on its own
// output ports on a private jackd, and the capture records it as a client of that server.

#include "kt_audio/loopback.hpp"
#include "kt_test_support/jackd.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <numbers>
#include <thread>
#include <unistd.h>

namespace {

using namespace kt_audio;
using namespace std::chrono_literals;

constexpr double kDawToneHz = 1000;
constexpr float kLevel = 0.5f;

// The DAW: a JACK client of this process with a stereo output, playing a steady tone. Like a
// DAW it names its client after its program.
class ToneClient {
public:
    ToneClient() {
        jack_status_t status{};
        const std::string name =
            std::filesystem::read_symlink("/proc/self/exe").filename().string() + " DAW";
        client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
        if (client_ == nullptr) {
            return;
        }
        left_ = jack_port_register(client_, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        right_ = jack_port_register(client_, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        rate_ = jack_get_sample_rate(client_);
        jack_set_process_callback(client_, &ToneClient::on_process, this);
        active_ = left_ != nullptr && right_ != nullptr && jack_activate(client_) == 0;
    }
    ~ToneClient() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    ToneClient(const ToneClient&) = delete;
    ToneClient& operator=(const ToneClient&) = delete;
    bool active() const { return active_; }

private:
    static int on_process(jack_nframes_t frames, void* data) {
        auto* self = static_cast<ToneClient*>(data);
        auto* l = static_cast<float*>(jack_port_get_buffer(self->left_, frames));
        auto* r = static_cast<float*>(jack_port_get_buffer(self->right_, frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(self->position_++) / self->rate_;
            l[i] = r[i] =
                kLevel * static_cast<float>(std::sin(2 * std::numbers::pi * kDawToneHz * t));
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* left_ = nullptr;
    jack_port_t* right_ = nullptr;
    double rate_ = 48000;
    std::uint64_t position_ = 0;
    bool active_ = false;
};

TEST(JackCapture, RecordsTheDawsJackClient) {
    kt_test_support::JackdServer jack({.rate = 44100});
    KT_REQUIRE_JACKD(jack);
    // No sound server: the DAW plays on JACK only.
    setenv("PULSE_SERVER", "unix:/nonexistent/kt/native", 1);
    ToneClient daw;
    ASSERT_TRUE(daw.active());

    auto [wake_tx, wake_rx] = kt_core::Channel<Wake>::bounded(4);
    auto capture = system_loopback_platform()->start_process_loopback(
        static_cast<std::uint32_t>(getpid()), 48000, wake_tx);
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ((*capture)->rate(), 44100u); // the server's, not the one asked for
    std::vector<float> got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < 2u * 44100 && std::chrono::steady_clock::now() < deadline) {
        (void)wake_rx.recv_timeout(100ms);
        (*capture)->drain(got);
    }
    ASSERT_GE(got.size(), 2u * 44100) << "captured " << got.size() / 2 << " frames; jackd said:\n"
                                      << jack.log_tail();

    // The last half second: the tone's level on both sides and its pitch from rising zero
    // crossings.
    const std::size_t frames = 22050;
    const std::size_t first = got.size() / 2 - frames;
    double energy = 0;
    std::size_t rising = 0;
    for (std::size_t i = first; i < first + frames; ++i) {
        energy += got[2 * i] * got[2 * i];
        EXPECT_EQ(got[2 * i], got[2 * i + 1]) << "frame " << i;
        rising += i > first && got[2 * (i - 1)] < 0 && got[2 * i] >= 0 ? 1 : 0;
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_NEAR(std::sqrt(energy / frames), kLevel / std::numbers::sqrt2, 0.01);
    EXPECT_NEAR(static_cast<double>(rising), kDawToneHz / 2, 2.0);
    capture->reset();
}

// A process with no client on the server is not captured, and says why.
TEST(JackCapture, ADawWithoutAJackClientIsRefused) {
    kt_test_support::JackdServer jack;
    KT_REQUIRE_JACKD(jack);
    setenv("PULSE_SERVER", "unix:/nonexistent/kt/native", 1);
    auto [wake_tx, wake_rx] = kt_core::Channel<Wake>::bounded(4);
    auto capture = system_loopback_platform()->start_process_loopback(
        static_cast<std::uint32_t>(getpid()), 48000, wake_tx);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().rfind("process loopback unavailable: ", 0), 0u) << capture.error();
}

} // namespace
