/*
 * Checks how an output device is chosen and opened and how float samples become device bytes, with
 * no sound card involved. The conversion tests call the writers directly and read the bytes back.
 * The opening tests pass FakeOutput to open_audio_output: run_renderer reports an opened stream or
 * a failure text through a channel, then needs the mix state, and plays until the stop flag is
 * set. When that sequence breaks off or stalls, the generic stream is expected in its place. The
 * outcome is read from the shared fields, the refusal text and the log.
 */
#include "src/output/output_platform.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <kt_test_support/log_capture.hpp>
#include <limits>
#include <thread>

namespace {

using namespace kt_audio;
using F = DeviceSampleFormat;
using namespace std::chrono_literals;

// The order is the preference: the wider layouts at the stream's rate, then the same ones at the
// second rate, and 16-bit after both. So 24 bits at 44100 Hz comes before 16 bits at 48000 Hz.
TEST(ExclusiveCandidates, StreamRateFirstSixteenBitLast) {
    const std::vector<ExclusiveCandidate> both = {
        {48000, F::I24In32}, {48000, F::I24}, {48000, F::I32}, {48000, F::F32}, {44100, F::I24In32},
        {44100, F::I24},     {44100, F::I32}, {44100, F::F32}, {48000, F::I16}, {44100, F::I16},
    };
    EXPECT_EQ(exclusive_format_candidates(48000, 44100), both);
    const std::vector<ExclusiveCandidate> one = {
        {48000, F::I24In32}, {48000, F::I24}, {48000, F::I32}, {48000, F::F32}, {48000, F::I16},
    };
    EXPECT_EQ(exclusive_format_candidates(48000, 48000), one);
    // A second rate of 0, like one equal to the first, adds no candidates.
    EXPECT_EQ(exclusive_format_candidates(48000, 0), one);
}

std::int64_t read_le(const std::vector<std::byte>& b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
    }
    // Moves the sample's sign bit up to bit 63, so that the arithmetic shift back fills the upper
    // bits with it. Bytes 00 80 with n = 2 give 0x8000, a shift of 48 and the result -32768. n
    // must be 1 to 8, as a shift by 64 is undefined.
    const unsigned shift = 64 - 8 * static_cast<unsigned>(n);
    return static_cast<std::int64_t>(v << shift) >> shift;
}

// One sample through each layout of each path; the renderer scales by 2^(n-1) and limits, the
// generic stream clamps first and scales by 2^(n-1) - 1. Non-numbers are silence everywhere.
TEST(DeviceSamples, ConversionPerFormat) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        F format;
        bool fallback;
        float x;
        std::int64_t want;
    };
    // At 16 bits the renderer turns 0.5 into 0.5 * 32768 = 16384 and has to limit 1.0, which would
    // be 32768, to 32767. The generic path clamps 2.0 to 1.0 and multiplies by 32767, so its
    // lowest value is -32767. I24In32 keeps the 24-bit value in the upper three bytes, hence the
    // shift by 8. Infinity counts as no number and gives 0, not full scale.
    const Case cases[] = {
        {F::I16, false, 1.0f, 32767},
        {F::I16, false, -1.0f, -32768},
        {F::I16, false, 0.5f, 16384},
        {F::I16, false, nan, 0},
        {F::I16, true, 1.0f, 32767},
        {F::I16, true, -1.0f, -32767},
        {F::I16, true, 2.0f, 32767},
        {F::I16, true, nan, 0},
        {F::I24, false, 0.5f, 4194304},
        {F::I24, false, -1.0f, -8388608},
        {F::I24, false, 1.5f, 8388607},
        {F::I24In32, false, 1.0f, 8388607LL << 8},
        {F::I24In32, false, -0.5f, -4194304LL << 8},
        {F::I32, false, 1.0f, 2147483647},
        {F::I32, false, -1.0f, -2147483648LL},
        {F::I32, true, -1.0f, -2147483647},
        {F::I32, false, inf, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << sample_format_name(c.format) << " " << c.x
                                        << (c.fallback ? " generic" : " renderer"));
        const std::size_t width = bytes_per_sample(c.format);
        std::vector<std::byte> out(2 * width);
        const float in[2] = {c.x, 0.0f};
        (c.fallback ? write_fallback_samples : write_device_samples)(std::span<const float>(in), 2,
                                                                     c.format, out);
        EXPECT_EQ(read_le(out, 0, width), c.want);
    }
    for (const bool fallback : {false, true}) {
        std::vector<std::byte> out(8);
        const float in[2] = {nan, -inf};
        (fallback ? write_fallback_samples : write_device_samples)(std::span<const float>(in), 2,
                                                                   F::F32, out);
        float got[2];
        std::memcpy(got, out.data(), 8);
        EXPECT_EQ(got[0], 0.0f);
        EXPECT_EQ(got[1], 0.0f);
    }
}

