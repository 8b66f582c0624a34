// Encoder choice and the capture-and-encode step over a scripted desktop and Debian's FFmpeg.

#include "fakes.hpp"
#include "kt_test_support/log_capture.hpp"
#include "kt_video/bitstream.hpp"
#include "kt_video/capture.hpp"
#include "kt_video/decoder.hpp"
#include "opened_encoder.hpp"
#include "support/run.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
}

namespace kt_video {
namespace {

using namespace std::chrono_literals;
using kt_test_support::LogCapture;
using testing::FakeSource;
using testing::FakeTime;
using testing::ScheduledUpdate;

TEST(EncoderTable, OrdersByPreferenceAndKeepsTheRest) {
    auto names = [](const std::vector<EncoderCandidate>& c) {
        std::vector<std::string_view> out;
        for (const auto& e : c) {
            out.push_back(e.name);
        }
        return out;
    };
    using Names = std::vector<std::string_view>;
    const Names table = names(order_candidates(kEncoderCandidates, {}));
    const struct {
        std::optional<std::string_view> preferred;
        Names expected;
    } cases[] = {
        {"hevc_qsv",
         {"hevc_qsv", "hevc_nvenc", "hevc_amf", "hevc_vaapi", "libopenh264", "libx264"}},
        {"hevc_qsv ", table}, // byte for byte: a stray space names nothing
        {"libx264", {"libx264", "libopenh264"}},
        // The settings' software choice keeps x264 where FFmpeg lacks OpenH264, never a GPU.
        {"libopenh264", {"libopenh264", "libx264"}},
        {"LIBOPENH264", table},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(order_candidates(kEncoderCandidates, c.preferred)), c.expected)
            << c.preferred.value_or("(none)");
    }
}

TEST(EncoderTable, OptionsFollowTheEncoderAnd444) {
    const auto nvenc444 = full_encoder_options("hevc_nvenc", true);
    ASSERT_EQ(nvenc444.size(), 12U);
    EXPECT_EQ(nvenc444[8], (std::pair<std::string, std::string>{"rgb_mode", "yuv444"}));
    EXPECT_EQ(nvenc444[9], (std::pair<std::string, std::string>{"profile", "rext"}));
    EXPECT_EQ(nvenc444[10], (std::pair<std::string, std::string>{"multipass", "qres"}));
    const auto nvenc420 = encoder_options("hevc_nvenc", false);
    ASSERT_EQ(nvenc420.size(), 10U);
    EXPECT_EQ(nvenc420[9].second, "main");
    EXPECT_EQ(encoder_tuning_options("hevc_qsv"), (OptionList{{"mbbrc", "0"}}));
    EXPECT_TRUE(encoder_tuning_options("libx264").empty());
    EXPECT_EQ(encoder_options("libx264", false)[1],
              (std::pair<std::string, std::string>{"tune", "zerolatency"}));
    EXPECT_TRUE(encoder_options("mjpeg", false).empty());
}

TEST(EncoderTable, BufferAndDpbSizes) {
    EXPECT_EQ(rc_buffer_size_for(20'000'000, 60), 333'333);
    EXPECT_EQ(rc_buffer_size_for(8'000'000, 60), 133'333);
    EXPECT_EQ(rc_buffer_size_for(20'000'000, 0), 20'000'000);
    EXPECT_EQ(rc_buffer_size_for(UINT64_MAX, 1), INT32_MAX);
    EXPECT_EQ(dpb_size_for(1920 * 1080), 16U);
    EXPECT_EQ(dpb_size_for(2560 * 1600), 12U);
    EXPECT_EQ(dpb_size_for(3840 * 1600), 8U);
    EXPECT_EQ(dpb_size_for(3840 * 2160), 6U);
}

TEST(CropRect, ClipsAndEvensTheRequest) {
    struct Case {
        uint32_t w;
        uint32_t h;
        std::optional<CaptureBox> requested;
        std::optional<CaptureBox> expected;
    };
    const Case cases[] = {
        {1920, 1080, CaptureBox{100, 50, 801, 601}, CaptureBox{100, 50, 800, 600}},
        {1920, 1080, CaptureBox{1919, 0, 500, 500}, CaptureBox{1918, 0, 2, 500}},
        {1920, 1080, CaptureBox{0, 0, 1, 1000}, std::nullopt},
        {1366, 768, std::nullopt, CaptureBox{0, 0, 1366, 768}},
        {1365, 767, std::nullopt, CaptureBox{0, 0, 1365, 767}},
        {0, 0, std::nullopt, std::nullopt},
        {1, 1, CaptureBox{0, 0, 10, 10}, std::nullopt},
        {64, 64, CaptureBox{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX},
         CaptureBox{62, 62, 2, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crop_rect(c.w, c.h, c.requested), c.expected) << c.w << "x" << c.h;
    }
}

TEST(VideoErrors, DisplayTexts) {
    EXPECT_EQ(VideoError::ffmpeg("avcodec_open2", -22).display(),
              "ffmpeg avcodec_open2: Invalid argument (-22)");
    EXPECT_EQ(VideoError::message("no decoder").display(), "no decoder");
    EXPECT_EQ(VideoError::cancelled().display(), "cancelled");
    EXPECT_EQ(VideoError::display_changed("display 1 is now 800x600 (was 640x480)").display(),
              "display changed: display 1 is now 800x600 (was 640x480)");
    EXPECT_FALSE(ffmpeg_error_text(-123456).empty()); // FFmpeg's generic text
    EXPECT_EQ(sanitize_utf8("ok \xC3\xA9 \xFF end \xE2\x82"),
              "ok \xC3\xA9 \xEF\xBF\xBD end \xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(ffmpeg_log_level_for(""), 40);
    EXPECT_EQ(ffmpeg_log_level_for(nullptr), 16);
}

class PipelineTest : public ::testing::Test {
protected:
    std::expected<CapturePipeline, VideoError> open(EncoderSettings s, CancelCheck cancel = {},
                                                    uint32_t width = 64, uint32_t height = 48) {
        auto source = std::make_unique<FakeSource>(time, width, height);
        fake = source.get();
        return open_capture_pipeline(std::move(s), 2s, std::move(cancel), std::move(source), time);
    }
    static EncoderSettings x264() {
        EncoderSettings s;
        s.forced_encoder = "libx264";
        s.bitrate = 2'000'000;
        return s;
    }
    // Steps until a frame comes out (at most `steps` calls).
    std::optional<EncodedFrame> next_frame(CapturePipeline& p, int steps = 40) {
        for (int i = 0; i < steps; ++i) {
            auto r = capture_and_encode(p);
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
            if (r && *r) {
                return std::move(**r);
            }
        }
        return std::nullopt;
    }

    FakeTime time;
    FakeSource* fake = nullptr;
    LogCapture logs;
};

// This machine has no hardware encoder: the probe finds each absent once per process, and the
// walk skips them quietly, so an opening logs only the line of the encoder it chose.
TEST_F(PipelineTest, AbsentEncodersAreProbedOnceAndTheWalkEndsInSoftware) {
    EncoderSettings s;
    auto p = open(s);
    ASSERT_TRUE(p.has_value()) << p.error().display();
    EXPECT_EQ(p->encoder_name(), "libx264");
    EXPECT_FALSE(p->codec_is_hevc());
    EXPECT_FALSE(p->native_444());

    const auto& found = machine_encoders();
    ASSERT_EQ(found.size(), kEncoderCandidates.size());
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].name, kEncoderCandidates[i].name);
    }
    ASSERT_TRUE(found[1].absent.has_value());
    EXPECT_EQ(found[1].absent->display(), "hevc_amf not compiled in");
    ASSERT_TRUE(found[4].absent.has_value());
    EXPECT_EQ(found[4].absent->display(), "libopenh264 not compiled in");
    EXPECT_FALSE(found[5].absent.has_value()); // libx264

    // The user's choice lists what this build can try, with the machine's verdict, and never
    // what the build lacks.
    const auto offers = encoder_offers();
    for (const auto& offer : offers) {
        EXPECT_NE(offer.name, "hevc_amf");
        EXPECT_NE(offer.name, "libopenh264");
        EXPECT_EQ(offer.software, offer.name == "libx264") << offer.name;
    }
    ASSERT_FALSE(offers.empty());
    EXPECT_EQ(offers.back().name, "libx264");
    EXPECT_FALSE(offers.back().absent.has_value());

    const auto after_probe = logs.lines("kt_video::encoder").size();
    p = open(s);
    ASSERT_TRUE(p.has_value()) << p.error().display();
    const auto lines = logs.lines("kt_video::encoder");
    ASSERT_EQ(lines.size(), after_probe + 1);
    EXPECT_EQ(
        lines.back(),
        "video encoder libx264 64x48 yuv420 60 fps 20000 kbps (X11 capture, idle refresh 200 ms)");

    const std::vector<EncoderAvailability> table = {
        {"hevc_nvenc", VideoError::message("no driver")},
        {"hevc_amf", VideoError::message("hevc_amf not compiled in")},
        {"libx264", std::nullopt},
    };
    EXPECT_EQ(encoder_probe_summary(table),
              "video encoders on this machine: libx264; absent: hevc_nvenc (no driver), hevc_amf "
              "(hevc_amf not compiled in)");
    EXPECT_EQ(encoder_probe_summary({}), "video encoders on this machine: none; absent: none");
}

TEST_F(PipelineTest, ForcedEncodersAndTheAvc444Retry) {
    EncoderSettings s;
    s.forced_encoder = "libopenh264";
    auto p = open(s);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().display(), "libopenh264 not compiled in");

    s.forced_encoder = "no such encoder";
    p = open(s);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().display(), "no video encoder available");

