// The DAW's sound captured from the sound server while no plug-in writes: paplay stands in for
// the DAW, playing a known signal into a private daemon's null sink.

#include "capture/loopback_fallback.hpp"
#include "kt_audio/loopback.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <kt_test_support/child.hpp>
#include <kt_test_support/pulse.hpp>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace {

using namespace kt_audio;
using namespace std::chrono_literals;

// A child of the test's daemon whose output nobody reads.
kt_test_support::ChildOptions quiet_child(const kt_test_support::PulseServer& pulse) {
    kt_test_support::ChildOptions options;
    options.env = pulse.child_env();
    options.pipe_stdin = false;
    options.pipe_stdout = false;
    options.discard_output = true;
    return options;
}

// Seeded noise, left and right alike, as paplay's raw input: a three-second block, repeated
// to fill `seconds`. Returns the block followed by its own start, so that a piece of a capture
// taken anywhere lies whole within it.
std::vector<float> write_noise(const std::string& path, int seconds = 3) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.4f, 0.4f);
    std::vector<float> left(3 * 48000);
    for (float& x : left) {
        x = dist(rng);
    }
    std::ofstream out(path, std::ios::binary);
    for (int block = 0; block < std::max(seconds / 3, 1); ++block) {
        for (float x : left) {
            const float frame[2] = {x, x};
            out.write(reinterpret_cast<const char*>(frame), sizeof(frame));
        }
    }
    left.insert(left.end(), left.begin(), left.begin() + 4096);
    return left;
}

double correlation(const float* played, const std::vector<float>& piece, std::size_t n) {
    double dot = 0, energy = 0, piece_energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += double(played[i]) * piece[i];
        energy += double(played[i]) * played[i];
        piece_energy += double(piece[i]) * piece[i];
    }
    return dot / std::sqrt(energy * piece_energy + 1e-30);
}

// The best normalised correlation of a piece of the capture with the played signal, over every
// lag where the piece's start already matches (a lag where the whole piece matches closely
// matches at its start too; the noise matches nowhere else, and the search stays quick).
double best_correlation(const std::vector<float>& played, const std::vector<float>& piece) {
    const std::size_t head = std::min<std::size_t>(piece.size(), 64);
    double best = 0;
    for (std::size_t lag = 0; lag + piece.size() <= played.size(); ++lag) {
        if (correlation(&played[lag], piece, head) > 0.8) {
            best = std::max(best, correlation(&played[lag], piece, piece.size()));
        }
    }
    return best;
}

TEST(PulseLoopback, CapturesTheProcessItIsGiven) {
    kt_test_support::PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.error();
    pulse.use_in_this_process();
    const std::string file = "/tmp/kt-loopback-" + std::to_string(getpid()) + ".raw";
    // A process without a stream of its own or of a child, to be passed over below.
    kt_test_support::ChildOptions options = quiet_child(pulse);
    options.argv = {"sleep", "60"};
    auto quiet = kt_test_support::ChildProcess::spawn(options);
    ASSERT_TRUE(quiet) << quiet.error();
    const auto quiet_pid = static_cast<std::uint32_t>(quiet->pid());

    // Nine seconds, so that the second the test listens lies within the sound on a slow
    // machine too.
    const std::vector<float> played = write_noise(file, 9);

    options.argv = {"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2", file};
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

    // A process without a stream of its own or of a child cannot be captured: the fallback
    // moves on.
    auto none = platform->start_process_loopback(quiet_pid, 48000, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "process loopback: no audio stream of pid " + std::to_string(quiet_pid));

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
    kt_test_support::ChildOptions options = quiet_child(pulse);
    options.argv = {"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2", file};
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

// Seconds of a 1 kHz tone at the given amplitude (0: digital silence), stereo float, as
// paplay's raw input.
void write_tone(const std::string& path, float amplitude, int seconds) {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < seconds * 48000; ++i) {
        const auto x = static_cast<float>(amplitude * std::sin(2 * M_PI * 1000.0 * i / 48000));
        const float frame[2] = {x, x};
        out.write(reinterpret_cast<const char*>(frame), sizeof(frame));
    }
}

