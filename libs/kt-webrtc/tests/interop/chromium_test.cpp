// Headless chromium answers our offer: its setRemoteDescription is the strictest check of our
// SDP we can run here. Only createAnswer runs, so chromium gathers and sends nothing; it also
// runs in a network namespace of its own when the machine lets us create one.

#include "chromium.hpp"
#include "host_lines.hpp"
#include "http.hpp"
#include "kt_webrtc/rtc.hpp"
#include "tools.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace kt_webrtc;

namespace {

std::string html_unescape(std::string s) {
    const std::pair<const char*, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&amp;", '&'}};
    for (const auto& [from, to] : entities) {
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
            s.replace(at, std::strlen(from), 1, to);
        }
    }
    return s;
}

// The page chromium dumps (stdout only; its own log stays on stderr), or nothing when it could
// not start or outlived the deadline.
std::string dump_dom(std::vector<std::string> argv) {
    kt_test_support::ChildOptions options;
    options.argv = std::move(argv);
    options.pipe_stdin = false;
    auto browser = ChildProcess::spawn(std::move(options));
    if (!browser) {
        return browser.error();
    }
    auto page = browser->read_all(std::chrono::minutes(2));
    browser->wait(std::chrono::seconds(10));
    return page;
}

} // namespace

TEST(ChromiumInterop, ChromiumAnswersOurOffer) {
    if (!std::filesystem::exists(kChromium)) {
        GTEST_SKIP() << "chromium not installed";
    }
    RtcConfig config;
    config.dtls_fingerprint = sdp::Fingerprint{"sha-256", std::vector<uint8_t>(32, 0x3C)};
    Rtc host(config, Instant{});
    ASSERT_TRUE(
        host.sdp().add_local_candidate(*Candidate::host(*SocketAddr::parse("127.0.0.1:9"), "udp")));
    auto lines = declare_host(host);
    auto offer = host.sdp().create_offer();
    ASSERT_TRUE(offer);

    TempDir dir("kt-webrtc-chromium");
    std::ofstream(dir.path / "answer.html")
        << "<!doctype html><html><body><pre id=\"out\">pending</pre><script>\n"
        << "const offer = " << js_string(offer->offer.to_sdp_string()) << ";\n"
        << "(async () => {\n"
           "  const pc = new RTCPeerConnection({iceServers: []});\n"
           "  await pc.setRemoteDescription({type: 'offer', sdp: offer});\n"
           "  const answer = await pc.createAnswer();\n"
           "  document.getElementById('out').textContent = answer.sdp;\n"
           "})().catch(e => { document.getElementById('out').textContent = 'error ' + e; });\n"
           "</script></body></html>\n";
    bool isolate = run_tool({"unshare", "-n", "true"}).ok;
    // WebRTC work is not paced by the virtual-time budget, so a busy machine may dump the page
    // before the answer is there: try again with a longer budget.
    std::string text;
    for (int budget : {1000, 5000, 15000}) {
        std::vector<std::string> argv;
        if (isolate) {
            argv = {"unshare", "-n"};
        }
        argv.insert(argv.end(),
                    {kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                     "--virtual-time-budget=" + std::to_string(budget),
                     "--disable-background-networking", "--disable-component-update",
                     "--no-first-run", "--user-data-dir=" + (dir.path / "profile").string(),
                     "--dump-dom", "file://" + (dir.path / "answer.html").string()});
        auto page = dump_dom(std::move(argv));
        auto begin = page.find("<pre id=\"out\">");
        auto end = page.find("</pre>", begin);
        ASSERT_NE(begin, std::string::npos) << page;
        text = html_unescape(page.substr(begin + 14, end - begin - 14));
        if (text != "pending") {
            break;
        }
    }
    ASSERT_TRUE(text.starts_with("v=0")) << text << "\n" << offer->offer.to_sdp_string();

    auto answer = SdpAnswer::parse(text);
    ASSERT_TRUE(answer) << answer.error().detail << "\n" << text;
    auto ok = host.sdp().accept_answer(std::move(offer->pending), *answer);
    ASSERT_TRUE(ok) << ok.error().detail;
    const auto& media = answer->description.media;
    ASSERT_EQ(media.size(), 4u);
    for (const auto& m : media) {
        EXPECT_NE(m.port, 0) << "chromium rejected mid " << m.mid << "\n" << text;
    }
    EXPECT_EQ(media[0].codecs.at(0).name, "opus");
    EXPECT_EQ(media[0].direction, Direction::RecvOnly); // it has no track to send on "rt"
    EXPECT_EQ(host.media(lines.video).direction(), Direction::SendOnly);
    EXPECT_EQ(host.media(lines.audio).direction(), Direction::SendOnly);
    EXPECT_EQ(host.sdp().local_setup(), sdp::Setup::Passive);
}
