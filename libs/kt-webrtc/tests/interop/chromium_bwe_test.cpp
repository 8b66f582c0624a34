// Bandwidth estimation against headless chromium across a token-bucket rate cap. Our stack runs
// in one network namespace, chromium in another, joined by a veth link whose sending end has a
// `tc tbf` qdisc; the page is served from our side over the same link. One way chromium sends
// video and steers by the transport-wide feedback we send; the other way we send video and steer
// by chromium's feedback. Both estimates must settle near the cap, neither above it by much nor
// collapsed far below it.

#include "chromium.hpp"
#include "host_lines.hpp"
#include "http.hpp"
#include "media_peer.hpp"
#include "tools.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <kt_test_support/netns.hpp>
#include <poll.h>
#include <sstream>

using namespace kt_webrtc;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

const char* kPageHelpers = "const post = (path, body) => fetch(path, {method: 'POST', body});\n"
                           "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n";

// Chromium's send-side figures every half second: "bwe <availableOutgoingBitrate of the selected
// pair> <video bytes sent>"; and what it received and decoded: "video <bytesReceived>
// <framesDecoded>".
const char* kReportRates = R"(
const report = async (pc) => {
  const stats = await pc.getStats();
  let available = -1, sent = 0, received = 0, decoded = 0;
  stats.forEach((s) => {
    if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded' &&
        s.availableOutgoingBitrate !== undefined) {
      available = s.availableOutgoingBitrate;
    } else if (s.type === 'outbound-rtp' && s.kind === 'video') {
      sent = s.bytesSent || 0;
    } else if (s.type === 'inbound-rtp' && s.kind === 'video') {
      received = s.bytesReceived || 0;
      decoded = s.framesDecoded || 0;
    }
  });
  await post('/stats', `bwe ${available} ${sent}\nvideo ${received} ${decoded}`);
};
)";

// Sends its fake camera, fed from a file of noisy test pattern: the noise changes every frame,
// so the encoder spends whatever the estimate allows and the sender is never short of media.
// The encoding's ceiling is lifted far above the cap so that only the path limits it.
std::string camera_sending_page() {
    return std::string("<!doctype html><html><body><script>\n") + kPageHelpers + kReportRates +
           R"((async () => {
  const stream = await navigator.mediaDevices.getUserMedia(
      {video: {width: 320, height: 240, frameRate: 30}});
  const pc = new RTCPeerConnection({iceServers: []});
  const sender = pc.addTrack(stream.getVideoTracks()[0], stream);
  await pc.setLocalDescription(await pc.createOffer());
  while (pc.iceGatheringState !== 'complete') await sleep(20);
  const answer = await (await post('/offer', pc.localDescription.sdp)).text();
  await pc.setRemoteDescription({type: 'answer', sdp: answer});
  const p = sender.getParameters();
  p.encodings[0].maxBitrate = 20000000;
  await sender.setParameters(p);
  while (true) { await sleep(500); await report(pc); }
})().catch((e) => post('/log', 'error ' + e));
</script></body></html>
)";
}

// Two seconds of 320x240 test pattern under strong noise that changes every frame, as raw video
// for chromium's fake camera, which loops it.
std::filesystem::path noisy_camera_file(const std::filesystem::path& dir) {
    auto file = dir / "camera.y4m";
    auto made = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=320x240:rate=30,noise=alls=30:allf=t", "-frames:v", "60",
                          "-pix_fmt", "yuv420p", file.string()});
    if (!made.ok) {
        ADD_FAILURE() << made.output;
        return {};
    }
    return file;
}

// Answers our offer, plays what arrives and reports what it decoded.
std::string receiving_page(const std::string& offer) {
    return std::string("<!doctype html><html><body><script>\n") + kPageHelpers + kReportRates +
           "const offer = " + js_string(offer) + R"(;
(async () => {
  const pc = new RTCPeerConnection({iceServers: []});
  pc.ontrack = (e) => {
    const el = document.createElement(e.track.kind);
    el.srcObject = new MediaStream([e.track]);
    document.body.appendChild(el);
    el.play().catch(() => {});
  };
  await pc.setRemoteDescription({type: 'offer', sdp: offer});
  await pc.setLocalDescription(await pc.createAnswer());
  while (pc.iceGatheringState !== 'complete') await sleep(20);
  await post('/answer', pc.localDescription.sdp);
  while (true) { await sleep(500); await report(pc); }
})().catch((e) => post('/log', 'error ' + e));
</script></body></html>
)";
}

// The two namespaces, our sockets in the first, and the cap on one end of the link.
struct CappedLab {
    kt_test_support::TwoHosts net;
    std::unique_ptr<Udp> udp;
    std::unique_ptr<Http> http;
    SocketAddr chromium_ip;