// A paplay of a raw file of its own on the test's daemon; the file goes with it.
struct Paplay {
    Paplay(const kt_test_support::PulseServer& pulse, const std::string& name, float amplitude,
           std::vector<std::string> extra = {})
        : file("/tmp/kt-loopback-" + name + "-" + std::to_string(getpid()) + ".raw") {
        write_tone(file, amplitude, 20);
        kt_test_support::ChildOptions options = quiet_child(pulse);
        options.argv = {"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2"};
        options.argv.insert(options.argv.end(), extra.begin(), extra.end());
        options.argv.push_back(file);
        child = kt_test_support::ChildProcess::spawn(options);
    }
    ~Paplay() {
        child = std::unexpected(std::string());
        std::remove(file.c_str());
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(child->pid()); }

    std::string file;
    std::expected<kt_test_support::ChildProcess, std::string> child =
        std::unexpected(std::string());
};

SessionMeterReading wait_for_sessions(LoopbackPlatform& platform,
                                      std::span<const std::uint32_t> pids, std::size_t count) {
    SessionMeterReading reading;
    for (int i = 0; i < 300 && reading.sessions.size() < count; ++i) {
        std::this_thread::sleep_for(10ms);
        reading = platform.read_daw_session_meter(pids);
    }
    return reading;
}

// The meter tells a process that plays silence from one that plays sound: the fallback's only
// way to know that the DAW plays while the process it captures does not.
TEST(PulseLoopback, MeterPeakFollowsTheStreamsSound) {
    struct Case {
        const char* name;
        float amplitude;
        float min_peak;
        float max_peak;
    };
    const Case cases[] = {
        {"silence", 0.0f, 0.0f, 0.0001f},
        {"tone", 0.5f, 0.4f, 0.6f},
    };
    kt_test_support::PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.error();
    pulse.use_in_this_process();
    auto platform = system_loopback_platform();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Paplay player(pulse, c.name, c.amplitude);
        ASSERT_TRUE(player.child) << player.child.error();
        const std::uint32_t family[] = {player.pid()};
        ASSERT_TRUE(wait_for_sessions(*platform, family, 1).session_found);
        // Each reading gives the peak since the previous one; the first opens the detector. A
        // null sink with a slow client renders blocks of up to 2 s, so the look is longer.
        float peak = 0;
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(100ms);
            peak = std::max(peak, platform->read_daw_session_meter(family).peak);
        }
        EXPECT_GE(peak, c.min_peak);
        EXPECT_LE(peak, c.max_peak);
    }
}

// Two real processes of one DAW, both with running streams: the first plays silence, the second
// a tone. The capture starts on the first, hears nothing while the meter says the DAW plays,
// and after three such checks moves on to the second, which it hears.
TEST(PulseLoopback, FallbackPassesOverASilentProcess) {
    kt_test_support::PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.error();
    pulse.use_in_this_process();
    Paplay silent(pulse, "silent", 0.0f);
    Paplay tone(pulse, "tone", 0.5f);
    ASSERT_TRUE(silent.child) << silent.child.error();
    ASSERT_TRUE(tone.child) << tone.child.error();
    auto platform = system_loopback_platform();
    const std::uint32_t family[] = {silent.pid(), tone.pid()};
    ASSERT_EQ(wait_for_sessions(*platform, family, 2).sessions.size(), 2u);

    const DawLocator locator = [&] {
        return std::optional(DawTarget{{silent.pid(), tone.pid()}, silent.pid()});
    };
    auto [wake_tx, wake_rx] = kt_core::Channel<Wake>::bounded(64);
    const FallbackServices services{*platform, locator, wake_tx};
    // A clock of the test's own, a little over a check interval per cycle so that every cycle
    // checks, and about as much real time for the sink's blocks to arrive.
    const Instant start = kt_core::Clock::now();
    Instant now = start;
    LoopbackFallback fallback(start);
    std::optional<Instant> silence_since;
    std::vector<std::uint32_t> captured;
    float tone_heard = 0;
    for (int cycle = 0; cycle < 16 && tone_heard < 0.4f; ++cycle) {
        fallback.step(now, services, silence_since);
        ASSERT_NE(fallback.capture(), nullptr) << "cycle " << cycle;
        if (captured.empty() || captured.back() != fallback.capture()->pid()) {
            captured.push_back(fallback.capture()->pid());
        }
        std::this_thread::sleep_for(1s);
        std::vector<float> got;
        fallback.capture()->drain(got);
        float heard = 0;
        for (float x : got) {
            heard = std::max(heard, std::fabs(x));
        }
        fallback.hear(heard);
        if (fallback.capture()->pid() == tone.pid()) {
            tone_heard = std::max(tone_heard, heard);
        }
        now += 1100ms;
    }
    EXPECT_EQ(captured, (std::vector<std::uint32_t>{silent.pid(), tone.pid()}));
    EXPECT_GT(tone_heard, 0.4f);
    EXPECT_FALSE(fallback.warned());
}

