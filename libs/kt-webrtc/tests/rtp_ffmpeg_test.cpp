// Packetizer round trip against an independent decoder: streams made by ffmpeg's libx264 and
// libx265, split into access units, packetized, depacketized and decoded again; the decoded
// frames' checksums must equal those of the source stream.

#include "annex_b_clip.hpp"
#include "rtp/packetizer.hpp"
#include "tools.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

using namespace kt_webrtc::rtp;
namespace fs = std::filesystem;

namespace {

// Frame checksum lines only: the header names the input and its stream parameters.
std::string framemd5(const fs::path& file, const char* format) {
    std::string all = run_tool({"ffmpeg", "-v", "error", "-f", format, "-i", file.string(), "-f",
                                "framemd5", "-"})
                          .output;
    std::string lines;
    size_t pos = 0;
    // Every kept line gets its own newline, also a last one that had none, so counting newlines in
    // the result counts frames. Without a further newline, pos moves to the end and the loop
    // stops.
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        std::string line = all.substr(pos, end - pos);
        if (!line.empty() && line[0] != '#') {
            lines += line + "\n";
        }
        pos = end == std::string::npos ? all.size() : end + 1;
    }
    return lines;
}

class FfmpegRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        if (!run_tool({"ffmpeg", "-version"}).ok) {
            GTEST_SKIP() << "ffmpeg is not installed";
        }
        // mkdtemp writes the final name over the X characters, so this has to be a writable array,
        // not a pointer to a literal.
        char tmpl[] = "/tmp/kt-rtp-ffmpeg-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        // TearDown also runs after SetUp has skipped or failed, when dir_ is still empty and there
        // is nothing to remove.
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }
    fs::path dir_;
};

} // namespace

TEST_F(FfmpegRoundTrip, H264AndHevcSurvivePacketizing) {
    struct Case {
        const char* name;
        bool hevc;
        uint8_t mode;
        size_t max_payload;
    } cases[] = {
        {"h264 mode 1", false, 1, 1200},       {"h264 mode 1 small MTU (FU-A)", false, 1, 160},
        {"h264 mode 0", false, 0, 1200},       {"hevc", true, 1, 1200},
        {"hevc small MTU (FU)", true, 1, 160},
    };
    const std::vector<std::string> source = {
        "ffmpeg",    "-v",    "error",    "-y",
        "-f",        "lavfi", "-i",       "testsrc2=size=176x144:rate=25",
        "-frames:v", "24",    "-pix_fmt", "yuv420p"};
    // The source arguments end with the input and the frame options; encoder options and the
    // output name must follow them, so they are appended to a copy.
    auto with = [&](std::vector<std::string> more) {
        auto argv = source;
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    fs::path h264 = dir_ / "src.h264", hevc = dir_ / "src.hevc";
    auto made_h264 =
        run_tool(with({"-c:v", "libx264", "-preset", "ultrafast", "-g", "12", "-bf", "2",
                       "-threads", "1", "-x264-params", "aud=1", "-f", "h264", h264.string()}));
    ASSERT_TRUE(made_h264.ok) << made_h264.output;
    auto made_hevc = run_tool(
        with({"-c:v", "libx265", "-preset", "ultrafast", "-g", "12", "-x265-params",
              "aud=1:log-level=error:pools=none:frame-threads=1", "-f", "hevc", hevc.string()}));
    ASSERT_TRUE(made_hevc.ok) << made_hevc.output;
    const std::string expected_h264 = framemd5(h264, "h264");
    const std::string expected_hevc = framemd5(hevc, "hevc");
    for (const auto& c : cases) {
        fs::path src = c.hevc ? hevc : h264;
        const char* format = c.hevc ? "hevc" : "h264";
        auto aus = access_units(read_file(src), c.hevc);
        ASSERT_GE(aus.size(), 24u) << c.name;
        std::vector<uint8_t> rebuilt;
        bool fragmented = false;
        for (const auto& au : aus) {
            Payloads p;
            if (c.hevc) {
                // The mode of the HEVC rows is not passed on. Being 1, it keeps them out of the
                // mode 0 check below.
                packetize_h265(au, c.max_payload, p);
            } else {
                packetize_h264(au, c.max_payload, c.mode, p);
            }
            for (const auto& x : p) {
                // H.264 keeps the type in the low five bits, where 28 is FU-A. H.265 keeps it in
                // the six bits below the top one, where 49 is a fragment: a first byte of 0x62
                // gives 49.
                uint8_t type = c.hevc ? (x[0] >> 1) & 0x3f : x[0] & 0x1f;
                fragmented |= type == (c.hevc ? 49 : 28);
            }
            std::vector<std::span<const uint8_t>> parts(p.begin(), p.end());
            auto back = c.hevc ? depacketize_h265(parts) : depacketize_h264(parts);
            ASSERT_TRUE(back) << c.name;
            rebuilt.insert(rebuilt.end(), back->begin(), back->end());
        }
        // Only the small limit is sure to force fragments. This check proves that the fragment
        // path was really taken, which equal checksums alone would not show.
        if (c.max_payload < 1000) {
            EXPECT_TRUE(fragmented) << c.name;
        }
        if (c.mode == 0) {
            EXPECT_FALSE(fragmented) << c.name;
        }
        fs::path out = dir_ / (std::string("out.") + format);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before ffmpeg opens the file.
        std::ofstream(out, std::ios::binary)
            .write(reinterpret_cast<const char*>(rebuilt.data()),
                   static_cast<std::streamsize>(rebuilt.size()));
        const std::string& expected = c.hevc ? expected_hevc : expected_h264;
        // If ffmpeg failed on both files, two empty strings would compare equal. Requiring 24
        // lines, one for each source frame, rules that out.
        EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 24) << c.name;
        // Comparing decoded frames rather than bytes lets start codes of another length in the
        // source pass, as long as the pictures are the same.
        EXPECT_EQ(framemd5(out, format), expected) << c.name;
    }
}
