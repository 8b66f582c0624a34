// Media between aiortc and our Rtc over loopback UDP, both ways. aiortc answers the host's offer
// and decodes our H.264 and Opus with its own decoders; then aiortc offers a file made by ffmpeg
// through its MediaPlayer, re-encoded by its own encoders, and we decode what it sends with the
// video and audio engines' decoders.

#include "child.hpp"
#include "host_lines.hpp"
#include "media_peer.hpp"
#include "temp_dir.hpp"
#include "tools.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <sstream>

using namespace kt_webrtc;
using namespace std::chrono_literals;

namespace {

const char* kPython = "/usr/bin/python3";
const char* kScript = "tests/interop/aiortc_media.py";

bool have_aiortc_tools() {
    return std::filesystem::exists(kPython) && run_tool({kPython, "-c", "import aiortc"}).ok &&
           run_tool({"ffmpeg", "-version"}).ok;
}

// What aiortc decoded so far, by mid: "frames <mid> <kind> <count> <width> <height>".
struct Decoded {
    std::string kind;
    uint64_t frames = 0;
    uint32_t width = 0, height = 0;
};

// Runs our side until `done` holds, the time is up or something goes wrong; lines the peer
// prints go to `on_line`.
template <typename Done, typename OnLine>
void run_until(MediaPeer& peer, ChildProcess& child, Done done, OnLine on_line) {
    // A run takes a few seconds; the margin is for a machine busy with other tests.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && peer.problems.empty() && std::chrono::steady_clock::now() < deadline) {
        auto wait = peer.step();
        pollfd fds[2] = {{peer.udp.fd, POLLIN, 0}, {child.stdout_fd(), POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
            continue;
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            // The peer runs until we close its stdin: an end before that is its failure, and a
            // closed pipe would otherwise wake this loop at once until the deadline.
            if (!take_lines(child, on_line)) {
                peer.problems.push_back("aiortc ended its output");
            }
        }
        if (fds[0].revents & POLLIN) {
            peer.receive();
        }
    }
}

} // namespace

TEST(AiortcInterop, AiortcDecodesOurVideoAndAudio) {
    if (!have_aiortc_tools()) {
        GTEST_SKIP() << "python3-aiortc or ffmpeg not installed";
    }
    TempDir dir("kt-webrtc-aiortc");
    auto clip = h264_clip(dir.path);
    ASSERT_EQ(clip.size(), 30u);
    Udp udp;
    Rtc host(media_config(), std::chrono::steady_clock::now());
    ASSERT_TRUE(host.sdp().add_local_candidate(*Candidate::host(udp.local, "udp")));
    auto lines = declare_host(host);
    auto offer = host.sdp().create_offer();
    ASSERT_TRUE(offer);

    auto aiortc_started = start_child({kPython, kScript, "receive"});

    ASSERT_TRUE(aiortc_started) << aiortc_started.error();

    auto& aiortc = *aiortc_started;
    write_block(aiortc, offer->offer.to_sdp_string());
    auto text = read_block(aiortc, 40s);
    ASSERT_TRUE(text);
    ASSERT_EQ(apply_answer(host, std::move(offer->pending), *text), "");

    MediaPeer peer(host, udp);
    ASSERT_TRUE(peer.send_video(lines.video, clip)) << *text;
    // aiortc's Opus decoder takes 20 ms frames only.
    ASSERT_TRUE(peer.send_audio(lines.audio, 960)) << *text;
    std::map<std::string, Decoded> decoded;
    run_until(
        peer, aiortc,
        [&] { return decoded[lines.video].frames >= 60 && decoded[lines.audio].frames >= 50; },
        [&](const std::string& line) {
            std::istringstream in(line);
            std::string what, mid;
            in >> what >> mid;
            if (what != "frames") {
                peer.problems.push_back(line);
                return;
            }
            auto& d = decoded[mid];
            in >> d.kind >> d.frames >> d.width >> d.height;
        });
    ASSERT_TRUE(peer.problems.empty()) << peer.problems.front();
    const auto& v = decoded[lines.video];
    const auto& a = decoded[lines.audio];
    SCOPED_TRACE(::testing::Message()
                 << "sent " << peer.units_sent << " units, " << peer.opus_sent
                 << " Opus packets; aiortc decoded " << v.frames << " video frames of " << v.width
                 << "x" << v.height << " and " << a.frames << " audio frames");
    EXPECT_EQ(v.kind, "video");
    EXPECT_GE(v.frames, 60u);
    EXPECT_EQ(v.width, 320u);
    EXPECT_EQ(v.height, 240u);
    // aiortc asks for a keyframe when it cannot decode.
    EXPECT_EQ(peer.keyframe_requests, 0u);
    EXPECT_EQ(a.kind, "audio");
    EXPECT_GE(a.frames, 50u);
}

TEST(AiortcInterop, WeDecodeAiortcsVideoAndAudio) {
    if (!have_aiortc_tools()) {
        GTEST_SKIP() << "python3-aiortc or ffmpeg not installed";
    }
    TempDir dir("kt-webrtc-aiortc");
    auto file = dir.path / "clip.mkv";
    auto made =
        run_tool({"ffmpeg",  "-v",        "error",      "-y",
                  "-f",      "lavfi",     "-i",         "testsrc2=size=320x240:rate=30",
                  "-f",      "lavfi",     "-i",         "sine=frequency=440:sample_rate=48000",
                  "-t",      "10",        "-c:v",       "libx264",
                  "-preset", "ultrafast", "-pix_fmt",   "yuv420p",
                  "-c:a",    "libopus",   file.string()});
    ASSERT_TRUE(made.ok) << made.output;
    auto aiortc_started = start_child({kPython, kScript, "send", file.string()});
    ASSERT_TRUE(aiortc_started) << aiortc_started.error();
    auto& aiortc = *aiortc_started;
    Udp udp;
    Rtc guest(media_config(), std::chrono::steady_clock::now());
    ASSERT_TRUE(guest.sdp().add_local_candidate(*Candidate::host(udp.local, "udp")));
    std::optional<SdpOffer> offer;
    std::string offer_text;
    ASSERT_EQ(answer_peers_offer(guest, aiortc, offer, offer_text), "");

    MediaPeer peer(guest, udp);
    run_until(
        peer, aiortc,
        [&] {
            return peer.video_decoder && peer.video_decoder->frames_decoded() >= 30 &&
                   peer.opus_decoded >= 50;
        },
        [&](const std::string& line) {
            if (line != "ok") {
                peer.problems.push_back(line);
            }
        });
    ASSERT_TRUE(peer.problems.empty()) << peer.problems.front() << "\n" << offer_text;
    SCOPED_TRACE(::testing::Message()
                 << "video units " << peer.units_received << " (keyframes " << peer.keyframe_units
                 << ", errors " << peer.unit_errors << "), Opus packets " << peer.opus_received
                 << " (decoded " << peer.opus_decoded << ")\n"
                 << offer_text);
    ASSERT_TRUE(peer.video_decoder);
    EXPECT_GE(peer.keyframe_units, 1u);
    EXPECT_EQ(peer.unit_errors, 0u);
    EXPECT_GE(peer.video_decoder->frames_decoded(), 30u);
    EXPECT_GE(peer.opus_decoded, 50u);
    EXPECT_EQ(peer.opus_decoded, peer.opus_received);
}
