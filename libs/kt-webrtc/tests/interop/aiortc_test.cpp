// Our descriptions against aiortc's negotiation: it answers our offer, and accepts our answer
// to its offer. Candidates point at loopback only.

#include "child.hpp"
#include "host_lines.hpp"
#include "kt_webrtc/rtc.hpp"
#include "udp.hpp"

#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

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
    Rtc host(cfg, std::chrono::steady_clock::now());
    ASSERT_TRUE(host.add_local_candidate(*Candidate::host(udp.local, "udp")));
    declare_host(host);
    auto offer = host.create_offer();
    ASSERT_TRUE(offer);

    Child peer({kPython, "tests/interop/aiortc_sdp.py", "echo"});
    write_block(peer, offer->offer.to_sdp_string());
    auto text = read_block(peer);
    ASSERT_TRUE(text);
    auto answer = SdpAnswer::parse(*text);
    ASSERT_TRUE(answer) << answer.error().detail << "\n" << *text;
    ASSERT_TRUE(host.accept_answer(std::move(offer->pending), *answer));

    std::map<std::string, std::string> flags; // label -> "ordered maxRetransmits"
    std::map<ChannelId, std::string> labels;  // our open channels
    std::map<std::string, std::vector<uint8_t>> echoed;
    std::optional<std::string> back;
    bool dtls = false;
    auto message_for = [](const std::string& label) {
        std::string s = "lane " + label;
        return std::vector<uint8_t>(s.begin(), s.end());
    };
    auto done = [&] { return echoed.size() == std::size(kLanes) && back && flags.size() >= 7; };
    auto deadline = std::chrono::steady_clock::now() + 40s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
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
            } else if (auto* err = std::get_if<RtcError>(&out)) {
                FAIL() << err->detail;
            } else if (auto* ev = std::get_if<Event>(&out)) {
                if (std::holds_alternative<event::DtlsConnected>(*ev)) {
                    dtls = true;
                } else if (auto* o = std::get_if<event::ChannelOpen>(ev)) {
                    labels[o->id] = o->label;
                    if (o->label != "from-aiortc") {
                        EXPECT_EQ(host.write(o->id, message_for(o->label)), WriteStatus::Written);
                    }
                } else if (auto* d = std::get_if<event::ChannelData>(ev)) {
                    const auto& label = labels[d->id];
                    if (label == "from-aiortc") {
                        EXPECT_EQ(host.write(d->id, d->data), WriteStatus::Written);
                    } else {
                        echoed[label] = d->data;
                    }
                }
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
                if (l->starts_with("open ")) {
                    auto rest = l->substr(5);
                    auto sp = rest.find(' ');
                    flags[rest.substr(0, sp)] = rest.substr(sp + 1);
                } else if (l->starts_with("back ")) {
                    back = l->substr(5);
                }
            }
        }
        if (fds[0].revents & POLLIN) {
            std::array<uint8_t, 2048> buf{};
            auto [src, n] = udp.recv(buf);
            if (n > 0) {
                (void)host.handle_input({src, udp.local, std::span<const uint8_t>(buf.data(), n),
                                         std::chrono::steady_clock::now()});
            }
        }
    }
    EXPECT_TRUE(dtls);
    EXPECT_TRUE(host.srtp());
    for (const auto& lane : kLanes) {
        SCOPED_TRACE(lane.label);
        EXPECT_EQ(echoed[lane.label], message_for(lane.label));
        // aiortc read the flags from our DCEP OPEN.
        EXPECT_EQ(flags[lane.label], lane.reliable ? "True None" : "False 0");
    }
    EXPECT_EQ(back, "ping");
}
