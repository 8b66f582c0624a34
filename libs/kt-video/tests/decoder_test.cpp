// The guest's half against Debian's ffmpeg and ffprobe as the reference: the scanners agree with
// ffprobe on streams ffmpeg made, and our encoder's output decodes to the same pictures in our
// decoder and in ffmpeg.

#include "bit_writer.hpp"
#include "fakes.hpp"
#include "kt_test_support/log_capture.hpp"
#include "kt_video/bitstream.hpp"
#include "kt_video/capture.hpp"
#include "kt_video/decoder.hpp"
#include "support/run.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kt_video {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
using testing::run;

// Owns a fresh directory and deletes it with its contents on destruction, so a test that returns
// early from a failed ASSERT leaves no files behind.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kt-video-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so it needs the writable buffer of a
        // std::string and not a literal.
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// A file that cannot be opened reads as an empty vector, not as an error.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Empty items in the middle are kept but a trailing separator adds none: "a,,b" gives three items,
// "a," gives one, and empty text gives none.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, sep)) {
        out.push_back(item);
    }
    return out;
}

// What ffprobe says about the first video stream of a file, kept in the form the scanners' results
// are compared with.
struct ProbedStream {
    uint32_t coded_width = 0;
    uint32_t coded_height = 0;
    std::string profile;
    std::string pix_fmt;
    struct Packet {
        // Byte offset in the file, so a packet can be cut straight out of the bytes read_file
        // returned.
        size_t pos;
        size_t size;
        bool key;
    };
    std::vector<Packet> packets;
};

// Runs ffprobe twice, once for the stream's properties as key=value lines and once for one CSV
// line per packet. Properties missing from the output keep their defaults, zero or empty.
ProbedStream ffprobe(const fs::path& file) {
    ProbedStream p;
    const auto stream = run("ffprobe -v error -select_streams v:0 -show_entries "
                            "stream=coded_width,coded_height,profile,pix_fmt -of default=nw=1 '" +
                            file.string() + "'");
    for (const auto& line : split(stream, '\n')) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const auto key = line.substr(0, eq);
        const auto value = line.substr(eq + 1);
        if (key == "coded_width") {
            p.coded_width = static_cast<uint32_t>(std::stoul(value));
        } else if (key == "coded_height") {
            p.coded_height = static_cast<uint32_t>(std::stoul(value));
        } else if (key == "profile") {
            p.profile = value;
        } else if (key == "pix_fmt") {
            p.pix_fmt = value;
        }
    }
    const auto packets = run("ffprobe -v error -show_entries packet=pos,size,flags -of csv=p=0 '" +
                             file.string() + "'");
    for (const auto& line : split(packets, '\n')) {
        const auto f = split(line, ',');
        if (f.size() >= 3) {
            // ffprobe prints the fields in its own order, size before pos, whatever order the
            // request names them in. Hence the second field is the offset and the first the size.
            p.packets.push_back(
                {std::stoul(f[1]), std::stoul(f[0]), f[2].find('K') != std::string::npos});
        }
    }
    return p;
}

