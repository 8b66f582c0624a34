// Rtc against Go's pion over real loopback UDP. The peer is a small Go program built here from
// Debian's pion package in GOPATH mode; without Go the test is skipped.
//
// Our offer with the seven lanes and three media lines, pion's answer, which rejects the media
// lines (the peer registers no codecs) and writes no a=mid on them; ICE, DTLS and SCTP run, pion
// echoes on every lane and reports each lane's flags as its DCEP OPEN gave them, opens a channel of
// its own on which we echo "ping" and its largest message. pion states no a=max-message-size, so a
// 200 KB message of ours is refused here (RFC 8841's 64 KiB) rather than by pion, which would close
// the channel; one of 65,535 bytes goes there and back. The connection then closes in order.

#include "child.hpp"
#include "echo_host.hpp"
#include "host_lines.hpp"
#include "kt_webrtc/rtc.hpp"
#include "kt_webrtc/rtc_test_access.hpp"
#include "pion_peer.hpp"
#include "temp_dir.hpp"
#include "tools.hpp"
#include "udp.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>

using namespace kt_webrtc;
using namespace std::chrono_literals;

TEST(PionInterop, DataChannelsBothWaysWithTheirFlagsLargeMessagesAndAnOrderlyClose) {
    if (!have_pion()) {
        GTEST_SKIP() << "Go or golang-github-pion-webrtc.v3-dev not installed";
    }
    TempDir dir("kt-pion");
    auto peer_binary = build_pion_peer(dir);
    ASSERT_TRUE(peer_binary) << peer_binary.error();

    Udp udp;
    RtcConfig cfg;
    cfg.sctp_max_buffered = 4 * 1024 * 1024;
    cfg.sctp_max_message = 256 * 1024;
    Rtc host(cfg, std::chrono::steady_clock::now());
    ASSERT_TRUE(host.sdp().add_local_candidate(*Candidate::host(udp.local, "udp")));
    declare_host(host);
    auto offer = host.sdp().create_offer();
    ASSERT_TRUE(offer);

    auto peer_started = start_child({*peer_binary, "echo"});
    ASSERT_TRUE(peer_started) << peer_started.error();
    auto& peer = *peer_started;
    write_block(peer, offer->offer.to_sdp_string());
    auto text = read_block(peer, 40s);
    ASSERT_TRUE(text);
    ASSERT_FALSE(text->starts_with("error")) << *text;
    ASSERT_EQ(apply_answer(host, std::move(offer->pending), *text), "") << *text;

    EchoHost echo(host, udp, "from-pion");
    std::optional<std::string> big;
    bool closed = false;
    auto pump_until = [&](auto done, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && echo.problems.empty() && std::chrono::steady_clock::now() < deadline) {
            auto wait = echo.step();
            pollfd fds[2] = {{udp.fd, POLLIN, 0}, {peer.stdout_fd(), POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
                continue;
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                take_lines(peer, [&](const std::string& l) {
                    if (l.starts_with("big ")) {
                        big = l.substr(4);
                    } else if (l == "closed") {
                        closed = true;
                    } else {
                        echo.report(l);
                    }
                });
            }
            if (fds[0].revents & POLLIN) {
                echo.receive();
            }
        }
    };
    pump_until([&] { return echo.done() && big.has_value(); }, 40s);
    EXPECT_TRUE(RtcTestAccess::srtp(host));
    // pion reads the lanes' flags from our DCEP OPEN: ordered and reliable, or unordered with
    // no retransmission.
    echo.check("true none", "false 0");
    // Its largest message came to us whole and went back whole.
    EXPECT_EQ(big, "65535 true");

    auto files = std::find_if(echo.labels.begin(), echo.labels.end(),
                              [](const auto& l) { return l.second == "files"; });
    ASSERT_NE(files, echo.labels.end());
    std::vector<uint8_t> large(200'000);
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    }
    auto refused = host.channel(files->first).write(large);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, RtcError::Kind::Channel);
    large.resize(65'535);
    ASSERT_EQ(host.channel(files->first).write(large), WriteStatus::Written);
    pump_until([&] { return echo.echoed["files"].size() == large.size(); }, 20s);
    EXPECT_EQ(echo.echoed["files"], large);
    EXPECT_TRUE(host.channel(files->first).open());

    // The peer closes: every channel closes here and the connection ends without a fault.
    peer.close_stdin();
    size_t closes_before = 0;
    std::vector<RtcError> errors;
    auto until_closed = std::chrono::steady_clock::now() + 20s;
    while (host.is_alive() && std::chrono::steady_clock::now() < until_closed) {
        auto now = std::chrono::steady_clock::now();
        host.handle_timeout(now);
        while (true) {
            auto out = host.poll_output();
            if (std::holds_alternative<Timeout>(out)) {
                break;
            }
            if (auto* t = std::get_if<Transmit>(&out)) {
                udp.send(t->destination, t->contents);
            } else if (auto* e = std::get_if<RtcError>(&out)) {
                errors.push_back(*e);
            } else if (auto* ev = std::get_if<Event>(&out);
                       ev && std::holds_alternative<event::ChannelClose>(*ev)) {
                ++closes_before;
            }
        }
        pollfd fds[2] = {{udp.fd, POLLIN, 0}, {peer.stdout_fd(), POLLIN, 0}};
        if (poll(fds, 2, 20) > 0) {
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                take_lines(peer, [&](const std::string& l) { closed = closed || l == "closed"; });
            }
            if (fds[0].revents & POLLIN) {
                receive_input(host, udp);
            }
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_FALSE(host.is_alive());
    EXPECT_EQ(closes_before, std::size(kLanes) + 1); // the seven lanes and pion's own
    for (const auto& e : errors) {
        EXPECT_EQ(e.kind, RtcError::Kind::Closed) << e.detail;
    }
}