    const std::string& our_address() const { return net.links[0].a.address; }
};

enum class CapOn : uint8_t { OurSide, ChromiumSide };

// A lab, or why none can be had here (the test then skips with that line). The tbf queue holds
// 100 ms at the cap: a drop-tail bottleneck as a home router has one.
std::expected<CappedLab, std::string> capped_lab(CapOn side, double cap_bps) {
    auto net = kt_test_support::two_hosts(1);
    if (!net) {
        return std::unexpected("no network namespaces here: " + net.error());
    }
    const auto& end = side == CapOn::OurSide ? net->links[0].a : net->links[0].b;
    auto rate = std::to_string(static_cast<uint64_t>(cap_bps / 1000)) + "kbit";
    auto tbf = net->lab.exec(end.ns, {"tc", "qdisc", "replace", "dev", end.device, "root", "tbf",
                                      "rate", rate, "burst", "16kb", "latency", "100ms"});
    if (!tbf || !tbf->status.success()) {
        return std::unexpected("no tbf qdisc here");
    }
    auto udp_fd = net->lab.socket_in(net->a, AF_INET, SOCK_DGRAM);
    auto tcp_fd = net->lab.socket_in(net->a, AF_INET, SOCK_STREAM);
    if (!udp_fd || !tcp_fd) {
        return std::unexpected("sockets in the namespace: " +
                               (udp_fd ? tcp_fd.error() : udp_fd.error()));
    }
    CappedLab lab{std::move(*net), nullptr, nullptr, {}};
    auto ours = inet_addr(lab.our_address().c_str());
    lab.udp = std::make_unique<Udp>(udp_fd->release(), ours);
    lab.http = std::make_unique<Http>(tcp_fd->release(), ours);
    sockaddr_in theirs{};
    theirs.sin_family = AF_INET;
    theirs.sin_addr.s_addr = inet_addr(lab.net.links[0].b.address.c_str());
    lab.chromium_ip = from_sockaddr(theirs);
    return lab;
}

// With a camera file, chromium's fake camera plays it.
std::expected<kt_test_support::ChildProcess, std::string>
start_chromium_in(const CappedLab& lab, const TempDir& profile,
                  const std::filesystem::path& camera = {}) {
    kt_test_support::ChildOptions o;
    o.argv = chromium_command(profile, lab.http->port, !camera.empty(), lab.our_address());
    // Its ICE ports on loopback fail to reach the link's address and say so, again and again.
    o.pipe_stdin = o.pipe_stdout = false;
    o.discard_output = true;
    if (!camera.empty()) {
        // The camera is for secure pages only, and our page comes from the link's address.
        o.argv.insert(o.argv.end() - 1, "--unsafely-treat-insecure-origin-as-secure=http://" +
                                            lab.our_address() + ":" +
                                            std::to_string(lab.http->port));
        o.argv.insert(o.argv.end() - 1, "--use-file-for-fake-video-capture=" + camera.string());
    }
    return kt_test_support::ChildProcess::spawn(lab.net.lab.in_namespace(lab.net.b, std::move(o)));
}

// Only chromium's address on the link reaches us; its loopback and other candidates do not.
void keep_candidates_of(sdp::SessionDescription& description, const SocketAddr& at) {
    for (auto& m : description.media) {
        std::erase_if(m.candidates, [&](const Candidate& c) { return !(c.addr.ip == at.ip); });
    }
}

// The stack's settings as the transport makes them, estimation on.
RtcConfig estimating_config() {
    RtcConfig c = media_config();
    c.bandwidth_estimation = true;
    c.initial_bitrate = 12e6;
    return c;
}

// An estimate sampled over time: (seconds since the first sample, bit/s).
struct Series {
    std::vector<std::pair<double, double>> points;
    std::optional<Clock::time_point> first;

    void add(Clock::time_point at, double bps) {
        if (!first) {
            first = at;
        }
        points.emplace_back(std::chrono::duration<double>(at - *first).count(), bps);
    }
    double span() const { return points.empty() ? 0 : points.back().first; }
    // Mean over the last `window` seconds.
    double recent_mean(double window) const {
        double sum = 0;
        int n = 0;
        for (auto it = points.rbegin(); it != points.rend() && it->first >= span() - window; ++it) {
            sum += it->second;
            ++n;
        }
        return n ? sum / n : 0;
    }
    // One value a second, for failure messages and the trace.
    std::string trace() const {
        std::ostringstream out;
        double next = 0;
        for (auto [at, bps] : points) {
            if (at >= next) {
                char item[48];
                std::snprintf(item, sizeof item, "%.0fs %.2f  ", at, bps / 1e6);
                out << item;
                next = at + 1;
            }
        }
        return out.str();
    }
};