// The DAW's stream moves to a device at 44100 Hz, as when the user switches the DAW's output:
// the capture is reopened at the new rate and keeps hearing the DAW.
TEST(PulseLoopback, FallbackFollowsTheDevicesRate) {
    kt_test_support::PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.error();
    pulse.use_in_this_process();
    Paplay tone(pulse, "rate", 0.5f);
    ASSERT_TRUE(tone.child) << tone.child.error();
    auto platform = system_loopback_platform();
    const std::uint32_t family[] = {tone.pid()};
    ASSERT_EQ(wait_for_sessions(*platform, family, 1).rate, std::optional<std::uint32_t>(48000));
    ASSERT_EQ(std::system("pactl load-module module-null-sink sink_name=kt_slow rate=44100 "
                          "channels=2 >/dev/null"),
              0);
    // A stream of its own keeps the new sink at 44100 Hz: the server would otherwise switch an
    // idle sink to the rate of the first stream that arrives.
    Paplay other(pulse, "other", 0.0f, {"--device=kt_slow", "--rate=44100"});
    ASSERT_TRUE(other.child) << other.child.error();

    const DawLocator locator = [&] { return std::optional(DawTarget{{tone.pid()}, tone.pid()}); };
    auto [wake_tx, wake_rx] = kt_core::Channel<Wake>::bounded(64);
    const FallbackServices services{*platform, locator, wake_tx};
    Instant now = kt_core::Clock::now();
    LoopbackFallback fallback(now);
    std::optional<Instant> silence_since;
    fallback.step(now, services, silence_since);
    ASSERT_NE(fallback.capture(), nullptr);
    EXPECT_EQ(fallback.capture()->rate(), 48000u);
    ASSERT_EQ(std::system("pactl move-sink-input \"$(pactl list short sink-inputs | cut -f1)\" "
                          "kt_slow"),
              0);
    float heard = 0;
    for (int cycle = 0; cycle < 12 && heard < 0.4f; ++cycle) {
        std::this_thread::sleep_for(1s);
        now += 1100ms;
        fallback.step(now, services, silence_since);
        if (fallback.capture() == nullptr || fallback.capture()->rate() != 44100) {
            continue;
        }
        std::vector<float> got;
        fallback.capture()->drain(got);
        for (float x : got) {
            heard = std::max(heard, std::fabs(x));
        }
    }
    ASSERT_NE(fallback.capture(), nullptr);
    EXPECT_EQ(fallback.capture()->rate(), 44100u);
    EXPECT_GT(heard, 0.4f);
}

// The server's sinks by name and its sink inputs with the sink each plays on, as pactl lists
// them.
struct Routing {
    std::map<std::string, std::string> sink_names;           // index -> name
    std::vector<std::pair<std::string, std::string>> inputs; // (input, sink name)
    std::vector<std::string> drivers;                        // each input's, in the same order

    std::size_t on(const std::string& prefix) const {
        return static_cast<std::size_t>(std::count_if(
            inputs.begin(), inputs.end(), [&](auto& i) { return i.second.rfind(prefix, 0) == 0; }));
    }
    // Inputs on the sink that the server's loopback module plays rather than a process.
    std::size_t looped_on(const std::string& prefix) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            n += inputs[i].second.rfind(prefix, 0) == 0 && drivers[i] == "module-loopback.c";
        }
        return n;
    }
    bool has_sink(const std::string& prefix) const {
        return std::any_of(sink_names.begin(), sink_names.end(),
                           [&](auto& s) { return s.second.rfind(prefix, 0) == 0; });
    }
};

std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            out += buffer;
        }
        pclose(pipe);
    }
    return out;
}

Routing routing() {
    Routing r;
    std::istringstream sinks(command_output("pactl list short sinks"));
    for (std::string line; std::getline(sinks, line);) {
        std::istringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        r.sink_names[index] = name;
    }
    std::istringstream inputs(command_output("pactl list short sink-inputs"));
    for (std::string line; std::getline(inputs, line);) {
        std::istringstream fields(line);
        std::string index, sink, client, driver;
        fields >> index >> sink >> client >> driver;
        r.inputs.emplace_back(index, r.sink_names[sink]);
        r.drivers.push_back(driver);
    }
    return r;
}