    // An encoder the probe found absent is not tried again, with or without 4:4:4 stacking.
    s.forced_encoder = "libopenh264";
    s.want_avc444 = true;
    p = open(s);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().display(), "libopenh264 not compiled in");

    auto x = x264();
    x.want_avc444 = true;
    x.want_444 = true; // no effect on an encoder without native 4:4:4
    p = open(x);
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->native_444());
    EXPECT_TRUE(p->settings().want_avc444); // excluded by the stage, not by a retry
}

TEST_F(PipelineTest, OpeningWaitsCancelsAndCrops) {
    int checks = 0;
    auto cancelled = open(x264(), [&] {
        ++checks;
        return true;
    });
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(cancelled.error().is_cancelled());
    EXPECT_EQ(checks, 1);

    auto source = std::make_unique<FakeSource>(time, 64, 48);
    source->open_error = "secure desktop / access denied (0x80070005)";
    const Instant before = time.now();
    auto timed_out = open_capture_pipeline(x264(), 2s, {}, std::move(source), time);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(
        timed_out.error().display(),
        "display 0 cannot be captured within 2s (secure desktop / access denied (0x80070005))");
    EXPECT_EQ(time.now() - before, 2s);

    auto s = x264();
    s.capture_rect = CaptureBox{0, 0, 1, 1000};
    auto outside = open(s);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().display(),
              "capture rectangle Some((0, 0, 1, 1000)) outside display 64x48");
    auto empty_source = std::make_unique<FakeSource>(time, 0, 0);
    auto none = open_capture_pipeline(x264(), 2s, {}, std::move(empty_source), time);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(), "capture rectangle None outside display 0x0");
}

