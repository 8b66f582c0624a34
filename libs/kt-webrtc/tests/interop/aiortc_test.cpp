// Our descriptions against aiortc's negotiation: it answers our offer, and accepts our answer
// to its offer. Candidates point at loopback only.

#include "child.hpp"
#include "host_lines.hpp"
#include "kt_webrtc/rtc.hpp"
#include "udp.hpp"

#include <array>
#include <filesystem>
#include <gtest/gtest.h>

using namespace kt_webrtc;
using namespace std::chrono_literals;

namespace {

const char* kPython = "/usr/bin/python3";

bool have_aiortc() {
    return std::filesystem::exists(kPython) &&
           std::system("/usr/bin/python3 -c 'import aiortc' 2>/dev/null") == 0;
}

std::optional<std::string> read_block(Child& c) {
    std::string out;
    while (true) {
        auto line = c.read_line(40s);
        if (!line) {
            return std::nullopt;
        }
        if (*line == ".") {
            return out;
        }
        out += *line + "\r\n";
    }
}

void write_block(Child& c, const std::string& text) {
    std::string line;
    for (char ch : text) {
        if (ch == '\n') {
            c.write_line(line);
            line.clear();
        } else if (ch != '\r') {
            line += ch;
        }
    }
    c.write_line(".");
}

RtcConfig config() {
    RtcConfig c;
    c.dtls_fingerprint = sdp::Fingerprint{"sha-256", std::vector<uint8_t>(32, 0x5A)};
    return c;
}

void add_loopback(Rtc& rtc, uint16_t port) {
    SocketAddr a = *SocketAddr::parse("127.0.0.1:1");
    a.port = port;
    ASSERT_TRUE(rtc.add_local_candidate(*Candidate::host(a, "udp")));
}

} // namespace

TEST(AiortcInterop, AiortcAnswersOurOffer) {
    if (!have_aiortc()) {
        GTEST_SKIP() << "python3-aiortc not installed";
    }
    Rtc host(config(), Instant{});
    add_loopback(host, 9);
    auto lines = declare_host(host);
    auto offer = host.create_offer();
    ASSERT_TRUE(offer);

    Child peer({kPython, "tests/interop/aiortc_sdp.py", "answer"});
    write_block(peer, offer->offer.to_sdp_string());
    auto text = read_block(peer);
    ASSERT_TRUE(text);
    ASSERT_FALSE(text->starts_with("error")) << *text;
    auto answer = SdpAnswer::parse(*text);
    ASSERT_TRUE(answer) << answer.error().detail << "\n" << *text;
    auto ok = host.accept_answer(std::move(offer->pending), *answer);
    ASSERT_TRUE(ok) << ok.error().detail;
    const auto& media = answer->description.media;
    ASSERT_EQ(media.size(), 4u);
    // aiortc has no H.265; it picks one of our H.264 payload types.
    ASSERT_FALSE(media[1].codecs.empty());
    EXPECT_EQ(media[1].codecs[0].name, "H264");
    EXPECT_EQ(media[1].direction, Direction::RecvOnly);
    EXPECT_EQ(media[0].codecs[0].name, "opus");
    EXPECT_EQ(media[3].kind, MediaKind::Application);
    EXPECT_EQ(host.direction(lines.video), Direction::SendOnly);
}

TEST(AiortcInterop, AiortcAcceptsOurAnswer) {
    if (!have_aiortc()) {
        GTEST_SKIP() << "python3-aiortc not installed";
    }
    Child peer({kPython, "tests/interop/aiortc_sdp.py", "offer"});
    auto text = read_block(peer);
    ASSERT_TRUE(text);
    ASSERT_FALSE(text->starts_with("error")) << *text;
    auto offer = SdpOffer::parse(*text);
    ASSERT_TRUE(offer) << offer.error().detail << "\n" << *text;

    Rtc guest(config(), Instant{});
    add_loopback(guest, 9);
    auto answer = guest.accept_offer(*offer);
    ASSERT_TRUE(answer) << answer.error().detail;
    write_block(peer, answer->to_sdp_string());
    auto verdict = read_block(peer);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, "ok\r\n") << answer->to_sdp_string();
    EXPECT_FALSE(guest.ice().remote_candidates().empty());
}

// Rtc against aiortc over real loopback UDP: our offer, its answer, then both ICE agents run.
// aiortc, as DTLS client, then starts its handshake: the first datagram our DTLS layer will
// take over.
TEST(AiortcInterop, IceConnectsThroughRtc) {
    if (!have_aiortc()) {
        GTEST_SKIP() << "python3-aiortc not installed";
    }
    Udp udp;
    Rtc host(config(), std::chrono::steady_clock::now());
    ASSERT_TRUE(host.add_local_candidate(*Candidate::host(udp.local, "udp")));
    declare_host(host);
    auto offer = host.create_offer();
    ASSERT_TRUE(offer);

    Child peer({kPython, "tests/interop/aiortc_sdp.py", "ice"});
    write_block(peer, offer->offer.to_sdp_string());
    auto text = read_block(peer);
    ASSERT_TRUE(text);
    auto answer = SdpAnswer::parse(*text);
    ASSERT_TRUE(answer) << answer.error().detail << "\n" << *text;
    ASSERT_TRUE(host.accept_answer(std::move(offer->pending), *answer));
    ASSERT_FALSE(host.ice().remote_candidates().empty());

    std::optional<std::string> verdict;
    std::optional<uint8_t> first_other_byte;
    auto deadline = std::chrono::steady_clock::now() + 40s;
    auto up = [&] {
        auto s = host.ice().state();
        return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
    };
    while (!(verdict && up() && first_other_byte) && std::chrono::steady_clock::now() < deadline) {
        auto now = std::chrono::steady_clock::now();
        host.handle_timeout(now);
        Instant next = now + 100ms;
        while (true) {
            auto out = host.poll_output();
            if (auto* t = std::get_if<Timeout>(&out)) {
                next = t->at;
                break;
            }
            if (auto* tx = std::get_if<Transmit>(&out)) {
                udp.send(tx->destination, tx->contents);
            }
        }
        auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(next - now),
                               0ms, 100ms);
        pollfd fds[2] = {{udp.fd, POLLIN, 0}, {peer.out_fd(), POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
            continue;
        }
        if ((fds[1].revents & (POLLIN | POLLHUP)) && peer.pump()) {
            while (auto l = peer.take_line()) {
                if (l->starts_with("ice ")) {
                    verdict = l->substr(4);
                }
            }
        }
        if (fds[0].revents & POLLIN) {
            std::array<uint8_t, 2048> buf{};
            auto [src, n] = udp.recv(buf);
            if (n == 0) {
                continue;
            }
            std::span<const uint8_t> data(buf.data(), n);
            auto r = host.handle_input({src, udp.local, data, std::chrono::steady_clock::now()});
            if (!r && !stun::looks_like_stun(data) && !first_other_byte) {
                first_other_byte = data[0];
            }
        }
    }
    EXPECT_EQ(verdict, "completed");
    EXPECT_TRUE(up());
    auto sel = host.ice().selected_pair();
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->local, udp.local);
    // RFC 7983: 20..63 is DTLS.
    ASSERT_TRUE(first_other_byte);
    EXPECT_GE(*first_other_byte, 20);
    EXPECT_LE(*first_other_byte, 63);
}