// Each case has ffmpeg encode a test picture sequence, then compares parse_stream_info on the
// first packet and contains_keyframe on every packet with ffprobe's answers.
TEST(ScannersAgreeWithFfprobe, OnStreamsMadeByFfmpeg) {
    struct Case {
        const char* what;
        const char* encoder;
        const char* pix_fmt;
        const char* extra;
        VideoCodec codec;
        // The number the scanner must read from the parameter set; profile_name is ffprobe's text
        // for the same profile, which confirms that the encoder really produced the intended kind
        // of stream.
        uint8_t profile_idc;
        const char* profile_name;
        uint8_t chroma;
        uint8_t depth;
    };
    const Case cases[] = {
        {"libx264 4:2:0", "libx264", "yuv420p", "-bf 2", VideoCodec::H264, 100, "High", 1, 8},
        {"libx264 4:4:4", "libx264", "yuv444p", "-bf 0", VideoCodec::H264, 244,
         "High 4:4:4 Predictive", 3, 8},
        {"libx265 Main", "libx265", "yuv420p",
         "-preset ultrafast -x265-params log-level=none:pools=1:frame-threads=1", VideoCodec::Hevc,
         1, "Main", 1, 8},
        {"libx265 RExt 4:4:4", "libx265", "yuv444p",
         "-preset ultrafast -x265-params log-level=none:pools=1:frame-threads=1", VideoCodec::Hevc,
         4, "Rext", 3, 8},
        {"libx265 Main 10", "libx265", "yuv420p10le",
         "-preset ultrafast -x265-params log-level=none:pools=1:frame-threads=1", VideoCodec::Hevc,
         2, "Main 10", 1, 10},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir / "stream.bin";
        int status = 0;
        // -g 5 puts keyframes at most five pictures apart, so 12 pictures hold several keyframes
        // as well as pictures that are none. -y lets each case overwrite the file of the one
        // before.
        run(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc2=s=200x120:r=10 -frames:v 12 -c:v "
                        "{} -pix_fmt {} -g 5 "
                        "{} -f {} '{}' 2>&1",
                        c.encoder, c.pix_fmt, c.extra,
                        c.codec == VideoCodec::H264 ? "h264" : "hevc", file.string()),
            &status);
        ASSERT_EQ(status, 0);
        const Bytes bytes = read_file(file);
        const ProbedStream probed = ffprobe(file);
        // Checked with ASSERT because packets[0] is used below.
        ASSERT_EQ(probed.packets.size(), 12U);
        EXPECT_EQ(probed.profile, c.profile_name);

        // Only the first packet is handed over: it starts the file and carries the parameter sets
        // ahead of the first keyframe.
        const StreamInfo info =
            parse_stream_info(c.codec, std::span(bytes).first(probed.packets[0].size));
        ASSERT_TRUE(info.known());
        // H.264 sizes are read in whole macroblocks, the cropping not applied.
        const uint32_t align = c.codec == VideoCodec::H264 ? 16 : 1;
        // Rounds up to a multiple of align: with 16, a height of 120 becomes 128 and 128 stays
        // 128. With 1 the value is unchanged.
        EXPECT_EQ(info.width, (probed.coded_width + align - 1) / align * align);
        EXPECT_EQ(info.height, (probed.coded_height + align - 1) / align * align);
        EXPECT_EQ(info.profile, c.profile_idc);
        EXPECT_EQ(info.chroma_format, c.chroma);
        EXPECT_EQ(info.bit_depth, c.depth);

        size_t keys = 0;
        for (const auto& packet : probed.packets) {
            // subspan has undefined behaviour past the end, so the range is checked before the
            // cut.
            ASSERT_LE(packet.pos + packet.size, bytes.size());
            const auto unit = std::span(bytes).subspan(packet.pos, packet.size);
            EXPECT_EQ(contains_keyframe(c.codec, unit), packet.key) << "packet at " << packet.pos;
            keys += packet.key ? 1 : 0;
        }
        // Without this, a stream with a single keyframe would pass while hardly testing the
        // positive answer.
        EXPECT_GE(keys, 2U);
    }
}

// Table test of the pure choice: the candidates are returned in the order in which they are to be
// tried, and no device is opened.
TEST(DecoderChoice, CandidatesFollowTheProbeAndKtDecoder) {
    using A = DecoderAccel;
    struct Case {
        bool wants_444;
        // The accelerator that goes ahead of software for a 4:4:4 stream; with nullopt such a
        // stream has software as its only candidate.
        std::optional<A> probe;
        // The text of KT_DECODER, null when unset. Case does not matter, and a recognised name
        // becomes the only candidate. A readable but unknown name gives an empty list and not the
        // default one, while bytes that are not Unicode count as unset.
        const char* env;
        std::vector<A> expected;
    };
    const Case cases[] = {
        {false, std::nullopt, nullptr, {A::D3d11, A::Cuda, A::Software}},
        {true, std::nullopt, nullptr, {A::Software}},
        {true, A::Cuda, nullptr, {A::Cuda, A::Software}},
        {true, A::D3d11, nullptr, {A::D3d11, A::Software}},
        {false, std::nullopt, "sOfTwArE", {A::Software}},
        {false, std::nullopt, "NVDEC", {}},
        {false, std::nullopt, "D3D11VA", {}},
        {false, std::nullopt, "cuda", {A::Cuda}},
        {false, std::nullopt, "\xFF", {A::D3d11, A::Cuda, A::Software}}, // not Unicode: unset
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoder_candidates(c.wants_444, c.probe, c.env), c.expected)
            << (c.env ? c.env : "unset");
    }
}

