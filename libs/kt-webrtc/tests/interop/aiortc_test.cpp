// Our descriptions against aiortc's negotiation: it answers our offer, and accepts our answer
// to its offer. Candidates point at loopback only.

#include "child.hpp"
#include "echo_host.hpp"
#include "host_lines.hpp"
#include "kt_webrtc/rtc.hpp"
#include "kt_webrtc/rtc_test_access.hpp"
#include "tools.hpp"
#include "udp.hpp"

#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>

using namespace kt_webrtc;
using namespace std::chrono_literals;

namespace {

const char* kAiortcPython = "/usr/bin/python3";

// The file check comes first, so without the interpreter no process is started. The import runs in
// a child process, and if it fails the tests skip.
bool have_aiortc() {
    return std::filesystem::exists(kAiortcPython) &&
           run_tool({kAiortcPython, "-c", "import aiortc"}).ok;
}

// A SHA-256 digest is 32 bytes long, so the fixed filler gives a fingerprint of the right length.
RtcConfig config() {
    RtcConfig c;
    c.dtls_fingerprint = sdp::Fingerprint{"sha-256", std::vector<uint8_t>(32, 0x5A)};
    return c;
}

// The parsed port 1 is only a placeholder that `port` replaces. ASSERT_TRUE needs a void function
// and returns from this one only, so the caller carries on after a failure here.
void add_loopback(Rtc& rtc, uint16_t port) {
    SocketAddr a = *SocketAddr::parse("127.0.0.1:1");
    a.port = port;
    ASSERT_TRUE(rtc.sdp().add_local_candidate(*Candidate::host(a, "udp")));
}

} // namespace

TEST(AiortcInterop, AiortcAnswersOurOffer) {
    if (!have_aiortc()) {
        GTEST_SKIP() << "python3-aiortc not installed";
    }
    // Only descriptions are exchanged in this test, no packets, so a zero instant does for the
    // clock and port 9 needs no socket behind it.
    Rtc host(config(), Instant{});
    add_loopback(host, 9);
    auto lines = declare_host(host);
    auto offer = host.sdp().create_offer();
    ASSERT_TRUE(offer);

    auto peer_started = start_child({kAiortcPython, "tests/interop/aiortc_sdp.py", "answer"});

    ASSERT_TRUE(peer_started) << peer_started.error();

    auto& peer = *peer_started;
    write_block(peer, offer->offer.to_sdp_string());
    // The 40 s apply to each line of the block, not to the whole; nullopt means a line did not
    // come.
    auto text = read_block(peer, 40s);
    ASSERT_TRUE(text);
    // Checked before parsing, so that a failure shows the peer's own message and not a parse
    // error.
    ASSERT_FALSE(text->starts_with("error")) << *text;
    auto answer = SdpAnswer::parse(*text);
    ASSERT_TRUE(answer) << answer.error().detail << "\n" << *text;
    // The pending half of the offer is moved in here and must not be used again.
    auto ok = host.sdp().accept_answer(std::move(offer->pending), *answer);
    ASSERT_TRUE(ok) << ok.error().detail;
    const auto& media = answer->description.media;
    // The fixed indexes below rely on this count. An answer keeps the offer's section order: audio
    // at 0, video at 1, the data channel section at 3.
    ASSERT_EQ(media.size(), 4u);
    // aiortc has no H.265; it picks one of our H.264 payload types.
    ASSERT_FALSE(media[1].codecs.empty());
    EXPECT_EQ(media[1].codecs[0].name, "H264");
    // RecvOnly is the answer's mirror of the SendOnly that our own video line is expected to keep
    // below.
    EXPECT_EQ(media[1].direction, Direction::RecvOnly);
    EXPECT_EQ(media[0].codecs[0].name, "opus");
    EXPECT_EQ(media[3].kind, MediaKind::Application);
    EXPECT_EQ(host.media(lines.video).direction(), Direction::SendOnly);
}

TEST(AiortcInterop, AiortcAcceptsOurAnswer) {
    if (!have_aiortc()) {
        GTEST_SKIP() << "python3-aiortc not installed";
    }
    auto peer_started = start_child({kAiortcPython, "tests/interop/aiortc_sdp.py", "offer"});
    ASSERT_TRUE(peer_started) << peer_started.error();
    auto& peer = *peer_started;
    auto text = read_block(peer, 40s);
    ASSERT_TRUE(text);
    ASSERT_FALSE(text->starts_with("error")) << *text;
    auto offer = SdpOffer::parse(*text);
    ASSERT_TRUE(offer) << offer.error().detail << "\n" << *text;

    Rtc guest(config(), Instant{});
    add_loopback(guest, 9);
    auto answer = guest.sdp().accept_offer(*offer);
    ASSERT_TRUE(answer) << answer.error().detail;
    write_block(peer, answer->to_sdp_string());
    auto verdict = read_block(peer, 40s);
    ASSERT_TRUE(verdict);
    // read_block ends each line with CRLF, so the single line "ok" comes back as "ok\r\n"; any
    // further line fails the comparison.
    EXPECT_EQ(*verdict, "ok\r\n") << answer->to_sdp_string();
    EXPECT_FALSE(RtcTestAccess::ice(guest).remote_candidates().empty());
}

// Rtc against aiortc over real loopback UDP: our offer with the seven lanes, its answer; ICE,
// DTLS (aiortc is the client) and SCTP run, aiortc echoes on every lane and opens a channel of
// its own, on which we echo.
TEST(AiortcInterop, DataChannelsEchoBothWays) {
    if (!have_aiortc()) {
        GTEST_SKIP() << "python3-aiortc not installed";
    }
    Udp udp;
    RtcConfig cfg = config();
    cfg.sctp_max_buffered = 4 * 1024 * 1024;
    // Unlike the description-only tests, this one runs timers and real packets, so it needs the
    // current time and the bound socket's address.
    Rtc host(cfg, std::chrono::steady_clock::now());
    ASSERT_TRUE(host.sdp().add_local_candidate(*Candidate::host(udp.local, "udp")));
    declare_host(host);
    auto offer = host.sdp().create_offer();
    ASSERT_TRUE(offer);

    auto peer_started = start_child({kAiortcPython, "tests/interop/aiortc_sdp.py", "echo"});

    ASSERT_TRUE(peer_started) << peer_started.error();

    auto& peer = *peer_started;
    write_block(peer, offer->offer.to_sdp_string());
    auto text = read_block(peer, 40s);
    ASSERT_TRUE(text);
    // An empty string means the answer was applied; otherwise the comparison prints the reason.
    ASSERT_EQ(apply_answer(host, std::move(offer->pending), *text), "");

    EchoHost echo(host, udp, "from-aiortc");
    auto deadline = std::chrono::steady_clock::now() + 40s;
    while (!echo.done() && echo.problems.empty() && std::chrono::steady_clock::now() < deadline) {
        // step() runs before each wait and says how long poll may sleep, so timed work goes on
        // even when no packet arrives.
        auto wait = echo.step();
        pollfd fds[2] = {{udp.fd, POLLIN, 0}, {peer.stdout_fd(), POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
            continue;
        }
        // POLLHUP counts too, so that lines left in the pipe by a peer that has exited are still
        // read.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            take_lines(peer, [&](const std::string& l) { echo.report(l); });
        }
        if (fds[0].revents & POLLIN) {
            echo.receive();
        }
    }
    EXPECT_TRUE(RtcTestAccess::srtp(host));
    echo.check("True None", "False 0");
}