TEST_F(PipelineTest, EncodesKeyframeFirstThenRepeatsWithRisingTimes) {
    auto s = x264();
    s.capture_rect = CaptureBox{8, 8, 33, 21};
    auto p = open(s);
    ASSERT_TRUE(p.has_value()) << p.error().display();
    EXPECT_EQ(p->width(), 32U);
    EXPECT_EQ(p->height(), 20U);
    int inserted = 0;
    p->set_side_data_inserter([&](EncodedFrame& f, bool hevc) {
        EXPECT_FALSE(hevc);
        f.data.insert(f.data.begin(), {0, 0, 0, 1, 0x06, 0x05, 0x00, 0x80});
        ++inserted;
    });
    const Instant start = time.now();
    fake->updates.push_back(ScheduledUpdate{start + 2ms, false, 0x40});
    auto first = next_frame(*p);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->keyframe);
    EXPECT_FALSE(first->repeat);
    EXPECT_TRUE(contains_keyframe(VideoCodec::H264, first->data));
    EXPECT_EQ(parse_stream_info(VideoCodec::H264, first->data).width, 32U);
    EXPECT_EQ(first->pts, 180U); // 2 ms at 90 kHz
    EXPECT_EQ(first->captured_at, start + 2ms);
    ASSERT_TRUE(first->latency_us.has_value());
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(first->data[4], 0x06);

    // Nothing changes: the next encode is a repeat of the kept picture.
    auto repeat = next_frame(*p);
    ASSERT_TRUE(repeat.has_value());
    EXPECT_TRUE(repeat->repeat);
    EXPECT_FALSE(repeat->latency_us.has_value());
    EXPECT_FALSE(repeat->keyframe);
    EXPECT_GT(repeat->pts, first->pts);

    // A keyframe request on the static picture: a keyframe repeat.
    p->request_keyframe();
    auto key = next_frame(*p);
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(key->keyframe);
    EXPECT_TRUE(key->repeat);

    // New content gives a fresh picture with its latency.
    fake->updates.push_back(ScheduledUpdate{time.now() + 1ms, false, 0xC0});
    auto fresh = next_frame(*p);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_FALSE(fresh->repeat);
    ASSERT_TRUE(fresh->latency_us.has_value());
    EXPECT_GT(fresh->pts, key->pts);
    EXPECT_EQ(p->take_latency_samples().size(), 2U);
    EXPECT_EQ(p->take_encode_time_samples().size(), p->frames_out());
    EXPECT_EQ(p->fresh_encodes(), 2U);
}

