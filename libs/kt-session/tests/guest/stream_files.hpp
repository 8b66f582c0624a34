#pragma once
// Short test streams made by ffmpeg for the scripted host: a test picture, one keyframe at the
// start, access unit delimiters.

#include "kt_test_support/child.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kt_session::guest::testing {

using namespace std::chrono_literals;

struct StreamFiles {
    std::filesystem::path dir;
    StreamFiles() {
        char tmpl[] = "/tmp/kt-guest-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~StreamFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // 30 frames, one keyframe at the start, with access unit delimiters.
    bool make(const std::string& name, const std::string& size, bool hevc) {
        std::vector<std::string> argv = {
            "ffmpeg",    "-hide_banner", "-loglevel", "error",
            "-f",        "lavfi",        "-i",        "testsrc=size=" + size + ":rate=30",
            "-frames:v", "30",           "-pix_fmt",  "yuv420p"};
        if (hevc) {
            for (const char* a : {"-c:v", "libx265", "-x265-params",
                                  "keyint=1000:aud=1:bframes=0:log-level=error", "-f", "hevc"}) {
                argv.emplace_back(a);
            }
        } else {
            for (const char* a : {"-c:v", "libx264", "-bf", "0", "-g", "1000", "-x264-params",
                                  "aud=1", "-f", "h264"}) {
                argv.emplace_back(a);
            }
        }
        argv.push_back((dir / name).string());
        auto done = kt_test_support::run_command(argv, 60s);
        return done && done->status.success();
    }
};

} // namespace kt_session::guest::testing
