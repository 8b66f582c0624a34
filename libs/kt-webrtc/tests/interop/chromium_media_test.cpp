// Media between headless chromium and our Rtc over loopback UDP, both ways. Chromium answers the
// host's offer and decodes our H.264 and Opus, which its statistics show; then chromium offers
// its fake camera and microphone and we decode what it sends with the video and audio engines'
// decoders.

#include "chromium.hpp"
#include "host_lines.hpp"
#include "http.hpp"
#include "media_peer.hpp"
#include "tools.hpp"

#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <sstream>

using namespace kt_webrtc;
using namespace std::chrono_literals;

namespace {

// The statistics chromium reports every half second, one line each:
//   "inbound <mid> video <mime> <framesReceived> <framesDecoded> <keyFramesDecoded>
//    <framesDropped>"
//   "inbound <mid> audio <mime> <packetsReceived> <totalSamplesReceived> <concealedSamples>"
//   "clock <kind> <remoteTimestamp - Date.now() in ms>" (the Sender Report's NTP time).
const char* kReportStats = R"(
const report = async (pc) => {
  const stats = await pc.getStats();
  const lines = [];
  stats.forEach((s) => {
    if (s.type === 'inbound-rtp') {
      const mime = s.codecId && stats.get(s.codecId) ? stats.get(s.codecId).mimeType : 'none';
      const counts = s.kind === 'video'
        ? [s.framesReceived, s.framesDecoded, s.keyFramesDecoded, s.framesDropped]
        : [s.packetsReceived, s.totalSamplesReceived, s.concealedSamples];
      lines.push(['inbound', s.mid, s.kind, mime, ...counts.map((v) => v || 0)].join(' '));
    } else if (s.type === 'remote-outbound-rtp' && s.remoteTimestamp) {
      lines.push(['clock', s.kind, Math.round(s.remoteTimestamp - Date.now())].join(' '));
    }
  });
  await post('/stats', lines.join('\n'));
};
)";

const char* kPost = "const post = (path, body) => fetch(path, {method: 'POST', body});\n"
                    "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n";

// Answers our offer, plays what arrives and reports its statistics.
std::string receiving_page(const std::string& offer) {
    return std::string("<!doctype html><html><body><script>\n") + kPost + kReportStats +
           "const offer = " + js_string(offer) +
           ";\n"
           "(async () => {\n"
           "  const pc = new RTCPeerConnection({iceServers: []});\n"
           "  pc.ontrack = (e) => {\n"
           "    const el = document.createElement(e.track.kind);\n"
           "    el.srcObject = new MediaStream([e.track]);\n"
           "    document.body.appendChild(el);\n"
           "    el.play().catch(() => {});\n"
           "  };\n"
           "  await pc.setRemoteDescription({type: 'offer', sdp: offer});\n"
           "  await pc.setLocalDescription(await pc.createAnswer());\n"
           "  while (pc.iceGatheringState !== 'complete') await sleep(20);\n"
           "  await post('/answer', pc.localDescription.sdp);\n"
           "  while (true) { await sleep(500); await report(pc); }\n"
           "})().catch((e) => post('/log', 'error ' + e));\n"
           "</script></body></html>\n";
}

// Offers its fake camera and microphone; our answer comes back as the reply to the offer.
std::string sending_page() {
    return std::string("<!doctype html><html><body><script>\n") + kPost +
           "(async () => {\n"
           "  const s = await navigator.mediaDevices.getUserMedia(\n"
           "      {audio: true, video: {width: 320, height: 240, frameRate: 30}});\n"
           "  const pc = new RTCPeerConnection({iceServers: []});\n"
           "  for (const t of s.getTracks()) pc.addTrack(t, s);\n"
           "  await pc.setLocalDescription(await pc.createOffer());\n"
           "  while (pc.iceGatheringState !== 'complete') await sleep(20);\n"
           "  const answer = await (await post('/offer', pc.localDescription.sdp)).text();\n"
           "  await pc.setRemoteDescription({type: 'answer', sdp: answer});\n"
           "})().catch((e) => post('/log', 'error ' + e));\n"
           "</script></body></html>\n";
}

struct VideoSeen {
    std::string mime;
    uint64_t received = 0, decoded = 0, keyframes = 0, dropped = 0;
};
struct AudioSeen {
    std::string mime;
    uint64_t packets = 0, samples = 0, concealed = 0;
};
struct ChromiumStats {
    std::map<std::string, VideoSeen> video; // by mid
    std::map<std::string, AudioSeen> audio;
    std::map<std::string, int64_t> clock_offset_ms; // by kind

    void read(const std::string& text) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            std::string what, mid, kind;
            in >> what;
            if (what == "clock") {
                int64_t offset = 0;
                in >> kind >> offset;
                clock_offset_ms[kind] = offset;
            } else if (what == "inbound") {
                in >> mid >> kind;
                if (kind == "video") {
                    auto& v = video[mid];
                    in >> v.mime >> v.received >> v.decoded >> v.keyframes >> v.dropped;
                } else {
                    auto& a = audio[mid];
                    in >> a.mime >> a.packets >> a.samples >> a.concealed;
                }
            }
        }
    }
};

bool have_tools() {
    return std::filesystem::exists(kChromium) && run_tool({"ffmpeg", "-version"}).ok;
}

} // namespace