// Samples enough to judge: past the start-up ramp, and the last five seconds in the band.
constexpr double kSettleAfterS = 30;
constexpr double kWindowS = 5;
constexpr double kLow = 0.20, kHigh = 1.20;

bool settled(const Series& s, double cap) {
    double mean = s.recent_mean(kWindowS);
    return s.span() >= kSettleAfterS && mean >= kLow * cap && mean <= kHigh * cap;
}

struct ChromiumRates {
    std::optional<double> available;
    uint64_t sent = 0, received = 0, decoded = 0;

    void read(const std::string& text) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            std::string what;
            in >> what;
            if (what == "bwe") {
                double a = -1;
                in >> a >> sent;
                if (a >= 0) {
                    available = a;
                }
            } else if (what == "video") {
                in >> received >> decoded;
            }
        }
    }
};

bool have_chromium() {
    return std::filesystem::exists(kChromium) && run_tool({"ffmpeg", "-version"}).ok;
}

void maybe_print(const char* what, const Series& s) {
    if (std::getenv("KT_BWE_TRACE")) {
        std::printf("%s: %s\n", what, s.trace().c_str());
    }
}

} // namespace

// Chromium starts low (its own start rate, 0.3 Mbit/s, below the band), climbs by probing and
// backs off when the queue grows: every step of that needs our feedback, so an estimate that
// rises into the band around the cap and stays there shows chromium reads it. Between its
// back-offs it may stand above the cap for a moment while tbf's queue fills; the band allows it.
TEST(ChromiumBwe, ChromiumsEstimateFollowsOurFeedbackUnderACap) {
    if (!have_chromium()) {
        GTEST_SKIP() << "chromium or ffmpeg not installed";
    }
    constexpr double kCap = 2e6;
    auto lab = capped_lab(CapOn::ChromiumSide, kCap);
    if (!lab) {
        GTEST_SKIP() << lab.error();
    }
    TempDir profile("kt-webrtc-chromium");
    Rtc ours(estimating_config(), Clock::now());
    ASSERT_TRUE(ours.sdp().add_local_candidate(*Candidate::host(lab->udp->local, "udp")));
    auto camera = noisy_camera_file(profile.path);
    ASSERT_FALSE(camera.empty());
    auto html = camera_sending_page();
    // Runs until the test ends.
    auto browser = start_chromium_in(*lab, profile, camera);
    ASSERT_TRUE(browser) << browser.error();

    MediaPeer peer(ours, *lab->udp);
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
        keep_candidates_of(offer->description, lab->chromium_ip);
        auto answer = ours.sdp().accept_offer(*offer);
        if (!answer) {
            peer.problems.push_back("answer: " + answer.error().detail);
            return std::nullopt;
        }
        return answer->to_sdp_string();
    };
    // What arrived, to compare chromium's estimate with what actually crossed the cap.
    uint64_t media_bytes = 0;
    peer.on_unit = [&](std::span<const uint8_t> unit) { media_bytes += unit.size(); };
    ChromiumRates rates;
    // Chromium's estimate, and its video send rate from the bytes it reports sent.
    Series estimate, sending;
    std::optional<std::pair<Clock::time_point, uint64_t>> sent_before;
    // The deadline only bounds a hang: a run takes about 35 s.
    auto deadline = Clock::now() + 90s;
    while (!settled(estimate, kCap) && peer.problems.empty() && Clock::now() < deadline) {
        auto wait = peer.step();
        pollfd fds[2] = {{lab->udp->fd, POLLIN, 0}, {lab->http->fd, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            auto post = lab->http->serve(html, answer_offer);
            if (post && post->first == "/stats") {
                rates.read(post->second);
                auto now = Clock::now();
                if (rates.available && peer.units_received > 0) {
                    estimate.add(now, *rates.available);
                    if (sent_before && now > sent_before->first) {
                        double dt = std::chrono::duration<double>(now - sent_before->first).count();
                        sending.add(now, double(rates.sent - sent_before->second) * 8 / dt);
                    }
                    sent_before = {now, rates.sent};
                }
            } else if (post && post->first != "/offer") {
                peer.problems.push_back(post->second);
            }
        }
        if (fds[0].revents & POLLIN) {
            peer.receive();
        }
    }
    ASSERT_TRUE(peer.problems.empty()) << peer.problems.front() << "\n" << offer_text;
    maybe_print("chromium's availableOutgoingBitrate", estimate);
    maybe_print("chromium's video send rate", sending);
    SCOPED_TRACE(::testing::Message()
                 << "chromium's estimate (s, Mbit/s): " << estimate.trace()
                 << "\nits video send rate: " << sending.trace() << "\nunits received "
                 << peer.units_received << ", " << media_bytes << " bytes; chromium sent "
                 << rates.sent << " bytes\n"
                 << offer_text);
    ASSERT_GT(peer.units_received, 0u) << "no video from chromium";
    ASSERT_GE(estimate.span(), kSettleAfterS);
    double mean = estimate.recent_mean(kWindowS);
    EXPECT_GE(mean, kLow * kCap);
    EXPECT_LE(mean, kHigh * kCap);
    if (std::getenv("KT_BWE_TRACE")) {
        std::printf("chromium: last %.0f s mean %.2f Mbit/s under a %.1f Mbit/s cap\n", kWindowS,
                    mean / 1e6, kCap / 1e6);
    }
}

