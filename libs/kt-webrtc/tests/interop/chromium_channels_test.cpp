// Headless chromium as the guest of a real connection: it loads a page from a small HTTP server
// this test runs on loopback, answers our offer, and ICE, DTLS and SCTP run between it and our
// Rtc over loopback UDP. It echoes on every lane and opens a channel of its own, on which we echo.
// Chromium gathers loopback candidates only (--allow-loopback-in-peer-connection), and only
// loopback candidates of its answer are used.

#include "chromium.hpp"
#include "echo_host.hpp"
#include "host_lines.hpp"
#include "http.hpp"
#include "kt_webrtc/rtc.hpp"
#include "udp.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>

using namespace kt_webrtc;
using namespace std::chrono_literals;

namespace {

// The page: answer, wait for gathering, post the answer; report and echo on every channel.
std::string page(const std::string& offer) {
    return "<!doctype html><html><body><script>\n"
           "const offer = " +
           js_string(offer) +
           ";\n"
           "const post = (path, body) => fetch(path, {method: 'POST', body});\n"
           "(async () => {\n"
           "  const pc = new RTCPeerConnection({iceServers: []});\n"
           "  let own = null;\n"
           "  pc.ondatachannel = (e) => {\n"
           "    const ch = e.channel;\n"
           "    ch.binaryType = 'arraybuffer';\n"
           "    post('/log', `open ${ch.label} ${ch.ordered} ${ch.maxRetransmits}`);\n"
           "    ch.onmessage = (m) => ch.send(m.data);\n"
           "    if (!own) {\n"
           "      own = pc.createDataChannel('from-chromium');\n"
           "      own.binaryType = 'arraybuffer';\n"
           "      own.onopen = () => own.send('ping');\n"
           "      own.onmessage = (m) => post('/log', 'back ' + new "
           "TextDecoder().decode(m.data));\n"
           "    }\n"
           "  };\n"
           "  await pc.setRemoteDescription({type: 'offer', sdp: offer});\n"
           "  await pc.setLocalDescription(await pc.createAnswer());\n"
           "  while (pc.iceGatheringState !== 'complete') {\n"
           "    await new Promise((r) => setTimeout(r, 20));\n"
           "  }\n"
           "  await post('/answer', pc.localDescription.sdp);\n"
           "})().catch((e) => post('/log', 'error ' + e));\n"
           "</script></body></html>\n";
}

} // namespace

TEST(ChromiumInterop, DataChannelsEchoBothWays) {
    if (!std::filesystem::exists(kChromium)) {
        GTEST_SKIP() << "chromium not installed";
    }
    Udp udp;
    Http http;
    RtcConfig cfg;
    cfg.sctp_max_buffered = 4 * 1024 * 1024;
    Rtc host(cfg, std::chrono::steady_clock::now());
    ASSERT_TRUE(host.sdp().add_local_candidate(*Candidate::host(udp.local, "udp")));
    declare_host(host);
    auto offer = host.sdp().create_offer();
    ASSERT_TRUE(offer);
    auto html = page(offer->offer.to_sdp_string());

    TempDir profile("kt-webrtc-chromium");
    // Runs until the test ends.
    auto browser = start_child(chromium_command(profile, http.port));
    ASSERT_TRUE(browser) << browser.error();

    std::optional<PendingOffer> pending(std::move(offer->pending));
    EchoHost echo(host, udp, "from-chromium");
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!echo.done() && echo.problems.empty() && std::chrono::steady_clock::now() < deadline) {
        auto wait = echo.step();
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
            } else if (post && post->first == "/log") {
                echo.report(post->second);
            }
        }
        if (fds[0].revents & POLLIN) {
            echo.receive();
        }
    }
    echo.check("true null", "false 0");
}
