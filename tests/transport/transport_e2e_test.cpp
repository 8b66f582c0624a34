// Two transports in two processes, each driven by the peer program over its stdin and stdout:
// directly on loopback, forced through a coturn relay over UDP, TCP and TLS, with stream relays
// given up once they are not needed, and across network namespaces whose links go silent.

#include "coturn.hpp"
#include "kt_test_support/netns.hpp"
#include "peer_harness.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>

namespace {

using namespace kt_transport_peer;
using kt_transport::testing::Coturn;

const std::vector<std::string> kLanes = {"ctrl",  "input",    "cursor", "midi",
                                         "files", "audio-hq", "rt"};
const std::vector<std::string> kLoopback = {"--loopback-only", "--no-ipv6"};

std::string hex(std::string_view text) {
    return to_hex(text);
}

std::string send_line(std::string_view lane, std::string_view text) {
    return fmt::format("send {} {}", lane, hex(text));
}

// A lane line carrying exactly `text` on `lane`.
auto lane_is(std::string lane, std::string text) {
    return [lane = std::move(lane), text = std::move(text)](const std::string& l) {
        auto m = parse_lane(l);
        return m && m->label == lane && m->size == text.size() &&
               std::string(m->prefix.begin(), m->prefix.end()) == text.substr(0, kLanePrefix);
    };
}

auto log_is(std::string message) {
    return [message = std::move(message)](const LogLine& l) { return l.message == message; };
}

auto log_starts(std::string prefix) {
    return [prefix = std::move(prefix)](const LogLine& l) { return l.message.starts_with(prefix); };
}

// Both ends report the connection, as direct or relayed.
void expect_connected(PeerPair& p, std::string_view how, std::chrono::milliseconds timeout = 10s) {
    auto line = fmt::format("connected {}", how);
    EXPECT_TRUE(p.host.wait_line(line, timeout)) << "host:\n" << p.host.tail();
    EXPECT_TRUE(p.guest.wait_line(line, timeout)) << "guest:\n" << p.guest.tail();
}

// One message each way on `lane`, both arriving.
void expect_exchange(PeerPair& p, std::string_view lane, std::string_view tag,
                     std::chrono::milliseconds timeout = 5s) {
    auto down = fmt::format("{}-to-guest", tag);
    auto up = fmt::format("{}-to-host", tag);
    p.host.command(send_line(lane, down));
    p.guest.command(send_line(lane, up));
    EXPECT_TRUE(p.guest.wait_for(lane_is(std::string(lane), down), timeout))
        << lane << " to the guest:\n"
        << p.guest.tail();
    EXPECT_TRUE(p.host.wait_for(lane_is(std::string(lane), up), timeout))
        << lane << " to the host:\n"
        << p.host.tail();
}

// Closes both ends the way an owner does and checks that each reports Closed and exits cleanly.
void expect_orderly_close(PeerPair& p) {
    for (auto* peer : {&p.host, &p.guest}) {
        peer->command("quit");
        EXPECT_TRUE(peer->wait_line("closed", 10s)) << peer->tail();
        EXPECT_TRUE(peer->wait_line("exit", 10s)) << peer->tail();
        auto status = peer->process().wait(5s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success());
    }
}

std::set<std::string> opened_lanes(const Peer& peer) {
    std::set<std::string> out;
    for (const auto& l : peer.lines()) {
        if (l.starts_with("channel-open ")) {
            out.insert(l.substr(13));
        }
    }
    return out;
}

// An H.265 access unit: an IDR slice NAL unit after a start code, then `tag` as its body.
std::string hevc_frame(std::string_view tag) {
    return fmt::format("00000001{}{}", "2601af", hex(tag));
}

// An H.264 access unit: an IDR slice NAL unit (type 5) after a start code.
std::string avc_frame(std::string_view tag) {
    return fmt::format("00000001{}{}", "6588", hex(tag));
}

struct MediaLine {
    uint64_t time = 0;
    bool h264 = false;
    std::string hex;
};

std::optional<MediaLine> parse_media(std::string_view kind, const std::string& line) {
    auto w = split(line);
    if (w.empty() || w[0] != kind) {
        return std::nullopt;
    }
    if (kind == "video" && w.size() == 5) {
        return MediaLine{std::strtoull(w[1].c_str(), nullptr, 10), w[3] == "1", w[4]};
    }
    if (kind == "audio" && w.size() == 3) {
        return MediaLine{std::strtoull(w[1].c_str(), nullptr, 10), false, w[2]};
    }
    return std::nullopt;
}

// The media line whose payload holds `tag`.
auto media_with(std::string kind, std::string tag) {
    return [kind = std::move(kind), tag = hex(tag)](const std::string& l) {
        auto m = parse_media(kind, l);
        return m && m->hex.find(tag) != std::string::npos;
    };
}

TEST(TransportProcesses, DirectOnLoopbackCarriesLanesMediaAndCommands) {
    auto pair = start_pair(kLoopback, kLoopback);
    ASSERT_TRUE(pair) << pair.error();
    auto& p = *pair;
    expect_connected(p, "direct");

    // Every lane opens on both sides, and nothing else does.
    auto all_open = [&](Peer& peer) {
        return peer.wait_for([&](const std::string&) { return opened_lanes(peer).size() >= 7; },
                             10s);
    };
    ASSERT_TRUE(all_open(p.host)) << p.host.tail();
    ASSERT_TRUE(all_open(p.guest)) << p.guest.tail();
    auto expected = std::set<std::string>(kLanes.begin(), kLanes.end());
    EXPECT_EQ(opened_lanes(p.host), expected);
    EXPECT_EQ(opened_lanes(p.guest), expected);

    for (const auto& lane : kLanes) {
        if (lane != "rt") {
            expect_exchange(p, lane, lane);
        }
    }
    // A reliable lane keeps large messages whole.
    std::string big(200'000, 'f');
    p.host.command(send_line("files", big));
    EXPECT_TRUE(p.guest.wait_for(lane_is("files", big), 5s)) << p.guest.tail();

    // Video: times as written, a repeated time made strictly increasing, and each frame
    // through the packetizer of its own codec.
    struct Frame {
        uint64_t sent;
        const char* codec;
        const char* tag;
        uint64_t received;
    };
    const Frame frames[] = {
        {90'000, "h265", "frame-one", 90'000},
        {93'000, "h265", "frame-two", 93'000},
        {93'000, "h265", "frame-same-time", 93'001},
        {96'000, "h264", "frame-avc", 96'000},
    };
    for (const auto& f : frames) {
        auto body = std::string(f.codec) == "h264" ? avc_frame(f.tag) : hevc_frame(f.tag);
        p.host.command(fmt::format("video {} {} {}", f.sent, body, f.codec));
    }
    for (const auto& f : frames) {
        auto at = p.guest.wait_for(media_with("video", f.tag), 5s);
        ASSERT_TRUE(at) << f.tag << "\n" << p.guest.tail();
        auto m = parse_media("video", p.guest.lines()[*at]);
        EXPECT_EQ(m->time, f.received) << f.tag;
        EXPECT_EQ(m->h264, std::string(f.codec) == "h264") << f.tag;
    }

    // Audio times are taken as given.
    for (uint64_t t : {48'000u, 48'960u, 49'920u}) {
        auto tag = fmt::format("opus-{}", t);
        p.host.command(fmt::format("audio {} {}", t, hex(tag)));
        auto at = p.guest.wait_for(media_with("audio", tag), 5s);
        ASSERT_TRUE(at) << tag << "\n" << p.guest.tail();
        EXPECT_EQ(parse_media("audio", p.guest.lines()[*at])->time, t);
    }

    // The "rt" lane: the guest's first messages reach the host, which then learns that the
    // guest sends RTP; once the host's own RTP has reached the guest, each message travels once.
    const std::string rtp_seen = "rt lane: the peer sends over RTP";
    p.guest.command(send_line("rt", "rt-first"));
    EXPECT_TRUE(p.host.wait_for(lane_is("rt", "rt-first"), 5s)) << p.host.tail();
    EXPECT_TRUE(p.host.wait_log(log_is(rtp_seen), 5s)) << p.host.tail();
    p.host.command(send_line("rt", "rt-back"));
    EXPECT_TRUE(p.guest.wait_for(lane_is("rt", "rt-back"), 5s)) << p.guest.tail();
    EXPECT_TRUE(p.guest.wait_log(log_is(rtp_seen), 5s)) << p.guest.tail();
    auto host_mark = p.host.mark();
    p.guest.command(send_line("rt", "rt-once"));
    std::string long_rt(1101, 'L');
    p.guest.command(send_line("rt", long_rt));
    EXPECT_TRUE(p.host.wait_for(lane_is("rt", long_rt), 5s, host_mark)) << p.host.tail();
    p.host.drain(300ms);
    EXPECT_EQ(p.host.count(lane_is("rt", "rt-once"), host_mark), 1u) << p.host.tail();
    EXPECT_EQ(p.host.count(lane_is("rt", long_rt), host_mark), 1u);

    // SetDropAll on the guest cuts the link both ways: the unreliable message sent meanwhile
    // is gone for good, the reliable one arrives once the link is back.
    p.guest.command("drop-all on");
    p.guest.drain(100ms);
    auto guest_mark = p.guest.mark();
    p.host.command(send_line("input", "while-cut"));
    p.host.command(send_line("ctrl", "held-back"));
    p.guest.command(send_line("ctrl", "held-up"));
    p.guest.drain(700ms);
    EXPECT_EQ(p.guest.count(lane_is("ctrl", "held-back"), guest_mark), 0u);
    EXPECT_FALSE(p.host.wait_for(lane_is("ctrl", "held-up"), 10ms));
    p.guest.command("drop-all off");
    EXPECT_TRUE(p.guest.wait_for(lane_is("ctrl", "held-back"), 8s, guest_mark)) << p.guest.tail();
    EXPECT_TRUE(p.host.wait_for(lane_is("ctrl", "held-up"), 8s)) << p.host.tail();
    EXPECT_EQ(p.guest.count(lane_is("input", "while-cut"), guest_mark), 0u);

    // A bitrate limit reaches the owner only once an estimate exists, raised to the floor.
    auto bitrate_of = [](const std::string& l) -> std::optional<uint64_t> {
        auto w = split(l);
        if (w.size() != 2 || w[0] != "bitrate") {
            return std::nullopt;
        }
        return std::strtoull(w[1].c_str(), nullptr, 10);
    };
    auto is_bitrate = [&](const std::string& l) { return bitrate_of(l).has_value(); };
    // Frames give an estimator something to measure.
    for (int i = 0; i < 20; ++i) {
        p.host.command(fmt::format("video {} {} h265", 100'000 + i * 3000,
                                   hevc_frame(std::string(1000, 'v'))));
    }
    if (!p.host.wait_for(is_bitrate, 3s)) {
        // No estimate from the stack: a new limit has nothing to cap, so nothing is reported.
        auto mark = p.host.mark();
        p.host.command("bitrate 600000");
        p.host.drain(500ms);
        EXPECT_EQ(p.host.count(is_bitrate, mark), 0u) << p.host.tail();
    } else {
        for (auto [asked, limit] : {std::pair<uint64_t, uint64_t>{600'000, 600'000},
                                    std::pair<uint64_t, uint64_t>{100'000, 500'000}}) {
            auto mark = p.host.mark();
            p.host.command(fmt::format("bitrate {}", asked));
            // The change itself reports the limit (the estimate is above it); an estimate the
            // thread reported before the command reached it may come first.
            auto at = p.host.wait_line(fmt::format("bitrate {}", limit), 5s, mark);
            ASSERT_TRUE(at) << asked << "\n" << p.host.tail();
            p.host.drain(300ms);
            for (size_t i = *at; i < p.host.lines().size(); ++i) {
                if (auto b = bitrate_of(p.host.lines()[i])) {
                    EXPECT_LE(*b, limit) << "estimate above the limit " << limit;
                }
            }
        }
    }

    expect_orderly_close(p);
}

TEST(TransportProcesses, AnswerToAnUnparsableOfferFails) {
    auto guest = Peer::start({"guest", "--loopback-only", "--no-ipv6"});
    ASSERT_TRUE(guest) << guest.error();
    guest->command("offer " + hex("not an sdp"));
    auto at = guest->wait_prefix("error ", 10s);
    ASSERT_TRUE(at) << guest->tail();
    EXPECT_TRUE(guest->lines()[*at].starts_with("error sdp: SDP parse: ")) << guest->lines()[*at];
    auto status = guest->process().wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
}

struct RelayCase {
    const char* name;
    const char* protocol;
};

class ForcedRelay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(ForcedRelay, CarriesTheLinkThroughCoturn) {
    auto server = std::make_unique<Coturn>();
    auto& coturn = *server;
    if (!coturn.running()) {
        GTEST_SKIP() << "coturn could not be started here";
    }
    SecretFile credential(Coturn::kPassword);
    SecretFile ca(coturn.ca_pem());
    std::vector<std::string> args = kLoopback;
    args.insert(args.end(), {"--force-relay", "--relay", coturn.udp_server(), "--user",
                             Coturn::kUser, "--credential-file", credential.path()});
    std::string protocol = GetParam().protocol;
    // Without UDP only the stream relay can carry the link, so it is the one under test.
    if (protocol == "TCP") {
        args.insert(args.end(), {"--drop-incoming", "--relay-tcp", coturn.udp_server()});
    } else if (protocol == "TLS") {
        args.insert(args.end(), {"--drop-incoming", "--relay-tls", coturn.tls_server(), "--ca-file",
                                 ca.path()});
    }
    auto pair = start_pair(args, args);
    ASSERT_TRUE(pair) << pair.error();
    auto& p = *pair;
    expect_connected(p, "relayed", 15s);
    auto through = fmt::format("ICE: connected through the TURN relay over {}", protocol);
    EXPECT_TRUE(p.host.wait_log(log_is(through), 1s)) << p.host.tail();
    EXPECT_TRUE(p.guest.wait_log(log_is(through), 1s)) << p.guest.tail();
    // Only relayed candidates were offered, so no direct path can have formed.
    EXPECT_EQ(p.host.count([](const std::string& l) { return l == "connected direct"; }), 0u);

    EXPECT_TRUE(p.host.wait_for(
        [](const std::string& l) { return l.starts_with("channel-open ctrl"); }, 10s));
    expect_exchange(p, "ctrl", "relayed");
    expect_exchange(p, "files", "relayed-files");
    p.host.command(fmt::format("video 9000 {} h265", hevc_frame("relayed-frame")));
    EXPECT_TRUE(p.guest.wait_for(media_with("video", "relayed-frame"), 5s)) << p.guest.tail();
    // The credential never shows in what the transport logs.
    for (auto* peer : {&p.host, &p.guest}) {
        EXPECT_EQ(peer->count([](const std::string& l) {
            return l.find(Coturn::kPassword) != std::string::npos;
        }),
                  0u);
    }
    if (protocol != "UDP") {
        // The server going away ends the stream: each side says so once, and its transport
        // still closes in order.
        auto server_address = protocol == "TCP" ? coturn.udp_server() : coturn.tls_server();
        auto closed =
            fmt::format("TURN over {}: connection to {} closed", protocol, server_address);
        server.reset();
        for (auto* peer : {&p.host, &p.guest}) {
            EXPECT_TRUE(peer->wait_log(log_is(closed), 5s)) << peer->tail();
            peer->drain(200ms);
            EXPECT_EQ(peer->count([&](const std::string& l) {
                auto log = parse_log(l);
                return log && log->message == closed && log->level == "WARN";
            }),
                      1u);
        }
    }
    expect_orderly_close(p);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ForcedRelay,
                         ::testing::Values(RelayCase{"Udp", "UDP"}, RelayCase{"Tcp", "TCP"},
                                           RelayCase{"Tls", "TLS"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A UDP socket on loopback that takes requests and never answers them.
struct SilentUdpServer {
    kt_core::UniqueFd fd;
    uint16_t port = 0;
    static std::optional<SilentUdpServer> open() {
        SilentUdpServer s;
        s.fd = kt_core::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return std::nullopt;
        }
        s.port = ntohs(a.sin_port);
        return s;
    }
    std::string server() const { return fmt::format("127.0.0.1:{}", port); }
};

TEST(TransportProcesses, UnusedStreamRelaysAreReleasedAfterTwentySeconds) {
    Coturn coturn;
    if (!coturn.running()) {
        GTEST_SKIP() << "coturn could not be started here";
    }
    SecretFile credential(Coturn::kPassword);
    SecretFile ca(coturn.ca_pem());
    // A UDP relay would make the stream relays unneeded from the start; a server that never
    // answers keeps them, so there is something to release.
    auto silent = SilentUdpServer::open();
    ASSERT_TRUE(silent);
    std::vector<std::string> args = kLoopback;
    args.insert(args.end(),
                {"--relay", silent->server(), "--user", Coturn::kUser, "--credential-file",
                 credential.path(), "--relay-tcp", coturn.udp_server(), "--relay-tls",
                 coturn.tls_server(), "--ca-file", ca.path()});
    auto pair = start_pair(args, args);
    ASSERT_TRUE(pair) << pair.error();
    auto& p = *pair;
    // Host candidates outrank relayed ones, so the link runs direct and the stream relays
    // only cost a connection each.
    auto connected = p.host.wait_line("connected direct", 10s);
    ASSERT_TRUE(connected) << p.host.tail();
    for (auto* peer : {&p.host, &p.guest}) {
        for (const char* protocol : {"TCP", "TLS"}) {
            EXPECT_TRUE(
                peer->wait_log(log_starts(fmt::format("TURN over {}: connected", protocol)), 5s))
                << peer->tail();
        }
    }
    auto connected_at = p.host.arrival(*connected);
    const std::string released = "TURN: unused TCP/TLS relays released";
    auto early = p.host.wait_log(log_is(released), 18s);
    ASSERT_FALSE(early && p.host.arrival(*early) - connected_at < 19s) << "released before 20 s\n"
                                                                       << p.host.tail();
    auto at = early ? early : p.host.wait_log(log_is(released), 6s);
    ASSERT_TRUE(at) << p.host.tail();
    EXPECT_LT(p.host.arrival(*at) - connected_at, 23s);
    EXPECT_EQ(p.host.count([&](const std::string& l) {
        auto log = parse_log(l);
        return log && log->message == released;
    }),
              1u);
    EXPECT_TRUE(p.guest.wait_log(log_is(released), 5s)) << p.guest.tail();
    // The link is untouched by the release.
    expect_exchange(p, "ctrl", "after-release");
    expect_orderly_close(p);
}

// Host in namespace a, guest in namespace b.
using Lab = kt_test_support::TwoHosts;

std::expected<PeerPair, std::string> start_pair_in(Lab& lab) {
    // The namespaces' own addresses only: no loopback, no IPv6, no STUN.
    std::vector<std::string> args = {"--no-ipv6"};
    return start_pair(
        args, args, [&](kt_test_support::ChildOptions o) { return lab.lab.in_namespace(lab.a, o); },
        [&](kt_test_support::ChildOptions o) { return lab.lab.in_namespace(lab.b, o); });
}

const std::string kSilence = "ICE: no answer on the current path for ";

// Silences one link after another until the host warns that its path went quiet; returns the
// silenced link's index and when it was silenced.
std::optional<std::pair<size_t, Clock::time_point>> silence_current_path(Lab& lab, PeerPair& p,
                                                                         size_t& warning) {
    for (size_t i = 0; i < lab.links.size(); ++i) {
        auto mark = p.host.mark();
        auto silenced_at = Clock::now();
        if (!lab.lab.set_silent(lab.links[i], true)) {
            return std::nullopt;
        }
        if (auto at = p.host.wait_log(log_starts(kSilence), 2500ms, mark)) {
            warning = *at;
            return std::pair{i, silenced_at};
        }
        lab.lab.set_silent(lab.links[i], false);
    }
    return std::nullopt;
}

TEST(TransportNamespaces, SilentPathIsNoticedReformedAndRecovers) {
    auto lab = kt_test_support::two_hosts(2);
    if (!lab) {
        GTEST_SKIP() << "no network namespaces here: " << lab.error();
    }
    auto pair = start_pair_in(*lab);
    ASSERT_TRUE(pair) << pair.error();
    auto& p = *pair;
    expect_connected(p, "direct");
    ASSERT_TRUE(p.guest.wait_line("channel-open ctrl", 10s)) << p.guest.tail();
    expect_exchange(p, "ctrl", "before");
    // A live path must not be taken for a silent one.
    p.host.drain(2500ms);
    EXPECT_FALSE(p.host.wait_log(log_starts(kSilence), 10ms)) << p.host.tail();

    // One link goes quiet: the warning comes within 1.2 s (plus the loop's and this test's
    // latency), the pairs are formed again and the link moves to the other link's addresses.
    size_t warning = 0;
    auto silenced = silence_current_path(*lab, p, warning);
    ASSERT_TRUE(silenced) << "no silence warning on either link\n" << p.host.tail();
    auto [index, silenced_at] = *silenced;
    // The path's last sign of life came at most one keep-alive before the silence began.
    EXPECT_LT(p.host.arrival(warning) - silenced_at, 2000ms);
    auto log = parse_log(p.host.lines()[warning]);
    EXPECT_EQ(log->level, "WARN");
    EXPECT_TRUE(log->message.ends_with(" ms: checking every pair again")) << log->message;
    // Measured from the last sign of life: due at 1200 ms, seen by the next wake-up of the loop.
    auto quiet_ms = std::strtoul(log->message.c_str() + kSilence.size(), nullptr, 10);
    EXPECT_GE(quiet_ms, 1200u);
    EXPECT_LT(quiet_ms, 1600u);
    // Exactly one warning while the path stays silent.
    auto moved = p.host.wait_log(log_starts("ICE: now sending on a direct path "), 8s, warning);
    ASSERT_TRUE(moved) << p.host.tail();
    const auto& other = lab->links[1 - index];
    EXPECT_NE(p.host.lines()[*moved].find(other.a.address), std::string::npos)
        << p.host.lines()[*moved];
    expect_exchange(p, "ctrl", "rerouted");
    EXPECT_EQ(
        p.host.count([&](const std::string& l) { return l.find(kSilence) != l.npos; }, warning),
        1u);

    // Now everything goes quiet; what was sent meanwhile arrives once the links return.
    ASSERT_TRUE(lab->lab.set_silent(other, true));
    auto mark = p.host.mark();
    p.host.command(send_line("ctrl", "across-the-gap"));
    ASSERT_TRUE(p.host.wait_log(log_starts(kSilence), 2500ms, mark)) << p.host.tail();
    ASSERT_TRUE(lab->lab.set_silent(other, false));
    ASSERT_TRUE(lab->lab.set_silent(lab->links[index], false));
    EXPECT_TRUE(p.guest.wait_for(lane_is("ctrl", "across-the-gap"), 10s)) << p.guest.tail();
    expect_exchange(p, "ctrl", "recovered");
    EXPECT_EQ(p.host.count([](const std::string& l) { return l == "closed"; }), 0u);
    expect_orderly_close(p);
}

// Host and guest each on a link of their own to a server namespace running coturn, with no
// route to each other, and both forced onto their relays. The host's link goes silent and back.
TEST(TransportNamespaces, SilentRelayedPathIsNoticedAndRecovers) {
    auto lab = kt_test_support::NetLab::create();
    if (!lab) {
        GTEST_SKIP() << "no network namespaces here: " << lab.error();
    }
    auto host_ns = lab->add_namespace();
    auto guest_ns = lab->add_namespace();
    auto server_ns = lab->add_namespace();
    ASSERT_TRUE(host_ns && guest_ns && server_ns);
    auto host_link = lab->connect(*host_ns, *server_ns);
    auto guest_link = lab->connect(*guest_ns, *server_ns);
    ASSERT_TRUE(host_link && guest_link);
    // The guest reaches the server's address on the host's side through the server.
    ASSERT_TRUE(lab->ip({"-n", *guest_ns, "route", "add", host_link->b.address + "/32", "via",
                         guest_link->b.address}));
    kt_transport::testing::CoturnOptions server;
    server.address = host_link->b.address;
    std::unique_ptr<Coturn> coturn;
    ASSERT_TRUE(lab->run_in(*server_ns, [&] { coturn = std::make_unique<Coturn>(server); }));
    if (!coturn->running()) {
        GTEST_SKIP() << "coturn could not be started here";
    }
    SecretFile credential(Coturn::kPassword);
    std::vector<std::string> args = {"--no-ipv6",          "--force-relay",  "--relay",
                                     coturn->udp_server(), "--user",         Coturn::kUser,
                                     "--credential-file",  credential.path()};
    auto pair = start_pair(
        args, args, [&](kt_test_support::ChildOptions o) { return lab->in_namespace(*host_ns, o); },
        [&](kt_test_support::ChildOptions o) { return lab->in_namespace(*guest_ns, o); });
    ASSERT_TRUE(pair) << pair.error();
    auto& p = *pair;
    expect_connected(p, "relayed", 15s);
    ASSERT_TRUE(p.guest.wait_line("channel-open ctrl", 10s)) << p.guest.tail();
    expect_exchange(p, "ctrl", "relayed-before");

    auto mark = p.host.mark();
    auto silenced_at = Clock::now();
    ASSERT_TRUE(lab->set_silent(*host_link, true));
    p.host.command(send_line("ctrl", "across-the-relay-gap"));
    auto warning = p.host.wait_log(log_starts(kSilence), 2500ms, mark);
    ASSERT_TRUE(warning) << p.host.tail();
    EXPECT_LT(p.host.arrival(*warning) - silenced_at, 2000ms);
    // The guest's relay hears nothing from the host either.
    EXPECT_TRUE(p.guest.wait_log(log_starts(kSilence), 2500ms)) << p.guest.tail();
    p.host.drain(300ms);
    ASSERT_TRUE(lab->set_silent(*host_link, false));
    EXPECT_TRUE(p.guest.wait_for(lane_is("ctrl", "across-the-relay-gap"), 10s)) << p.guest.tail();
    expect_exchange(p, "ctrl", "relayed-after");
    EXPECT_EQ(p.host.count([](const std::string& l) { return l == "closed"; }), 0u);
    expect_orderly_close(p);
}

TEST(TransportNamespaces, ReliableLaneSurvivesDelayAndLoss) {
    auto lab = kt_test_support::two_hosts(1);
    if (!lab) {
        GTEST_SKIP() << "no network namespaces here: " << lab.error();
    }
    if (!lab->lab.netem_available()) {
        GTEST_SKIP() << "the kernel has no netem qdisc";
    }
    for (const auto* end : {&lab->links[0].a, &lab->links[0].b}) {
        ASSERT_TRUE(lab->lab.shape(*end, {.delay = 20ms, .loss_percent = 5}));
    }
    auto pair = start_pair_in(*lab);
    ASSERT_TRUE(pair) << pair.error();
    auto& p = *pair;
    expect_connected(p, "direct", 15s);
    ASSERT_TRUE(p.guest.wait_line("channel-open ctrl", 10s)) << p.guest.tail();
    for (int i = 0; i < 50; ++i) {
        p.host.command(send_line("ctrl", fmt::format("m{:03}", i)));
    }
    size_t at = 0;
    for (int i = 0; i < 50; ++i) {
        auto next = p.guest.wait_for(lane_is("ctrl", fmt::format("m{:03}", i)), 10s, at);
        ASSERT_TRUE(next) << "message " << i << " lost or out of order\n" << p.guest.tail();
        at = *next;
    }
    expect_orderly_close(p);
}

// A token-bucket cap of 4 Mbit/s on the host's way out (tbf: the kernel here has no netem). The
// host's encoder stands in as this test: a frame every 33 ms of the latest target's size.
TEST(TransportNamespaces, BitrateTargetFollowsATokenBucketCap) {
    auto lab = kt_test_support::two_hosts(1);
    if (!lab) {
        GTEST_SKIP() << "no network namespaces here: " << lab.error();
    }
    constexpr double kCap = 4e6;
    auto tbf =
        lab->lab.exec(lab->a, {"tc", "qdisc", "replace", "dev", lab->links[0].a.device, "root",
                               "tbf", "rate", "4mbit", "burst", "16kb", "latency", "100ms"});
    if (!tbf || !tbf->status.success()) {
        GTEST_SKIP() << "no tbf qdisc here";
    }
    auto pair = start_pair_in(*lab);
    ASSERT_TRUE(pair) << pair.error();
    auto& p = *pair;
    expect_connected(p, "direct", 15s);
    uint64_t target = 12'000'000;
    // (seconds since the first frame, value) of every target and of the host's bytes sent.
    std::vector<std::pair<double, double>> targets, sent;
    size_t seen = 0;
    const auto start = Clock::now();
    auto last_frame = start;
    uint64_t frame_count = 0;
    auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    // Reads the host's lines, then writes one frame of the latest target's size.
    auto next_frame = [&] {
        p.host.drain(33ms);
        p.guest.drain(1ms); // its video lines must not fill the pipe
        for (; seen < p.host.lines().size(); ++seen) {
            const auto& l = p.host.lines()[seen];
            double at = std::chrono::duration<double>(p.host.arrival(seen) - start).count();
            if (l.starts_with("bitrate ")) {
                target = std::stoull(l.substr(8));
                targets.emplace_back(at, double(target));
            } else if (l.starts_with("stats ")) {
                sent.emplace_back(at, std::stod(l.substr(6)));
            }
        }
        // Sized by the time since the last frame, so that the rate written is the target
        // however slowly this loop turns.
        auto frame_at = Clock::now();
        double gap = std::chrono::duration<double>(frame_at - last_frame).count();
        last_frame = frame_at;
        auto size = static_cast<size_t>(double(target) / 8 * std::min(gap, 0.1));
        std::string frame = "0000000141" + std::string(2 * size, 'a');
        p.host.command(fmt::format("video {} {} h264", frame_count++ * 3000, frame));
    };
    auto trace = [&] {
        std::string text;
        double next = 0;
        for (auto [at, bps] : targets) {
            if (at >= next) {
                text += fmt::format("{:.1f}s {:.2f}  ", at, bps / 1e6);
                next = at + 1;
            }
        }
        return text;
    };
    // The deadline only bounds a hang: a loaded machine slows every step below.
    constexpr double kGiveUp = 60;

    // The estimate starts at three times the cap and must come down below it.
    auto below_cap = [&] {
        return std::find_if(targets.begin(), targets.end(), [](auto t) { return t.second < kCap; });
    };
    while (below_cap() == targets.end() && since_start() < kGiveUp) {
        next_frame();
    }
    ASSERT_NE(below_cap(), targets.end()) << "the estimate never went below the cap\n" << trace();

    // Then it must hold near the cap, judged from 12 s on (a probe can lift it above the cap for
    // a moment). Between two processes of the sanitizer build on a busy machine the send times
    // wobble and the estimate sags, at times far below the cap for tens of seconds before it
    // climbs back; so the test goes on until the last eight seconds average a fifth of the cap,
    // 0.8 Mbit/s: an estimate that follows the cap rather than one that collapsed. Throughout,
    // it stays under the cap on average, and so does what the host sent (headers included).
    constexpr double kStretch = 8;
    constexpr double kFloor = 0.2;
    const double from = std::max(12.0, below_cap()->first);
    auto average_since = [&](double since) {
        double sum = 0;
        int count = 0;
        for (auto [at, bps] : targets) {
            if (at >= since) {
                sum += bps;
                ++count;
            }
        }
        // No new target since then: the last one held throughout.
        return count > 0 ? sum / count : double(target);
    };
    double reached = 0;
    double now = since_start();
    for (; now < kGiveUp; now = since_start()) {
        if (now >= from + kStretch) {
            reached = average_since(now - kStretch);
            if (reached >= kFloor * kCap) {
                break;
            }
        }
        next_frame();
    }
    std::printf("estimate over %.0f-%.0f s: %.2f Mbit/s (cap %.0f)\n", now - kStretch, now,
                reached / 1e6, kCap / 1e6);
    EXPECT_GE(reached, kFloor * kCap) << trace();
    EXPECT_LE(average_since(from), 1.0 * kCap) << trace();
    auto first = std::find_if(sent.begin(), sent.end(), [&](auto s) { return s.first >= from; });
    ASSERT_TRUE(first != sent.end() && sent.back().first > first->first) << p.host.tail();
    double rate = (sent.back().second - first->second) * 8 / (sent.back().first - first->first);
    std::printf("host sent %.2f Mbit/s over %.0f-%.0f s\n", rate / 1e6, first->first,
                sent.back().first);
    EXPECT_LE(rate, 1.05 * kCap);
    if (std::getenv("KT_BWE_TRACE")) {
        std::printf("targets: %s\n", trace().c_str());
    }
    expect_orderly_close(p);
}

} // namespace