TEST_F(PipelineTest, ADownscaleRequestShrinksTheEncodedPicture) {
    auto s = x264();
    s.target_size = std::pair{129U, 4000U}; // rounded down to even, height not reduced
    auto p = open(s, {}, 256, 96);
    ASSERT_TRUE(p.has_value()) << p.error().display();
    EXPECT_EQ(p->encoded_size(), (std::pair{128U, 96U}));
    EXPECT_EQ(logs.lines("kt_video::encoder").back(),
              "video encoder libx264 128x96 (downscaled from 256x96) yuv420 60 fps 2000 kbps "
              "(X11 capture, idle refresh 200 ms)");
    fake->updates.push_back(ScheduledUpdate{time.now(), false, 0x80});
    auto frame = next_frame(*p);
    ASSERT_TRUE(frame.has_value());
    const auto info = parse_stream_info(VideoCodec::H264, frame->data);
    EXPECT_EQ(info.width, 128U);
    EXPECT_EQ(info.height, 96U);
}

// Thin coloured columns and rows on grey: chroma that 4:2:0 alone would smear.
void thin_lines(const CaptureBox& box, uint8_t* dst, int stride, uint8_t value) {
    for (uint32_t y = 0; y < box.height; ++y) {
        for (uint32_t x = 0; x < box.width; ++x) {
            uint8_t* px = dst + static_cast<ptrdiff_t>(y) * stride + x * 4;
            px[0] = px[1] = px[2] = value;
            px[3] = 255;
            if (x % 4 == 1) {
                px[0] = 0x10, px[1] = 0x20, px[2] = 0xF0;
            } else if (y % 4 == 3) {
                px[0] = 0xF0, px[1] = 0x30, px[2] = 0x10;
            }
        }
    }
}