template <class Done>
bool wait_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Hosting leaves the host's own routing alone: the DAW's stream keeps playing on its device,
// no sink or loopback of the capture's appears, and what the capture records is the DAW's
// sound.
TEST(PulseLoopback, CapturingLeavesTheHostsRoutingAlone) {
    kt_test_support::PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.error();
    pulse.use_in_this_process();
    const std::string file = "/tmp/kt-loopback-routing-" + std::to_string(getpid()) + ".raw";
    const std::vector<float> played = write_noise(file, 21);
    kt_test_support::ChildOptions options = quiet_child(pulse);
    options.argv = {"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=2", file};
    auto daw = kt_test_support::ChildProcess::spawn(options);
    ASSERT_TRUE(daw) << daw.error();
    ASSERT_TRUE(wait_until([] { return routing().on("kt_null") == 1; }));
    const Routing before = routing();

    auto [wake_tx, wake_rx] = kt_core::Channel<Wake>::bounded(4);
    auto capture = system_loopback_platform()->start_process_loopback(
        static_cast<std::uint32_t>(daw->pid()), 48000, wake_tx);
    ASSERT_TRUE(capture) << capture.error();
    std::vector<float> got;
    EXPECT_TRUE(wait_until([&] {
        (*capture)->drain(got);
        return got.size() >= 2u * 3 * 48000;
    })) << "captured "
        << got.size() / 2 << " frames";
    const Routing during = routing();
    EXPECT_EQ(during.on("kt_null"), 1u);
    EXPECT_EQ(during.looped_on("kt_null"), 0u);
    EXPECT_FALSE(during.has_sink("kt_daw_capture_"));
    EXPECT_EQ(during.sink_names, before.sink_names);
    EXPECT_EQ(during.inputs, before.inputs);

    std::vector<float> piece;
    for (std::size_t i = got.size() - 2 * 48000; i < got.size() - 2 * 48000 + 2 * 1024; i += 2) {
        piece.push_back(got[i]);
    }
    EXPECT_GT(best_correlation(played, piece), 0.99);
    capture->reset();
    EXPECT_EQ(routing().on("kt_null"), 1u);
    daw = std::unexpected(std::string());
    std::remove(file.c_str());
}

// A DAW whose stream the server may not move is recorded the same way.
TEST(PulseLoopback, RecordsAStreamThatMayNotMoveDirectly) {
    kt_test_support::PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.error();
    pulse.use_in_this_process();
    const std::string file = "/tmp/kt-loopback-pinned-" + std::to_string(getpid()) + ".raw";
    const std::vector<float> played = write_noise(file);
    kt_test_support::ChildOptions options = quiet_child(pulse);
    options.argv = {
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kt_audio_pinned_player")
            .string(),
        file};
    auto daw = kt_test_support::ChildProcess::spawn(options);
    ASSERT_TRUE(daw) << daw.error();
    ASSERT_TRUE(wait_until([] { return routing().on("kt_null") == 1; }));

    auto [wake_tx, wake_rx] = kt_core::Channel<Wake>::bounded(4);
    auto capture = system_loopback_platform()->start_process_loopback(
        static_cast<std::uint32_t>(daw->pid()), 48000, wake_tx);
    ASSERT_TRUE(capture) << capture.error();
    Routing during = routing();
    EXPECT_EQ(during.on("kt_null"), 1u);
    EXPECT_FALSE(during.has_sink("kt_daw_capture_"));
    std::vector<float> got;
    EXPECT_TRUE(wait_until([&] {
        (*capture)->drain(got);
        return got.size() >= 2u * 2 * 48000;
    })) << "captured "
        << got.size() / 2 << " frames";
    std::vector<float> piece;
    for (std::size_t i = got.size() - 2 * 24000; i < got.size() - 2 * 24000 + 2 * 1024; i += 2) {
        piece.push_back(got[i]);
    }
    EXPECT_GT(best_correlation(played, piece), 0.99);
    capture->reset();
    EXPECT_EQ(routing().on("kt_null"), 1u);
    daw = std::unexpected(std::string());
    std::remove(file.c_str());
}

} // namespace