// Relies on a machine without usable hardware decoders. The steps share the process-wide memory of
// refused devices, so their order matters: the second choice is quiet only because the first one
// has already met the refusals.
TEST(DecoderChoice, EndsInSoftwareHereAfterLoggingEachRefusalOnce) {
    kt_test_support::LogCapture logs;
    // A value inherited from the environment would replace the default candidates.
    unsetenv("KT_DECODER");
    auto d = choose_decoder_accel(VideoCodec::Hevc, false);
    ASSERT_TRUE(d.has_value()) << d.error().display();
    EXPECT_EQ(d->accel(), DecoderAccel::Software);
    // Another test of this process may have met the refusals first: each is said at most once.
    const auto first = logs.lines("kt_video::decoder");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), "video decoder Hevc via Software");
    // At most two refusals, for D3d11 and Cuda, plus the line naming the choice.
    EXPECT_LE(first.size(), 3U);
    // Written as i + 1 < size so that the last line, the choice itself, is left out.
    for (std::size_t i = 0; i + 1 < first.size(); ++i) {
        EXPECT_TRUE(first[i].starts_with("decoder accel ")) << first[i];
        EXPECT_NE(first[i].find(" unavailable: ffmpeg hwdevice: "), std::string::npos) << first[i];
    }
    {
        // The devices that refused are not asked again: the next stream opens in software at
        // once.
        kt_test_support::LogCapture again;
        auto second = choose_decoder_accel(VideoCodec::H264, false);
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(again.lines("kt_video::decoder"),
                  std::vector<std::string>{"video decoder H264 via Software"});
    }
    // Naming only a refused device keeps its refusal as the answer.
    setenv("KT_DECODER", "cuda", 1);
    auto cuda = choose_decoder_accel(VideoCodec::H264, false);
    ASSERT_FALSE(cuda.has_value());
    EXPECT_TRUE(cuda.error().display().starts_with("ffmpeg hwdevice: ")) << cuda.error().display();

    // An unknown name leaves no candidates at all, so there is no refusal to report and the error
    // is the general one.
    setenv("KT_DECODER", "NVDEC", 1);
    auto none = choose_decoder_accel(VideoCodec::H264, false);
    // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
    // variable set for later tests in this process.
    unsetenv("KT_DECODER");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(), "no decoder");

    // A 4:4:4 stream asks the probe first, which finds no hardware decoder here.
    auto soft444 = choose_decoder_accel(VideoCodec::Hevc, true);
    ASSERT_TRUE(soft444.has_value());
    EXPECT_EQ(soft444->accel(), DecoderAccel::Software);
    const auto after = logs.lines("kt_video::decoder");
    EXPECT_NE(std::find_if(after.begin(), after.end(),
                           [](const std::string& l) {
                               return l.starts_with("HEVC 4:4:4 hardware decoding: no (");
                           }),
              after.end());
}

// Encodes `frames` pictures of a moving pattern through the capture pipeline (x264).
struct EncodedRun {
    // One entry per unit the pipeline delivered; sources runs in parallel, so the tests that
    // compare pictures first check that both have the same length.
    std::vector<EncodedFrame> frames;
    std::vector<Bytes> sources; // BGRA of each picture
};