TEST(DeviceSamples, ChannelLayouts) {
    const float in[4] = {0.5f, 0.25f, -0.5f, 1.0f};
    struct Case {
        std::uint16_t channels;
        std::vector<float> want;
    };
    // Mono is the mean of left and right: (0.5 + 0.25) / 2 = 0.375 and (-0.5 + 1.0) / 2 = 0.25.
    // With six channels the pair goes to the first two and the other four are zero.
    const Case cases[] = {
        {1, {0.375f, 0.25f}},
        {2, {0.5f, 0.25f, -0.5f, 1.0f}},
        {6, {0.5f, 0.25f, 0, 0, 0, 0, -0.5f, 1.0f, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<std::byte> out(c.want.size() * 4);
        write_device_samples(std::span<const float>(in), c.channels, F::F32, out);
        std::vector<float> got(c.want.size());
        std::memcpy(got.data(), out.data(), out.size());
        EXPECT_EQ(got, c.want) << c.channels;
    }
}

// A platform whose renderer behaves as each case needs, and whose generic stream only records
// that it was started.
class FakeOutput final : public OutputPlatform {
public:
    // Opens reports and plays until stopped, Fails reports a text and ends, Stalls never reports,
    // and GoneAfterReport reports success but can no longer take the mix state.
    enum class Renderer { Opens, Fails, Stalls, GoneAfterReport };

    std::vector<OutputDevice> devices{
        {"Speakers", "sink.a"}, {"Casque «USB» 1/2", "sink.b"}, {"Speakers", "sink.c"}};
    Renderer renderer = Renderer::Opens;
    // The 50000 is the stream latency in units of 100 ns: the log line expected below shows it as
    // 5.00 ms.
    OpenedOutput opened{std::nullopt, 50000, 48000, 480, 1056, 2, OutputMode::SharedLowLatency,
                        F::F32};
    std::string failure = "périphérique utilisé par une autre application";
    // Written on the renderer's thread without a lock. That holds because the write comes before
    // the report, and a test reads it after open_audio_output has received that report or refused
    // the name.
    std::optional<std::string> endpoint_seen;
    std::atomic<int> fallback_starts{0};
    std::atomic<bool> renderer_ended{false};

    std::expected<std::vector<OutputDevice>, std::string> output_devices() override {
        return devices;
    }
    std::optional<OutputDevice> default_output_device() override {
        return OutputDevice{"Speakers", std::nullopt};
    }
    void run_renderer(RendererStart start) override {
        endpoint_seen = start.endpoint;
        switch (renderer) {
        case Renderer::Opens:
            (void)start.report.send(opened);
            if (start.mix.recv()) {
                while (!start.stop->load()) {
                    std::this_thread::sleep_for(1ms);
                }
            }
            break;
        case Renderer::Fails:
            (void)start.report.send(failure);
            break;
        case Renderer::Stalls:
            // The channel stays open while this loops, so the opener sees neither an answer nor a
            // hang-up and has to give up by its time limit.
            while (!start.stop->load()) {
                std::this_thread::sleep_for(5ms);
            }
            break;
        case Renderer::GoneAfterReport:
            // The receiver must go before the report is sent. The other way round, the opener
            // could deliver the mix state into a channel that is still alive, and the case would
            // depend on timing.
            start.mix.reset();
            (void)start.report.send(opened);
            break;
        }
        renderer_ended = true;
    }
    std::expected<FallbackConfig, std::string> fallback_config(const OutputDevice&) override {
        // A rate other than the renderer's 48000 Hz, so that device_rate shows which of the two
        // paths was taken.
        return FallbackConfig{44100, 2, F::F32};
    }
    std::expected<std::unique_ptr<FallbackStream>, std::string>
    start_fallback_stream(const OutputDevice&, const FallbackConfig&, std::shared_ptr<LockedMix>,
                          OutputFailedFlag) override {
        ++fallback_starts;
        struct Stream final : FallbackStream {
            std::string buffer_text() const override { return "default"; }
        };
        return std::make_unique<Stream>();
    }
};

OutputRequest request(std::optional<std::string> device, bool exclusive) {
    OutputRequest r;
    r.device = std::move(device);
    r.exclusive = exclusive;
    r.meters = std::make_shared<LevelMeterBlock>();
    return r;
}

OutputFields fields(const AudioOutput& out) {
    std::lock_guard lock(out.receiver->shared()->mutex);
    return out.receiver->shared()->fields;
}

TEST(OpenAudioOutput, NamedDeviceResolution) {
    struct Case {
        const char* name;
        std::optional<std::string> endpoint; // what the renderer is given
    };
    const Case cases[] = {
        {"Speakers", "sink.a"}, // two devices of that name: the first
        {"Casque «USB» 1/2", "sink.b"},
    };
    for (const Case& c : cases) {
        auto platform = std::make_shared<FakeOutput>();
        auto out = open_audio_output(platform, request(c.name, false));
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(platform->endpoint_seen, c.endpoint);
    }
    auto platform = std::make_shared<FakeOutput>();
    auto out = open_audio_output(platform, request(std::nullopt, false));
    ASSERT_TRUE(out);
    EXPECT_EQ(platform->endpoint_seen, std::nullopt);

    // An unknown name fails at once, before any thread starts.
    for (const char* name : {"Speakers ", "speakers", "Casque «USB» 1/3", "\xff\xfe", ""}) {
        // Names must match exactly: a trailing space, a lower-case letter or bytes that are not
        // valid UTF-8 find no device, and the error returns the name unchanged.
        auto p = std::make_shared<FakeOutput>();
        auto refused = open_audio_output(p, request(name, false));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), std::string("output device not found: ") + name);
        EXPECT_FALSE(p->endpoint_seen);
    }
}