TEST_F(PipelineTest, StackedPicturesCarryTheirTagAndComeBackAsFullChroma) {
    auto s = x264();
    s.want_avc444 = true;
    s.bitrate = 20'000'000;
    auto p = open(s);
    ASSERT_TRUE(p.has_value()) << p.error().display();
    EXPECT_EQ(logs.lines("kt_video::encoder").back(),
              "video encoder libx264 64x112 yuv420 AVC444 (stacked main + auxiliary views) 60 fps "
              "20000 kbps (X11 capture, idle refresh 200 ms)");
    fake->pattern = thin_lines;
    fake->updates.push_back(ScheduledUpdate{time.now(), false, 0x80});
    std::vector<EncodedFrame> frames;
    for (int i = 0; i < 3; ++i) {
        auto f = next_frame(*p);
        ASSERT_TRUE(f.has_value());
        frames.push_back(std::move(*f));
    }
    // The keyframe has a blank auxiliary view; the next picture follows at once, fresh, full.
    EXPECT_EQ(read_avc444_tag(frames[0].data), (Avc444Tag{64, 48, 64, false}));
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_EQ(read_avc444_tag(frames[1].data), (Avc444Tag{64, 48, 64, true}));
    EXPECT_FALSE(frames[1].repeat);
    EXPECT_EQ(parse_stream_info(VideoCodec::H264, frames[0].data).height, 112U);

    auto decoder = open_decoder(VideoCodec::H264, DecoderAccel::Software);
    ASSERT_TRUE(decoder.has_value());
    std::optional<DecodedPicture> last;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(decoder->send_packet(frames[i].data, frames[i].pts).has_value());
        auto picture = present_decoded_frame(*decoder, Clock::now(), i);
        ASSERT_TRUE(picture.has_value());
        if (*picture) {
            last = std::move(**picture);
        }
    }
    ASSERT_TRUE(last.has_value());
    // The picture reaches the presenter still stacked, with its tag, to be taken apart there.
    ASSERT_EQ(last->avc444_tag, (Avc444Tag{64, 48, 64, true}));
    ASSERT_EQ(last->width, 64U);
    ASSERT_EQ(last->height, 112U);
    ASSERT_EQ(last->shown_height(), 48U);
    EXPECT_EQ(last->matrix, ColourMatrix::Bt601);
    std::vector<uint8_t> bgra(64 * 48 * 4);
    thin_lines(CaptureBox{0, 0, 64, 48}, bgra.data(), 64 * 4, 0x80);
    const auto source = bgra_to_yuv444_bt601_full(bgra.data(), 64 * 4, 64, 48);
    int worst = 0;
    for (size_t y = 0; y < 48; ++y) {
        const uint8_t* aux = last->planes[0].data() + (64 + y) * 64;
        for (size_t x = 1; x < 64; x += 2) {
            worst = std::max({worst, std::abs(aux[x / 2] - source.u[y * 64 + x]),
                              std::abs(aux[32 + x / 2] - source.v[y * 64 + x])});
        }
    }
    // Each one-pixel red column keeps its own chroma in the auxiliary view (4:2:0 would halve
    // it into its neighbour).
    EXPECT_LE(worst, 6);

    // FFmpeg's own parser sees the tag as user data in front of each picture, and decodes.
    const auto path =
        std::filesystem::temp_directory_path() / fmt::format("kt-video-avc444-{}.h264", getpid());
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto& f : frames) {
            out.write(reinterpret_cast<const char*>(f.data.data()),
                      static_cast<std::streamsize>(f.data.size()));
        }
    }
    int status = 0;
    const auto trace = testing::run("ffmpeg -hide_banner -loglevel debug -i '" + path.string() +
                                        "' -c:v copy -bsf:v trace_headers -f null - 2>&1",
                                    &status);
    EXPECT_EQ(status, 0);
    // The identifier's first byte 'K' (75) opens one user-data SEI per picture.
    size_t tags = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("[trace_headers") &&
            line.find("uuid_iso_iec_11578[0]") != std::string::npos && line.ends_with("= 75")) {
            ++tags;
        }
    }
    EXPECT_EQ(tags, frames.size()) << trace.substr(0, 4000);
    const auto decoded =
        testing::run("ffmpeg -v error -i '" + path.string() + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0) << decoded;
    std::filesystem::remove(path);
}

TEST_F(PipelineTest, WithoutReferenceInvalidationALossCostsExactlyOneKeyframe) {
    auto p = open(x264());
    ASSERT_TRUE(p.has_value());
    std::vector<EncodedFrame> frames;
    for (uint8_t i = 0; i < 4; ++i) {
        fake->updates.push_back(ScheduledUpdate{time.now(), false, static_cast<uint8_t>(i * 40)});
        auto f = next_frame(*p);
        ASSERT_TRUE(f.has_value());
        frames.push_back(std::move(*f));
    }
    // What the host's encode thread does on a guest's loss report.
    if (!p->can_recover_from(frames[1].pts)) {
        p->request_keyframe();
    }
    int keyframes = 0;
    for (uint8_t i = 0; i < 6; ++i) {
        fake->updates.push_back(ScheduledUpdate{time.now(), false, static_cast<uint8_t>(i * 30)});
        auto f = next_frame(*p);
        ASSERT_TRUE(f.has_value());
        keyframes += f->keyframe ? 1 : 0;
        EXPECT_FALSE(f->recovery_point);
    }
    EXPECT_EQ(keyframes, 1);
}