// Drives the real pipeline with a fake source and a fake clock, so no real display is needed. The
// pattern callback keeps a copy of every picture it draws, which later serves as the original for
// the quality check.
EncodedRun encode_pattern(uint32_t width, uint32_t height, int frames, uint64_t bitrate) {
    testing::FakeTime time;
    auto source = std::make_unique<testing::FakeSource>(time, width, height);
    // Taken before the unique_ptr is moved away. The move does not relocate the object, so the
    // pointer still serves to schedule updates while the pipeline holds the source.
    auto* fake = source.get();
    EncodedRun out;
    fake->pattern = [&](const CaptureBox& box, uint8_t* dst, int stride, uint8_t value) {
        Bytes copy(static_cast<size_t>(box.width) * box.height * 4);
        for (uint32_t y = 0; y < box.height; ++y) {
            for (uint32_t x = 0; x < box.width; ++x) {
                // Rows in dst are stride bytes apart, but those in copy are packed at width * 4,
                // so the two offsets are computed separately.
                uint8_t* px = dst + static_cast<ptrdiff_t>(y) * stride + x * 4;
                // The cast wraps at 256, which turns the ramp into a sawtooth: x = 100 and value =
                // 24 give 272, stored as 16.
                px[0] = static_cast<uint8_t>(x * 2 + value * 3);
                px[1] = static_cast<uint8_t>(y * 2 + value);
                // A checkerboard of 16-pixel squares whose red is either 20 or 220, adding hard
                // edges to the smooth ramps of the other two channels.
                px[2] = static_cast<uint8_t>(((x / 16 + y / 16 + value / 4) % 2) * 200 + 20);
                px[3] = 255;
                std::memcpy(copy.data() + (static_cast<size_t>(y) * box.width + x) * 4, px, 4);
            }
        }
        out.sources.push_back(std::move(copy));
    };
    EncoderSettings s;
    // Naming the encoder keeps the output independent of any hardware encoder on the machine.
    s.forced_encoder = "libx264";
    s.bitrate = bitrate;
    s.fps = 30;
    auto pipeline = open_capture_pipeline(s, 1s, {}, std::move(source), time);
    EXPECT_TRUE(pipeline.has_value());
    // ASSERT macros cannot be used in a function that returns a value, so a failed open is
    // recorded by EXPECT and an empty run is returned. Callers notice it through the frame count.
    if (!pipeline) {
        return out;
    }
    // Each round schedules one change 40 ms ahead on the fake clock, longer than the 33 ms between
    // frames at 30 fps, and then polls until a unit comes out. The limit of ten polls turns a
    // stalled pipeline into a missing frame instead of an endless loop.
    for (int i = 0; i < frames; ++i) {
        fake->updates.push_back(
            testing::ScheduledUpdate{time.now() + 40ms, false, static_cast<uint8_t>(i * 8)});
        for (int step = 0; step < 10; ++step) {
            auto r = capture_and_encode(*pipeline);
            EXPECT_TRUE(r.has_value());
            // The outer check is for an error, the inner one for a call that succeeded without
            // producing a frame.
            if (r && *r) {
                out.frames.push_back(std::move(**r));
                break;
            }
        }
    }
    return out;
}

// Hashes the planes one after another, as ffmpeg's framemd5 does with a raw frame. The results can
// match only if the planes carry no row padding.
std::string md5_of(const DecodedPicture& picture) {
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (const auto& plane : picture.planes) {
        av_md5_update(md5, plane.data(), plane.size());
    }
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    std::string hex;
    for (uint8_t b : digest) {
        // Two digits with a leading zero, so byte 10 becomes "0a" as in ffmpeg's output.
        hex += fmt::format("{:02x}", b);
    }
    return hex;
}