TEST(OpenAudioOutput, RendererOrGenericStream) {
    using R = FakeOutput::Renderer;
    struct Case {
        const char* name;
        R renderer;
        bool exclusive;
        std::optional<std::string> renderer_refusal;
        OutputMode mode;
        std::optional<std::string> notice;
        bool fallback;
    };
    const std::string forbidden = "mode exclusif interdit dans les propriétés du périphérique";
    const std::string no_direct = "accès direct au périphérique impossible";
    // A notice appears only when exclusive mode was asked for and not obtained. The renderer's own
    // reason is passed on if it opened in shared mode; if it failed altogether, the general text
    // about direct access stands in for it.
    const Case cases[] = {
        {"renderer, shared", R::Opens, false, std::nullopt, OutputMode::SharedLowLatency,
         std::nullopt, false},
        {"renderer refused exclusive", R::Opens, true, forbidden, OutputMode::SharedLowLatency,
         forbidden, false},
        {"renderer failed", R::Fails, false, std::nullopt, OutputMode::SharedDefault, std::nullopt,
         true},
        {"renderer failed, exclusive asked", R::Fails, true, std::nullopt,
         OutputMode::SharedDefault, no_direct, true},
        // The renderer reported and vanished: nothing would play, so the generic stream does.
        {"renderer gone before the mix state", R::GoneAfterReport, false, std::nullopt,
         OutputMode::SharedDefault, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto platform = std::make_shared<FakeOutput>();
        platform->renderer = c.renderer;
        platform->opened.exclusive_refusal = c.renderer_refusal;
        kt_test_support::LogCapture logs;
        auto out = open_audio_output(platform, request(std::nullopt, c.exclusive));
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(platform->fallback_starts, c.fallback ? 1 : 0);
        EXPECT_EQ(out->exclusive_refusal, c.notice);
        const OutputFields f = fields(*out);
        EXPECT_EQ(f.mode, c.mode);
        EXPECT_EQ(f.refusal_notice, c.notice.has_value());
        EXPECT_EQ(f.device_rate, c.fallback ? 44100u : 48000u);
        if (!c.fallback) {
            // 480 frames at 48 kHz; twice the period plus the 5 ms the stream reports.
            EXPECT_FLOAT_EQ(f.device_period_ms, 10.0f);
            EXPECT_FLOAT_EQ(f.device_latency_ms, 25.0f);
            EXPECT_EQ(logs.count("audio output SharedLowLatency: 48000 Hz, 2 ch, F32, period 480 "
                                 "frames, buffer 1056 frames, stream latency 5.00 ms"),
                      1u);
        } else {
            EXPECT_EQ(logs.count("audio output 44100 Hz, 2 ch, default, F32"), 1u);
        }
        // Replacing the value destroys the AudioOutput. renderer_ended is set at the very end of
        // run_renderer, so finding it true straight afterwards requires the destructor to have
        // waited.
        out = std::unexpected(std::string());
        EXPECT_TRUE(platform->renderer_ended); // dropping the output joins the renderer
    }
}

// A renderer that never answers is given up after the wait, left to end by itself, and the
// generic stream plays instead. This one never answers, so the shortest wait tells the same as
// the real five seconds.
TEST(OpenAudioOutput, SilentRendererIsAbandonedAfterTheWait) {
    auto platform = std::make_shared<FakeOutput>();
    platform->renderer = FakeOutput::Renderer::Stalls;
    kt_test_support::LogCapture logs;
    auto out = open_audio_output(platform, request(std::nullopt, false), 1ms);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(platform->fallback_starts, 1);
    EXPECT_EQ(logs.count("audio output: the direct renderer could not open the device (le "
                         "périphérique ne répond pas), generic shared stream instead"),
              1u);
    // An abandoned thread is not joined, so its end has to be polled for. It can leave its loop
    // only once the stop flag is set; the 30 s merely bound a failing run.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!platform->renderer_ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(platform->renderer_ended);
}

TEST(OpenAudioOutput, DeviceListMarksTheDefault) {
    FakeOutput platform;
    const std::vector<OutputDeviceEntry> want = {
        {"Speakers", true}, {"Casque «USB» 1/2", false}, {"Speakers", true}};
    // The default is reported by name without an endpoint, so both devices called Speakers are
    // marked.
    EXPECT_EQ(list_output_devices(platform), want);
}

// The generic stream's callback plays silence rather than wait for a busy mix state.
TEST(GenericStream, BusyMixGivesSilence) {
    auto meters = std::make_shared<LevelMeterBlock>();
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto [receiver, mix] =
        AudioReceiver::create(48000, 48000, 1, meters, failed, kt_core::Clock::now());
    LockedMix locked;
    locked.state = std::move(mix);
    // Filled with a value other than zero, so that silence must have been written and not just
    // left there.
    std::vector<std::byte> out(64, std::byte{0x55});
    {
        std::lock_guard busy(locked.mutex);
        // The lock stays held until the other thread has been joined, so a fill that waited for it
        // would hang the test here.
        std::thread([&] { fill_fallback(locked, 2, F::I16, out); }).join();
    }
    EXPECT_EQ(out, std::vector<std::byte>(64, std::byte{0}));
}

} // namespace