// Our encoder stands in as the clip padded to the latest estimate's size for each frame, so that
// we always send what the estimate allows and the cap, not the clip, limits the rate.
TEST(ChromiumBwe, OurEstimateFollowsChromiumsFeedbackUnderACap) {
    if (!have_chromium()) {
        GTEST_SKIP() << "chromium or ffmpeg not installed";
    }
    constexpr double kCap = 4e6;
    auto lab = capped_lab(CapOn::OurSide, kCap);
    if (!lab) {
        GTEST_SKIP() << lab.error();
    }
    TempDir profile("kt-webrtc-chromium");
    auto clip = h264_clip(profile.path);
    ASSERT_EQ(clip.size(), 30u);
    auto config = estimating_config();
    Rtc host(config, Clock::now());
    // As the transport does with its highest send rate.
    host.set_desired_bitrate(160e6);
    ASSERT_TRUE(host.sdp().add_local_candidate(*Candidate::host(lab->udp->local, "udp")));
    auto lines = declare_host(host);
    auto offer = host.sdp().create_offer();
    ASSERT_TRUE(offer);
    auto html = receiving_page(offer->offer.to_sdp_string());
    // Runs until the test ends.
    auto browser = start_chromium_in(*lab, profile);
    ASSERT_TRUE(browser) << browser.error();

    std::optional<PendingOffer> pending(std::move(offer->pending));
    MediaPeer peer(host, *lab->udp);
    ChromiumRates rates;
    Series estimate;
    auto last_sample = Clock::now();
    auto deadline = Clock::now() + 90s;
    while (!settled(estimate, kCap) && peer.problems.empty() && Clock::now() < deadline) {
        // Each frame carries a thirtieth of a second at the latest estimate.
        peer.video_unit_bytes =
            static_cast<size_t>(peer.estimate.value_or(config.initial_bitrate) / 8 / 30);
        auto wait = peer.step();
        auto now = Clock::now();
        if (peer.estimate && now - last_sample >= 100ms) {
            estimate.add(now, *peer.estimate);
            last_sample = now;
        }
        pollfd fds[2] = {{lab->udp->fd, POLLIN, 0}, {lab->http->fd, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            auto post = lab->http->serve(html);
            if (post && post->first == "/answer" && pending) {
                auto answer = SdpAnswer::parse(post->second);
                ASSERT_TRUE(answer) << answer.error().detail << "\n" << post->second;
                keep_candidates_of(answer->description, lab->chromium_ip);
                ASSERT_TRUE(host.sdp().accept_answer(std::move(*pending), *answer)) << post->second;
                pending.reset();
                ASSERT_TRUE(peer.send_video(lines.video, clip)) << post->second;
                ASSERT_TRUE(peer.send_audio(lines.audio)) << post->second;
            } else if (post && post->first == "/stats") {
                rates.read(post->second);
            } else if (post) {
                peer.problems.push_back(post->second);
            }
        }
        if (fds[0].revents & POLLIN) {
            peer.receive();
        }
    }
    ASSERT_TRUE(peer.problems.empty()) << peer.problems.front();
    maybe_print("our estimate", estimate);
    SCOPED_TRACE(::testing::Message()
                 << "our estimate (s, Mbit/s): " << estimate.trace() << "\nsent " << peer.units_sent
                 << " units; chromium received " << rates.received << " bytes, decoded "
                 << rates.decoded << " frames");
    ASSERT_GE(estimate.span(), kSettleAfterS);
    double mean = estimate.recent_mean(kWindowS);
    EXPECT_GE(mean, kLow * kCap);
    EXPECT_LE(mean, kHigh * kCap);
    // The padded units are still pictures chromium decodes.
    EXPECT_GT(rates.decoded, 0u);
    if (std::getenv("KT_BWE_TRACE")) {
        std::printf("ours: last %.0f s mean %.2f Mbit/s under a %.1f Mbit/s cap; chromium "
                    "decoded %llu frames\n",
                    kWindowS, mean / 1e6, kCap / 1e6,
                    static_cast<unsigned long long>(rates.decoded));
    }
}