// PSNR of a full-range BT.709 I420 picture against the BGRA it was made from.
double psnr_against(const DecodedPicture& picture, const Bytes& bgra) {
    const int w = static_cast<int>(picture.width);
    const int h = static_cast<int>(picture.height);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    // Both sides are set to full range with the BT.709 matrix. Left at its defaults, swscale would
    // use another matrix and limited-range YUV, and the colour shift would be counted as coding
    // loss. The last three arguments are neutral: brightness 0, contrast and saturation 1.0 in
    // 16.16 fixed point.
    sws_setColorspaceDetails(sws, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
    const uint8_t* src[3] = {picture.planes[0].data(), picture.planes[1].data(),
                             picture.planes[2].data()};
    // The planes are packed, so the strides equal the widths, with chroma rounded up for odd
    // sizes.
    const int src_stride[3] = {w, (w + 1) / 2, (w + 1) / 2};
    Bytes back(static_cast<size_t>(w) * h * 4);
    uint8_t* dst[1] = {back.data()};
    const int dst_stride[1] = {w * 4};
    sws_scale(sws, src, src_stride, 0, h, dst, dst_stride);
    sws_freeContext(sws);
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < back.size(); ++i) {
        // Every fourth byte is alpha, which the video does not carry.
        if (i % 4 == 3) {
            continue;
        }
        const double d = static_cast<double>(back[i]) - static_cast<double>(bgra[i]);
        sum += d * d;
        ++n;
    }
    const double mse = sum / static_cast<double>(n);
    // Identical pictures would divide by zero, so they get a fixed 99 dB. A mean squared error of
    // about 65 gives 65025 / 65 = 1000, or 30 dB, the limit the round trip is held to.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Quality and correctness are checked apart: PSNR compares our pictures with the originals, and
// the MD5 lists compare them with what ffmpeg decodes from the same bytes.
TEST(RoundTrip, OurEncoderThroughOurDecoderMatchesFfmpegFrameForFrame) {
    const auto encoded = encode_pattern(160, 96, 12, 4'000'000);
    ASSERT_EQ(encoded.frames.size(), 12U);
    ASSERT_EQ(encoded.sources.size(), 12U);
    TempDir dir;
    const auto file = dir / "ours.h264";
    {
        // The inner scope closes the file, so all of it is written out before ffmpeg reads it.
        std::ofstream out(file, std::ios::binary);
        for (const auto& f : encoded.frames) {
            out.write(reinterpret_cast<const char*>(f.data.data()),
                      static_cast<std::streamsize>(f.data.size()));
        }
    }

    StreamDecoder stream;
    stream.label = "display 0";
    stream.codec = VideoCodec::H264;
    // Without an announced chroma, open_stream_decoder would not open anything.
    stream.announced_chroma = 0;
    std::vector<std::string> ours;
    double worst_psnr = 99;
    for (size_t i = 0; i < encoded.frames.size(); ++i) {
        const auto& data = encoded.frames[i].data;
        if (contains_keyframe(VideoCodec::H264, data)) {
            auto opened = open_stream_decoder(stream, data);
            ASSERT_TRUE(opened.has_value()) << opened.error().display();
            EXPECT_EQ(*opened, i == 0); // later keyframes repeat the same parameter set
        }
        ASSERT_TRUE(stream.decoder.has_value());
        ASSERT_TRUE(stream.decoder->send_packet(data, i).has_value());
        auto picture = present_decoded_frame(*stream.decoder, Clock::now(), i);
        ASSERT_TRUE(picture.has_value()) << picture.error().display();
        // Every unit must yield its picture at once: a decoder that held pictures back for
        // reordering would fail here on the first unit.
        ASSERT_TRUE(picture->has_value()) << "no picture for unit " << i;
        const DecodedPicture& p = **picture;
        EXPECT_EQ(p.id, i);
        EXPECT_EQ(p.width, 160U);
        EXPECT_EQ(p.height, 96U);
        EXPECT_EQ(p.layout, PlaneLayout::I420);
        EXPECT_TRUE(p.full_range);
        // The host converts with BT.709 and says so in the stream: the guest must read it back.
        EXPECT_EQ(p.matrix, ColourMatrix::Bt709);
        ours.push_back(md5_of(p));
        worst_psnr = std::min(worst_psnr, psnr_against(p, encoded.sources[i]));
    }
    std::cout << "round trip: 12 frames 160x96 at 4 Mb/s, worst PSNR "
              << fmt::format("{:.2f}", worst_psnr) << " dB\n";
    ::testing::Test::RecordProperty("worst_psnr_db", fmt::format("{:.2f}", worst_psnr));
    EXPECT_GT(worst_psnr, 30.0);

    const auto reference = run("ffmpeg -v error -i '" + file.string() + "' -f framemd5 - 2>&1");
    std::vector<std::string> theirs;
    // framemd5 prints header lines starting with '#', then one comma-separated line per frame with
    // the hash as its last field.
    for (const auto& line : split(reference, '\n')) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto fields = split(line, ',');
        std::string md5 = fields.back();
        // The fields are padded with spaces after the comma, which would spoil the string
        // comparison.
        md5.erase(0, md5.find_first_not_of(' '));
        theirs.push_back(md5);
    }
    // Comparing whole vectors also catches missing, extra or reordered pictures.
    EXPECT_EQ(ours, theirs);
}