TEST(ChromiumInterop, ChromiumDecodesOurVideoAndAudio) {
    if (!have_tools()) {
        GTEST_SKIP() << "chromium or ffmpeg not installed";
    }
    TempDir profile("kt-webrtc-chromium");
    auto clip = h264_clip(profile.path);
    ASSERT_EQ(clip.size(), 30u);
    Udp udp;
    Http http;
    Rtc host(media_config(), std::chrono::steady_clock::now());
    ASSERT_TRUE(host.sdp().add_local_candidate(*Candidate::host(udp.local, "udp")));
    auto lines = declare_host(host);
    auto offer = host.sdp().create_offer();
    ASSERT_TRUE(offer);
    auto html = receiving_page(offer->offer.to_sdp_string());
    // Runs until the test ends.
    auto browser = start_child(chromium_command(profile, http.port));
    ASSERT_TRUE(browser) << browser.error();

    std::optional<PendingOffer> pending(std::move(offer->pending));
    // Two loops of the clip, then audio alone: every frame sent must come out decoded, however
    // long a busy machine takes to decode them.
    MediaPeer peer(host, udp);
    peer.units_to_send = 60;
    ChromiumStats stats;
    auto done = [&] {
        const auto& v = stats.video[lines.video];
        const auto& a = stats.audio[lines.audio];
        return v.decoded >= 60 && a.samples - std::min(a.samples, a.concealed) >= 48000 &&
               stats.clock_offset_ms.contains("audio");
    };
    // A run takes a few seconds; the margin is for a machine busy with other tests.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && peer.problems.empty() && std::chrono::steady_clock::now() < deadline) {
        auto wait = peer.step();
        pollfd fds[2] = {{udp.fd, POLLIN, 0}, {http.fd, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            auto post = http.serve(html);
            if (post && post->first == "/answer" && pending) {
                auto error = apply_answer(host, std::move(*pending), post->second);
                pending.reset();
                ASSERT_EQ(error, "");
                ASSERT_TRUE(peer.send_video(lines.video, clip)) << post->second;
                ASSERT_TRUE(peer.send_audio(lines.audio)) << post->second;
            } else if (post && post->first == "/stats") {
                stats.read(post->second);
            } else if (post) {
                peer.problems.push_back(post->second);
            }
        }
        if (fds[0].revents & POLLIN) {
            peer.receive();
        }
    }
    ASSERT_TRUE(peer.problems.empty()) << peer.problems.front();
    const auto& v = stats.video[lines.video];
    const auto& a = stats.audio[lines.audio];
    SCOPED_TRACE(::testing::Message()
                 << "sent " << peer.units_sent << " units, " << peer.opus_sent
                 << " Opus packets; chromium: video " << v.mime << " received " << v.received
                 << " decoded " << v.decoded << " keyframes " << v.keyframes << " dropped "
                 << v.dropped << "; audio " << a.mime << " packets " << a.packets << " samples "
                 << a.samples << " concealed " << a.concealed);
    EXPECT_EQ(v.mime, "video/H264");
    // A frame that fails to decode is dropped or left undecoded, and chromium asks for a
    // keyframe.
    EXPECT_EQ(v.received, 60u);
    EXPECT_EQ(v.decoded, 60u);
    EXPECT_EQ(v.keyframes, 2u); // the clip starts on an IDR
    EXPECT_EQ(v.dropped, 0u);
    EXPECT_EQ(peer.keyframe_requests, 0u);
    EXPECT_EQ(a.mime, "audio/opus");
    // Samples counted as received include what chromium made up for late or missing packets;
    // a second of them must be our tone decoded.
    EXPECT_GE(a.samples - std::min(a.samples, a.concealed), 48000u);
    // The Sender Reports' NTP time is the wall clock: chromium's reading of it is at most a
    // report interval and the path old.
    EXPECT_LE(std::abs(stats.clock_offset_ms["audio"]), 2000);
}

TEST(ChromiumInterop, WeDecodeChromiumsCameraAndMicrophone) {
    if (!have_tools()) {
        GTEST_SKIP() << "chromium or ffmpeg not installed";
    }
    TempDir profile("kt-webrtc-chromium");
    Udp udp;
    Http http;
    Rtc guest(media_config(), std::chrono::steady_clock::now());
    ASSERT_TRUE(guest.sdp().add_local_candidate(*Candidate::host(udp.local, "udp")));
    auto html = sending_page();
    // Runs until the test ends.
    auto browser = start_child(chromium_command(profile, http.port, true));
    ASSERT_TRUE(browser) << browser.error();

    MediaPeer peer(guest, udp);
    std::string offer_text;
    auto answer_offer = [&](const std::string& path,
                            const std::string& body) -> std::optional<std::string> {
        if (path != "/offer" || !offer_text.empty()) {
            return std::nullopt;
        }
        offer_text = body;
        auto offer = SdpOffer::parse(body);
        if (!offer) {
            peer.problems.push_back("offer: " + offer.error().detail);
            return std::nullopt;
        }
        keep_loopback_candidates(offer->description);
        auto answer = guest.sdp().accept_offer(*offer);
        if (!answer) {
            peer.problems.push_back("answer: " + answer.error().detail);
            return std::nullopt;
        }
        return answer->to_sdp_string();
    };
    // A run takes a few seconds; the margin is for a machine busy with other tests.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(peer.video_decoder && peer.video_decoder->frames_decoded() >= 30 &&
             peer.opus_decoded >= 100) &&
           peer.problems.empty() && std::chrono::steady_clock::now() < deadline) {
        auto wait = peer.step();
        pollfd fds[2] = {{udp.fd, POLLIN, 0}, {http.fd, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            auto post = http.serve(html, answer_offer);
            if (post && post->first != "/offer") {
                peer.problems.push_back(post->second);
            }
        }
        if (fds[0].revents & POLLIN) {
            peer.receive();
        }
    }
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
    EXPECT_GE(peer.opus_decoded, 100u);
    EXPECT_EQ(peer.opus_decoded, peer.opus_received);
}