TEST(PipelineStatistics, PercentilesPickTheRoundedIndex) {
    struct Case {
        std::vector<uint32_t> samples_us;
        float median, p95, max;
    };
    const std::vector<Case> cases = {
        {{40'000, 10'000, 20'000}, 20, 40, 40}, // index round(1.9) = 2 for the 95th
        {{10'000, 20'000}, 20, 20, 20},         // round(0.5) = 1: the larger one
        {{}, 0, 0, 0},
        {{1'500}, 1.5F, 1.5F, 1.5F},
    };
    for (const auto& c : cases) {
        const auto got = summarize_samples(c.samples_us);
        EXPECT_FLOAT_EQ(got.median_ms, c.median);
        EXPECT_FLOAT_EQ(got.p95_ms, c.p95);
        EXPECT_FLOAT_EQ(got.max_ms, c.max);
    }
    // Twenty samples 1..20 ms: the 95th percentile is index round(18.05) = 18, i.e. 19 ms.
    std::vector<uint32_t> twenty;
    for (uint32_t i = 20; i >= 1; --i) {
        twenty.push_back(i * 1000);
    }
    EXPECT_FLOAT_EQ(summarize_samples(twenty).p95_ms, 19);
    EXPECT_FLOAT_EQ(summarize_samples(twenty).median_ms, 11); // round(9.5) = 10
}

TEST_F(PipelineTest, StatisticsCoverTheWindowSinceTheLastCall) {
    auto p = open(x264());
    ASSERT_TRUE(p.has_value());
    time.advance(1500ms);
    fake->updates.push_back(ScheduledUpdate{time.now(), false, 9});
    ASSERT_TRUE(next_frame(*p).has_value());
    ASSERT_TRUE(next_frame(*p).has_value()); // a repeat
    const Instant before = time.now();
    const auto s = p->stats();
    EXPECT_EQ(s.fresh_encodes, 1U);
    EXPECT_EQ(s.repeat_encodes, 1U);
    EXPECT_GE(s.interval_s, 1.5F);
    EXPECT_EQ(s.reopen_count, 0U);
    // The fake clock stands still while encoding, so the one latency sample is exact.
    EXPECT_GE(s.latency_max_ms, 0.0F);
    EXPECT_EQ(s.latency_median_ms, s.latency_max_ms);
    // Nothing encoded since: zeros, and the elapsed time.
    time.advance(2s);
    const auto empty = p->stats();
    EXPECT_EQ(empty.fresh_encodes + empty.repeat_encodes, 0U);
    EXPECT_EQ(empty.latency_max_ms, 0.0F);
    EXPECT_EQ(empty.encode_median_ms, 0.0F);
    EXPECT_FLOAT_EQ(empty.interval_s, std::chrono::duration<float>(time.now() - before).count());
}

TEST(SecondTier, OnlyEncodersWithRoomForASecondSession) {
    for (const auto& c : kEncoderCandidates) {
        const bool expected = c.name != "hevc_qsv" && c.name != "libopenh264";
        EXPECT_EQ(second_tier_supported(c.name), expected) << c.name;
    }
}

TEST_F(PipelineTest, SecondTierOpensReratesAndClosesOnTheSamePictures) {
    auto p = open(x264());
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->encode_second_tier().has_value()) << "no tier yet";
    ASSERT_TRUE(p->open_second_tier(true, 100'000).has_value());
    EXPECT_EQ(logs.lines("kt_video::encoder").back(), "second encoding tier opened at 100 kb/s");
    EXPECT_EQ(p->second_tier_bit_rate(), 300'000);

    std::vector<EncodedFrame> main;
    std::vector<EncodedFrame> second;
    auto step = [&](uint8_t value) {
        fake->updates.push_back(ScheduledUpdate{time.now(), false, value});
        auto f = next_frame(*p);
        ASSERT_TRUE(f.has_value());
        main.push_back(std::move(*f));
        if (auto t = p->encode_second_tier()) {
            second.push_back(std::move(*t));
        }
    };
    for (uint8_t i = 0; i < 4; ++i) {
        step(static_cast<uint8_t>(20 * i));
    }
    ASSERT_EQ(second.size(), 4U);
    EXPECT_TRUE(second.front().keyframe);
    for (size_t i = 0; i < second.size(); ++i) {
        EXPECT_EQ(second[i].pts, main[i].pts);
        EXPECT_EQ(second[i].captured_at, main[i].captured_at);
        EXPECT_FALSE(second[i].latency_us.has_value());
    }

    // Same rate again: nothing changes; a new (clamped) rate applies at the next tier encode.
    ASSERT_TRUE(p->open_second_tier(true, 100'000).has_value());
    ASSERT_TRUE(p->open_second_tier(true, 900'000'000).has_value());
    EXPECT_EQ(p->second_tier_bit_rate(), 300'000);
    step(200);
    EXPECT_EQ(p->second_tier_bit_rate(), 500'000'000);
    EXPECT_EQ(p->encoder_bit_rate(), 2'000'000) << "the main tier keeps its rate";

    auto decoder = open_decoder(VideoCodec::H264, DecoderAccel::Software);
    ASSERT_TRUE(decoder.has_value());
    for (const auto& f : second) {
        ASSERT_TRUE(decoder->decode(f.data, f.pts).has_value());
    }
    EXPECT_EQ(decoder->flush() + decoder->frames_decoded(), second.size());

    ASSERT_TRUE(p->open_second_tier(false, 0).has_value());
    EXPECT_FALSE(p->has_second_tier());
    step(210);
    EXPECT_EQ(second.size(), 5U);
    ASSERT_TRUE(p->open_second_tier(false, 0).has_value()) << "closing twice is harmless";
}

// A guest on the second tier lost a picture: the running tier encoder makes the keyframe, the
// main tier goes on without one, and nothing is opened again.
TEST_F(PipelineTest, SecondTierKeyframeComesFromItsRunningEncoder) {
    auto p = open(x264());
    ASSERT_TRUE(p.has_value());
    p->request_second_tier_keyframe(); // no tier: nothing to do
    ASSERT_TRUE(p->open_second_tier(true, 400'000).has_value());
    const auto openings = [&] {
        return std::ranges::count_if(logs.lines("kt_video::encoder"), [](const std::string& l) {
            return l.starts_with("second encoding tier opened");
        });
    };
    ASSERT_EQ(openings(), 1);

    struct Step {
        bool request; // a second-tier keyframe asked for before this picture
        bool main_key;
        bool second_key;
    };
    const Step steps[] = {
        {false, true, true}, // both tiers start with a keyframe
        {false, false, false},
        {true, false, true},
        {false, false, false},
    };
    uint8_t value = 0;
    for (const Step& s : steps) {
        if (s.request) {
            p->request_second_tier_keyframe();
        }
        fake->updates.push_back(ScheduledUpdate{time.now(), false, value += 30});
        auto main = next_frame(*p);
        ASSERT_TRUE(main.has_value());
        auto second = p->encode_second_tier();
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(main->keyframe, s.main_key) << int{value};
        EXPECT_EQ(second->keyframe, s.second_key) << int{value};
    }
    EXPECT_EQ(openings(), 1) << "the tier was opened again";
    EXPECT_EQ(p->second_tier_bit_rate(), 400'000);
}

TEST_F(PipelineTest, BitrateRequestsApplyAtTheNextEncode) {
    auto p = open(x264());
    ASSERT_TRUE(p.has_value());
    fake->updates.push_back(ScheduledUpdate{time.now(), false, 1});
    ASSERT_TRUE(next_frame(*p).has_value());
    p->request_bitrate(8'000'000);
    EXPECT_EQ(p->encoder_bit_rate(), 2'000'000);
    ASSERT_TRUE(next_frame(*p).has_value());
    EXPECT_EQ(p->encoder_bit_rate(), 8'000'000);
    EXPECT_EQ(p->encoder_rc_buffer_size(), 133'333);
    EXPECT_EQ(p->settings().bitrate, 8'000'000U);
}

// Without pacing (1000 fps asked) a buffer of one asked-for frame interval held a fiftieth of a
// real picture: it is sized for a common refresh until a second of frames has been counted, then
// for the rate they really come at (250 fps here).
TEST_F(PipelineTest, UnpacedBufferFollowsTheRealFrameRate) {
    auto s = x264();
    s.fps = 1000;
    s.bitrate = 20'000'000;
    auto p = open(s);
    ASSERT_TRUE(p.has_value());
    const auto start = time.now();
    for (int i = 0; i < 300; ++i) {
        fake->updates.push_back(ScheduledUpdate{start + i * 4ms, false, 1});
    }
    ASSERT_TRUE(next_frame(*p).has_value());
    EXPECT_EQ(p->encoder_rc_buffer_size(), 333'333); // 20 Mbit/s over 60 frames
    while (time.now() < start + 1100ms) {
        ASSERT_TRUE(next_frame(*p).has_value());
    }
    EXPECT_NEAR(static_cast<double>(p->encoder_rc_buffer_size()), 80'000, 2'000); // over 250

    // A paced pipeline keeps the buffer of its own rate.
    auto paced = open(x264());
    ASSERT_TRUE(paced.has_value());
    fake->updates.push_back(ScheduledUpdate{time.now(), false, 1});
    ASSERT_TRUE(next_frame(*paced).has_value());
    EXPECT_EQ(paced->encoder_rc_buffer_size(), 33'333); // 2 Mbit/s over 60 frames
}

// The software encoder codes each picture on several threads, and the picture still comes out
// of the step that encoded it: frame threads (FFmpeg's default kind) would hold the first
// pictures back and every later one by as many steps. A picture tall enough for several slices.
TEST_F(PipelineTest, EveryPictureComesOutOfTheStepThatEncodedIt) {
    auto s = x264();
    s.bitrate = 8'000'000;
    auto p = open(s, {}, 640, 368);
    ASSERT_TRUE(p.has_value()) << p.error().display();
    fake->pattern = [](const CaptureBox& box, uint8_t* dst, int stride, uint8_t value) {
        for (uint32_t y = 0; y < box.height; ++y) {
            for (uint32_t x = 0; x < box.width; ++x) {
                uint8_t* px = dst + static_cast<ptrdiff_t>(y) * stride + x * 4;
                px[0] = px[1] = px[2] = static_cast<uint8_t>((x / 4 + y / 4 + value) & 0xFF);
                px[3] = 255;
            }
        }
    };
    auto decoder = open_decoder(VideoCodec::H264, DecoderAccel::Software);
    ASSERT_TRUE(decoder.has_value());
    std::optional<DecodedPicture> last;
    uint8_t value = 0;
    for (int i = 0; i < 6; ++i) {
        value = static_cast<uint8_t>(i * 37);
        fake->updates.push_back(ScheduledUpdate{time.now() + 1ms, false, value});
        auto f = next_frame(*p);
        ASSERT_TRUE(f.has_value()) << "picture " << i;
        EXPECT_FALSE(f->repeat) << "picture " << i;
        EXPECT_EQ(f->keyframe, i == 0);
        EXPECT_EQ(p->frames_out(), p->fresh_encodes() + p->repeat_encodes()) << "picture " << i;
        ASSERT_TRUE(decoder->send_packet(f->data, f->pts).has_value());
        auto picture = present_decoded_frame(*decoder, Clock::now(), static_cast<uint64_t>(i));
        ASSERT_TRUE(picture.has_value());
        ASSERT_TRUE(picture->has_value()) << "picture " << i << " did not decode on its own";
        last = std::move(**picture);
    }
    // The slices make one whole picture: the last one's luma is the source's, band by band.
    ASSERT_EQ(last->width, 640U);
    ASSERT_EQ(last->height, 368U);
    long worst = 0;
    for (uint32_t y = 0; y < 368; ++y) {
        long row_error = 0;
        for (uint32_t x = 0; x < 640; ++x) {
            const int expected = (x / 4 + y / 4 + value) & 0xFF;
            row_error += std::abs(last->planes[0][y * 640 + x] - expected);
        }
        worst = std::max(worst, row_error / 640);
    }
    EXPECT_LE(worst, 4);
}

TEST_F(PipelineTest, PicturesOnTheSameTickGetConsecutiveTimes) {
    auto p = open(x264());
    ASSERT_TRUE(p.has_value());
    // The second picture is captured in the same 90 kHz tick as the first one (no time passes
    // on this clock while encoding) and waits for its slot: its base instant maps to the
    // same tick.
    fake->updates.push_back(ScheduledUpdate{time.now() + 1ms, false, 1});
    auto a = next_frame(*p);
    ASSERT_TRUE(a.has_value());
    fake->updates.push_back(ScheduledUpdate{time.now(), false, 2});
    auto b = next_frame(*p);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->pts, a->pts + 1);
}

} // namespace
} // namespace kt_video