// Takes one StreamDecoder through its states in turn: not announced, opened, unchanged, re-opened
// at a new size, and failed. Each step starts from the state the last one left. The returned bool
// tells whether this call opened a decoder.
TEST(StreamDecoding, OpensAtAnnouncedKeyframesAndReopensOnANewParameterSet) {
    kt_test_support::LogCapture logs;
    const auto small = encode_pattern(96, 64, 2, 2'000'000);
    const auto large = encode_pattern(128, 80, 2, 2'000'000);
    ASSERT_EQ(small.frames.size(), 2U);
    ASSERT_EQ(large.frames.size(), 2U);

    StreamDecoder stream;
    stream.label = "display 1";
    stream.codec = VideoCodec::H264;
    auto r = open_stream_decoder(stream, small.frames[0].data);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r); // nothing announced yet
    EXPECT_FALSE(stream.decoder.has_value());

    stream.announced_chroma = 0;
    r = open_stream_decoder(stream, small.frames[0].data);
    ASSERT_TRUE(r.has_value() && *r);
    EXPECT_EQ(stream.opens, 1U);
    r = open_stream_decoder(stream, small.frames[0].data); // same parameter set
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    // The low five bits of 0x65 are 5, an IDR slice; a sequence parameter set would have type 7.
    // With nothing to compare, the open decoder is kept.
    const Bytes idr_only = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    r = open_stream_decoder(stream, idr_only); // keyframe without a parameter set
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);

    ASSERT_TRUE(stream.decoder->send_packet(small.frames[0].data, 0).has_value());
    auto pic = present_decoded_frame(*stream.decoder, Clock::now(), 0);
    ASSERT_TRUE(pic.has_value() && pic->has_value());
    EXPECT_EQ((*pic)->width, 96U);

    // The stream changes size: re-opened, the new pictures come out at the new size.
    r = open_stream_decoder(stream, large.frames[0].data);
    ASSERT_TRUE(r.has_value() && *r);
    EXPECT_EQ(stream.opens, 2U);
    ASSERT_TRUE(stream.decoder->send_packet(large.frames[0].data, 1).has_value());
    pic = present_decoded_frame(*stream.decoder, Clock::now(), 1);
    ASSERT_TRUE(pic.has_value() && pic->has_value());
    EXPECT_EQ((*pic)->width, 128U);
    EXPECT_EQ((*pic)->height, 80U);

    const auto lines = logs.lines("kt_video::stream");
    // Five calls but two lines: those that opened nothing must not log on this target.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "display 1: decoding H264 4:2:0 8-bit 96x64 (profile 100) via software");
    EXPECT_EQ(
        lines[1],
        "display 1: stream changed to H264 4:2:0 8-bit 128x80 (profile 100), decoder re-opened via "
        "software (was H264 4:2:0 8-bit 96x64 (profile 100) via software)");

    // An opener that fails leaves the stream without a decoder until the next keyframe.
    stream.opener = [](VideoCodec, bool) -> std::expected<VideoDecoder, VideoError> {
        return std::unexpected(VideoError::message("decoder not compiled in"));
    };
    // The small picture's parameter set differs from the large one now in use, so a re-open is
    // attempted and reaches the failing opener.
    r = open_stream_decoder(stream, small.frames[0].data);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "decoder not compiled in");
    EXPECT_FALSE(stream.decoder.has_value());
    // The old description is dropped along with the decoder. If it stayed, a later keyframe with
    // that same set could pass for unchanged and nothing would be opened.
    EXPECT_FALSE(stream.last_info.known());
}

// A baseline H.264 sequence parameter set of the given size in macroblocks, in Annex-B form.
Bytes baseline_sps(uint64_t width_mbs, uint64_t height_mbs) {
    kt_video::testing::BitWriter w;
    // Type 7 header, profile 66, no constraint flags, level 62, then the ids and reference fields
    // as Exp-Golomb codes. Profile 66 carries no chroma or bit-depth fields; a High profile would
    // need them here.
    w.bits(0x67, 8).bits(66, 8).bits(0, 8).bits(62, 8).ue(0).ue(0).ue(2).ue(1).bit(0);
    // Sizes are coded minus one, so 1024 macroblocks are written as 1023 and both arguments must
    // be at least 1. The first flag declares frame-only coding, without which the height would
    // count pairs of macroblocks. The last two say that no cropping and no VUI follow.
    w.ue(width_mbs - 1).ue(height_mbs - 1).bit(1).bit(1).bit(0).bit(0);
    return kt_video::testing::annex_b(w.finish());
}

// A peer's parameter set asking for a picture beyond every level, or one the scanner cannot
// read, never reaches FFmpeg: the unit is dropped, counted and reported once. A real stream
// still decodes afterwards.
TEST(StreamDecoding, UnitsWithRefusedParameterSetsAreDropped) {
    kt_test_support::LogCapture logs;
    auto decoder = open_decoder(VideoCodec::H264, DecoderAccel::Software);
    ASSERT_TRUE(decoder.has_value());
    struct Case {
        const char* name;
        Bytes unit;
        bool dropped;
    };
    const Case cases[] = {
        // 16384 x 16384: each side within the scanner's 16,888, the area 7.5 times the bound.
        {"16k x 16k", baseline_sps(1024, 1024), true},
        {"cut off after the profile", {0, 0, 0, 1, 0x67, 0x42}, true},
        // 8192 x 4352 is the largest picture of the highest level: handed on to FFmpeg.
        {"largest level", baseline_sps(512, 272), false},
    };
    // The expected running total, 1, 2 and 2 after the three cases. Comparing after each unit
    // shows which one was counted, not just the final sum.
    uint64_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sent = decoder->send_packet(c.unit, 0);
        refused += c.dropped ? 1 : 0;
        EXPECT_EQ(decoder->refused_units(), refused);
        // For the accepted unit only the counter is checked, because a lone parameter set holds no
        // picture and its send result is left open.
        if (c.dropped) {
            EXPECT_TRUE(sent.has_value()); // dropped quietly: the stream goes on
        }
    }
    size_t warnings = 0;
    for (const auto& line : logs.lines()) {
        warnings += line.level == kt_core::log::Level::Warn &&
                    line.message.find("refused") != std::string::npos;
    }
    // Two units were refused, but the warning appears once per decoder, so a peer sending many of
    // them cannot flood the log.
    EXPECT_EQ(warnings, 1U);

    const auto encoded = encode_pattern(96, 64, 1, 2'000'000);
    ASSERT_EQ(encoded.frames.size(), 1U);
    // A new decoder, because the first one has taken in the huge parameter set; its own refusal
    // counter starts at zero.
    auto fresh = open_decoder(VideoCodec::H264, DecoderAccel::Software);
    ASSERT_TRUE(fresh.has_value());
    ASSERT_TRUE(fresh->decode(encoded.frames[0].data, 0).has_value());
    fresh->flush();
    EXPECT_EQ(fresh->frames_decoded(), 1U);
    EXPECT_EQ(fresh->refused_units(), 0U);
}

TEST(StreamDecoding, AChromaChangeReopensForTheNewFormat) {
    TempDir dir;
    const auto file = dir / "444.h264";
    int status = 0;
    run(fmt::format("ffmpeg -v error -y -f lavfi -i testsrc2=s=96x64:r=10 -frames:v 1 -c:v libx264 "
                    "-pix_fmt yuv444p "
                    "-tune zerolatency -f h264 '{}' 2>&1",
                    file.string()),
        &status);
    ASSERT_EQ(status, 0);
    const Bytes unit444 = read_file(file);
    const auto encoded = encode_pattern(96, 64, 1, 2'000'000);
    ASSERT_EQ(encoded.frames.size(), 1U);

    StreamDecoder stream;
    stream.codec = VideoCodec::H264;
    stream.announced_chroma = 0;
    // value_or(false) makes an error and a call that opened nothing fail the same assertion.
    ASSERT_TRUE(open_stream_decoder(stream, encoded.frames[0].data).value_or(false));
    ASSERT_TRUE(stream.decoder->send_packet(encoded.frames[0].data, 0).has_value());
    auto pic = present_decoded_frame(*stream.decoder, Clock::now(), 0);
    ASSERT_TRUE(pic.has_value() && pic->has_value());
    EXPECT_EQ((*pic)->layout, PlaneLayout::I420);

    std::vector<std::pair<VideoCodec, bool>> opened_with;
    // Records what the stream asks for, then opens a software decoder as usual, so the decoding
    // below is real.
    stream.opener = [&](VideoCodec codec, bool wants_444) {
        opened_with.emplace_back(codec, wants_444);
        return open_decoder(codec, DecoderAccel::Software);
    };
    // Codec and size stay the same and announced_chroma is still 0, so the request for 4:4:4 must
    // come from the unit's own parameter set.
    ASSERT_TRUE(open_stream_decoder(stream, unit444).value_or(false));
    EXPECT_EQ(opened_with, (std::vector<std::pair<VideoCodec, bool>>{{VideoCodec::H264, true}}));
    EXPECT_EQ(stream.last_info.chroma_format, 3);
    ASSERT_TRUE(stream.decoder->send_packet(unit444, 1).has_value());
    pic = present_decoded_frame(*stream.decoder, Clock::now(), 1);
    ASSERT_TRUE(pic.has_value() && pic->has_value());
    EXPECT_EQ((*pic)->layout, PlaneLayout::I444);
    // A full-size chroma plane has 6144 samples; 4:2:0 would give 48 x 32 = 1536.
    EXPECT_EQ((*pic)->planes[2].size(), 96U * 64U);
}

// Feeds one decoder a run of damaged units without resetting it in between, so damage that lingers
// in its state is exercised too.
TEST(StreamDecoding, CorruptAndTruncatedUnitsNeverCrash) {
    const auto encoded = encode_pattern(96, 64, 4, 2'000'000);
    ASSERT_EQ(encoded.frames.size(), 4U);
    auto d = open_decoder(VideoCodec::H264, DecoderAccel::Software);
    ASSERT_TRUE(d.has_value());
    uint64_t id = 0;
    // The id advances even when a unit is rejected, so no two units share one.
    auto feed = [&](const Bytes& unit) {
        // Errors are fine; a crash or a sanitizer report is not.
        if (d->send_packet(unit, id).has_value()) {
            (void)present_decoded_frame(*d, Clock::now(), id);
        }
        ++id;
    };
    for (const auto& f : encoded.frames) {
        feed(Bytes(f.data.begin(), f.data.begin() + static_cast<ptrdiff_t>(f.data.size() / 2)));
        Bytes flipped = f.data;
        // Starts at 8 to leave the beginning of the unit readable, so that the damage reaches the
        // parsing behind it. XOR with a non-zero value changes every byte it touches.
        for (size_t i = 8; i < flipped.size(); i += 7) {
            flipped[i] ^= 0x5A;
        }
        feed(flipped);
        feed(Bytes{});
        // A start code with nothing after it, the shortest input that looks like the beginning of
        // a unit.
        feed(Bytes{0, 0, 1});
    }
    // Good units afterwards still decode.
    ASSERT_TRUE(d->send_packet(encoded.frames[0].data, id).has_value());
    // The unit just sent is the first of the run, a keyframe, so it needs none of the damaged
    // pictures before it.
    auto pic = present_decoded_frame(*d, Clock::now(), id);
    ASSERT_TRUE(pic.has_value());
    EXPECT_TRUE(pic->has_value());
}

// Uses 10-bit 4:2:0 as the format that cannot be passed on directly.
TEST(StreamDecoding, PicturesOutsideTheDirectFormatsAreConvertedTo444) {
    TempDir dir;
    const auto file = dir / "ten.hevc";
    int status = 0;
    run(fmt::format(
            "ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=10 -frames:v 1 -c:v libx265 -preset "
            "ultrafast "
            "-x265-params log-level=none:bframes=0:pools=1 -pix_fmt yuv420p10le -f hevc '{}' 2>&1",
            file.string()),
        &status);
    ASSERT_EQ(status, 0);
    const Bytes unit = read_file(file);
    auto d = open_decoder(VideoCodec::Hevc, DecoderAccel::Software);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->send_packet(unit, 7).has_value());
    auto pic = present_decoded_frame(*d, Clock::now(), 7);
    ASSERT_TRUE(pic.has_value());
    ASSERT_TRUE(pic->has_value());
    EXPECT_EQ((*pic)->layout, PlaneLayout::I444);
    ASSERT_EQ((*pic)->planes.size(), 3U);
    // One byte per sample at full size, 3072 bytes. The source's own chroma plane would be 32 x 24
    // samples of two bytes, 1536 in all, so the size shows that both depth and subsampling were
    // converted.
    EXPECT_EQ((*pic)->planes[1].size(), 64U * 48U);
}

} // namespace
} // namespace kt_video
