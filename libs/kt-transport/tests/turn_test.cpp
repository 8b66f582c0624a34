// The TURN client as a state machine: a fake transport records what it sends, the test plays
// the server, and time is handed in.
#include "kt_test_support/log_capture.hpp"
#include "kt_transport/relay_setup.hpp"
#include "kt_transport/turn.hpp"
#include "relay_harness.hpp"

#include <gtest/gtest.h>

namespace kt_transport {
namespace {

using namespace std::chrono_literals;
using testing::RecordingTransport;
namespace stun = kt_webrtc::stun;
using Key = std::array<uint8_t, 16>;

const SocketAddr kServer = *SocketAddr::parse("192.0.2.1:3478");
const SocketAddr kRelayed = *SocketAddr::parse("192.0.2.1:50000");
const SocketAddr kPeer = *SocketAddr::parse("198.51.100.7:4000");
const RelayConfig kRelay{"192.0.2.1:3478", "alice", "secret", std::nullopt, std::nullopt};
// The realm is the one challenge() hands out, so a message signed with this key shows that the
// client took the realm from the server's answer and mixed it with its own name and password.
const Key kKey = long_term_key("alice", "example.org", "secret");

// Plays the server for one client. Each helper calls into the client and then flushes, so the log
// holds everything the client wanted to send by the time the helper returns. A test that needs to
// look at the queue itself calls the client directly and skips the flush.
struct Fixture {
    explicit Fixture(bool stream = false, SocketAddr server = kServer,
                     RelayProtocol protocol = RelayProtocol::Udp) {
        client.emplace(TurnClient::allocate(server, protocol, stream, kRelay, t0));
        flush();
    }

    // What the transport thread does after every call: the client's output goes to the server.
    // Its clock moves a millisecond a call, so the relay's pacing lets through what a call
    // queues whatever the machine's speed.
    void flush() {
        // flushed_at starts at the clock's zero, so the first flush happens at t0 + 1 ms, the
        // second at t0 + 2 ms. This sending clock is separate from the instant a test passes to
        // refresh or feed, which only drives the client's timers.
        flushed_at = std::max(flushed_at, t0) + std::chrono::milliseconds(1);
        (void)send_output(*client, link, flushed_at);
    }
    Instant flushed_at{};
    // Runs the client's timers as of `now` and sends what they queued. The error, if there is one,
    // is handed to the test.
    std::optional<TurnError> refresh(Instant now) {
        auto e = client->handle_timeout(now);
        flush();
        return e;
    }
    void send_to_peer(const SocketAddr& peer, std::span<const uint8_t> data, Instant now) {
        client->send_to_peer(peer, data, now);
        flush();
    }

    // Only for STUN messages: value() throws when the last thing sent was channel data, so such
    // tests read the log's raw bytes instead.
    stun::Message last() const { return stun::decode(log->last()).value(); }
    size_t sent() const { return log->sent.size(); }

    // The server's answer to the last request.
    std::vector<uint8_t> answer(stun::Class cls, const std::function<void(stun::Message&)>& fill,
                                std::optional<Key> key) const {
        return answer_to(last(), cls, fill, key);
    }
    // Echoes the method and transaction id, by which the client matches an answer to its request.
    // It takes the request as an argument because a ChannelBind is often no longer the last
    // message: the Send indication follows it.
    static std::vector<uint8_t> answer_to(const stun::Message& request, stun::Class cls,
                                          const std::function<void(stun::Message&)>& fill,
                                          std::optional<Key> key) {
        stun::Message m;
        m.method = request.method;
        m.cls = cls;
        m.transaction_id = request.transaction_id;
        if (fill) {
            fill(m);
        }
        stun::EncodeOptions options;
        // Without a key the answer goes out unsigned, which several tests use on purpose.
        if (key) {
            options.integrity_key = std::span<const uint8_t>(*key);
        }
        return *stun::encode(m, options);
    }
    TurnOutcome feed(std::span<const uint8_t> message, Instant now) {
        auto outcome = client->handle_input(now, message);
        flush();
        return outcome;
    }
    // The challenge is unsigned even when it answers a signed request, and the client still acts
    // on it. Other unsigned errors to a signed request are ignored, as the 486 in a test below
    // shows.
    TurnOutcome challenge(uint16_t code = 401, Instant now = {}) {
        return feed(answer(
                        stun::Class::Error,
                        [&](stun::Message& m) {
                            m.add_error({code, code == 401 ? "Unauthorized" : "Stale Nonce"});
                            m.add_string(stun::attr::kRealm, "example.org");
                            m.add_string(stun::attr::kNonce, "nonce-1");
                        },
                        std::nullopt),
                    now);
    }
    // Challenge, then a signed success.
    void allocate(std::optional<uint32_t> lifetime = std::nullopt) {
        // answer() looks at the last message sent, so the success below answers the signed retry
        // that this challenge provoked, not the first request. Afterwards the log holds exactly
        // two Allocate requests, and a test finds the next message at sent[2].
        challenge();
        auto outcome = feed(answer(
                                stun::Class::Success,
                                [&](stun::Message& m) {
                                    m.add_xor_address(stun::attr::kXorRelayedAddress, kRelayed);
                                    if (lifetime) {
                                        m.add_u32(stun::attr::kLifetime, *lifetime);
                                    }
                                },
                                kKey),
                            t0);
        ASSERT_TRUE(std::holds_alternative<turn::Allocated>(outcome));
    }

    Instant t0 = kt_core::Clock::now();
    std::shared_ptr<RecordingTransport::Log> log = std::make_shared<RecordingTransport::Log>();
    // Writes into `log`, so the log must be declared, and thus constructed, before it.
    RecordingTransport link{nullptr, log};
    std::optional<TurnClient> client;
};

// Keeps the order of the message. The integrity attribute is not among the listed ones: a signed
// request shows up with its five ordinary attributes, and its signature is checked separately.
std::vector<uint16_t> attribute_types(const stun::Message& m) {
    std::vector<uint16_t> out;
    for (const auto& a : m.attributes) {
        out.push_back(a.type);
    }
    return out;
}

// The nonce cache outlives a client, so without the reset a challenge in one test would make the
// first request of the next test a signed one. It is cleared per test, not per Fixture: in a loop
// over fixtures the second may start out signed.
class Turn : public ::testing::Test {
protected:
    void SetUp() override { clear_nonce_cache_for_tests(); }
};

TEST_F(Turn, ChallengeThenSignedAllocateAndCachedNonceForTheNextClient) {
    Fixture f;
    // Nothing is known of the realm or nonce yet, so the first request is bare and unsigned; the
    // lifetime joins it only in the retry.
    EXPECT_EQ(attribute_types(f.last()), std::vector<uint16_t>{stun::attr::kRequestedTransport});
    EXPECT_FALSE(f.last().integrity_offset);
    EXPECT_TRUE(std::holds_alternative<turn::Nothing>(f.challenge()));
    auto second = f.last();
    EXPECT_EQ(
        attribute_types(second),
        (std::vector<uint16_t>{stun::attr::kRequestedTransport, stun::attr::kLifetime,
                               stun::attr::kUsername, stun::attr::kRealm, stun::attr::kNonce}));
    EXPECT_EQ(second.get_u32(stun::attr::kLifetime), 600u);
    EXPECT_TRUE(stun::verify_integrity(second, kKey));
    EXPECT_FALSE(second.had_fingerprint);
    // This challenges the same client a second time before granting the allocation, which stays
    // within the three challenges it accepts.
    f.allocate();
    EXPECT_EQ(f.client->relayed_address(), kRelayed);

    // A second client for the same server and protocol signs its very first request with the
    // remembered nonce and saves a round trip.
    Fixture later;
    EXPECT_EQ(later.last().get_string(stun::attr::kNonce), "nonce-1");
    EXPECT_TRUE(stun::verify_integrity(later.last(), kKey));
    // Same address but another protocol: the nonce learnt over UDP is not used.
    Fixture over_tcp(true, kServer, RelayProtocol::Tcp);
    EXPECT_FALSE(over_tcp.last().has(stun::attr::kNonce));
}

TEST_F(Turn, FourthChallengeToTheSameRequestRefusesIt) {
    Fixture f;
    // Both codes count towards the same limit. Each of the three is answered by a new request,
    // which makes 1 + 3 = 4 messages; the fourth challenge fails the client and sends nothing
    // more.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::holds_alternative<turn::Nothing>(f.challenge(i == 1 ? 438 : 401)));
    }
    auto outcome = f.challenge();
    ASSERT_TRUE(std::holds_alternative<turn::Failed>(outcome));
    EXPECT_EQ(std::get<turn::Failed>(outcome).text, "TURN error 401: Unauthorized");
    EXPECT_EQ(f.client->failure(), "TURN error 401: Unauthorized");
    EXPECT_EQ(f.sent(), 4u);
}

TEST_F(Turn, AnswersToSignedRequestsMustBeSignedWithTheSameKey) {
    Fixture f;
    f.challenge();
    auto relayed = [](stun::Message& m) {
        m.add_xor_address(stun::attr::kXorRelayedAddress, kRelayed);
    };
    Key wrong = long_term_key("alice", "example.org", "guess");
    // No signature and a signature with the wrong password are treated alike: the answer is
    // dropped as if it had not come.
    for (auto key : {std::optional<Key>{}, std::optional<Key>{wrong}}) {
        EXPECT_TRUE(std::holds_alternative<turn::Nothing>(
            f.feed(f.answer(stun::Class::Success, relayed, key), f.t0)));
    }
    // A refusal needs the signature as well, or a forged packet could end the allocation.
    auto refused = [](stun::Message& m) { m.add_error({486, "Allocation Quota Reached"}); };
    EXPECT_TRUE(std::holds_alternative<turn::Nothing>(
        f.feed(f.answer(stun::Class::Error, refused, std::nullopt), f.t0)));
    EXPECT_FALSE(f.client->failure());
    // The request stays pending: the server's own answer still counts.
    EXPECT_TRUE(std::holds_alternative<turn::Allocated>(
        f.feed(f.answer(stun::Class::Success, relayed, kKey), f.t0)));
}

TEST_F(Turn, RefreshComesAtHalfTheGrantedLifetime) {
    struct Case {
        std::optional<uint32_t> lifetime;
        kt_core::Duration half;
    };
    // Without a lifetime in the answer the requested 600 s count, so the refresh comes at 300 s.
    // 30 and 0 would give 15 s and 0 s and are raised to the floor of 30 s. 601 gives 300.5 s, so
    // the halving must not round to whole seconds.
    for (auto c : {Case{std::nullopt, 300s}, Case{30, 30s}, Case{0, 30s}, Case{601, 300500ms}}) {
        Fixture f;
        f.allocate(c.lifetime);
        size_t before = f.log->count_type(0x0004);
        // One millisecond early nothing is sent, which pins the instant from both sides.
        EXPECT_FALSE(f.refresh(f.t0 + c.half - 1ms));
        EXPECT_EQ(f.log->count_type(0x0004), before);
        EXPECT_FALSE(f.refresh(f.t0 + c.half));
        EXPECT_EQ(f.log->count_type(0x0004), before + 1);
        // The refresh asks for the full 600 s again, whatever the server granted before.
        EXPECT_EQ(f.last().get_u32(stun::attr::kLifetime), 600u);
        EXPECT_TRUE(stun::verify_integrity(f.last(), kKey));
    }
}

// The client sends nothing itself: each message waits in poll_output, then the instant of the
// next retransmission (the first after 200 ms).
TEST_F(Turn, OutputIsTheQueuedMessagesThenTheNextTimeout) {
    // Built without the Fixture, which would drain the queue at once. Starting at the clock's zero
    // works because the client takes its time from the caller.
    auto client =
        TurnClient::allocate(kServer, RelayProtocol::Udp, false, kRelay, kt_core::Instant{});
    auto first = client.poll_output(kt_core::Instant{});
    ASSERT_TRUE(std::holds_alternative<turn::Transmit>(first));
    auto allocate = stun::decode(std::get<turn::Transmit>(first).bytes);
    ASSERT_TRUE(allocate);
    EXPECT_EQ(allocate->method, stun::method::kAllocate);
    auto next = client.poll_output(kt_core::Instant{});
    ASSERT_TRUE(std::holds_alternative<turn::Timeout>(next));
    EXPECT_EQ(std::get<turn::Timeout>(next).at, kt_core::Instant{} + 200ms);
    // Too early: nothing is queued, so polling gives a Timeout again. At 200 ms handle_timeout
    // queues the retransmission and polling hands it out.
    EXPECT_FALSE(client.handle_timeout(kt_core::Instant{} + 199ms));
    EXPECT_TRUE(
        std::holds_alternative<turn::Timeout>(client.poll_output(kt_core::Instant{} + 199ms)));
    EXPECT_FALSE(client.handle_timeout(kt_core::Instant{} + 200ms));
    EXPECT_TRUE(
        std::holds_alternative<turn::Transmit>(client.poll_output(kt_core::Instant{} + 200ms)));
}

// A relay server's socket for the receiving peer holds about 50 kilobyte datagrams: over UDP a
// burst leaves 16 at once and then 8 a millisecond. A stream has flow control of its own and
// leaves at once.
TEST_F(Turn, ABurstOverUdpLeavesAtItsPace) {
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "UDP");
        Fixture f(stream);
        f.allocate();
        const std::vector<uint8_t> data(1000, 0x5A);
        for (int i = 0; i < 100; ++i) {
            // Straight to the client, so that the packets pile up instead of being flushed one by
            // one.
            f.client->send_to_peer(kPeer, data, f.t0);
        }
        const size_t queued = f.client->queued_output(); // 100 indications and the ChannelBind
        ASSERT_EQ(queued, 101u);
        // Long after the fixture's last output: the whole burst allowance is there.
        const Instant t = kt_core::Clock::now() + 1s;
        // Polls until the answer is no longer a message to send, which is either an empty queue or
        // a pace that allows no more at `now`.
        const auto sendable = [&](Instant now) {
            size_t n = 0;
            while (std::holds_alternative<turn::Transmit>(f.client->poll_output(now))) {
                ++n;
            }
            return n;
        };
        if (stream) {
            EXPECT_EQ(sendable(t), queued);
            continue;
        }
        // The ChannelBind counts against the burst like any other datagram.
        EXPECT_EQ(sendable(t), 16u);
        // Messages are still queued, yet the client answers with the time to come back rather than
        // with a message.
        EXPECT_TRUE(std::holds_alternative<turn::Timeout>(f.client->poll_output(t)));
        EXPECT_EQ(sendable(t + 124us), 0u);
        EXPECT_EQ(sendable(t + 125us), 1u); // one datagram each 1 / 8 ms
        // 8 have become due since t and one of them left at 125 us, so 7 remain.
        EXPECT_EQ(sendable(t + 1ms), 7u);
        // A long pause refills no more than the burst: 101 - 16 - 1 - 7 = 77 left.
        for (const auto pause : {1s, 2s, 3s, 4s}) {
            // Four pauses let out 4 * 16 = 64 of the 77, which leaves the 13 expected after them.
            EXPECT_EQ(sendable(t + pause), 16u);
        }
        EXPECT_EQ(sendable(t + 5s), 13u);
        EXPECT_EQ(f.client->queued_output(), 0u);

        // Giving the allocation back does not wait behind a burst.
        for (int i = 0; i < 100; ++i) {
            f.client->send_to_peer(kPeer, data, f.t0);
        }
        EXPECT_EQ(sendable(t + 6s), 16u);
        f.client->release();
        // release() throws away what is still queued for the peer and leaves just its own message.
        EXPECT_EQ(f.client->queued_output(), 1u);
        // At this same instant the burst was used up by the 16 before, so the message goes out
        // although the pace would allow none.
        EXPECT_EQ(sendable(t + 6s), 1u);
    }
}

// Over UDP the pace is the narrowest point of the path: pictures, sound and ICE checks leave
// before data-channel (DTLS) records queued earlier, and the records wait within a bound, past
// which the newest are dropped so that SCTP slows down. A stream keeps its order and drops none.
TEST_F(Turn, DataChannelRecordsWaitBehindMediaWithinABoundOverUdp) {
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "UDP");
        Fixture f(stream);
        f.allocate();
        const std::vector<uint8_t> record(300, 23); // a DTLS application-data record
        std::vector<uint8_t> rtp(300, 0);
        // The first byte of an RTP packet of version 2. The first byte is also what the test later
        // tells the three kinds apart by: 23, 0x80 and 0.
        rtp[0] = 0x80;
        std::vector<uint8_t> check(20, 0); // a STUN Binding request between the candidates
        check[1] = 0x01;
        // The records go in first, so any packet that leaves ahead of them must have overtaken
        // them.
        for (int i = 0; i < 500; ++i) {
            f.client->send_to_peer(kPeer, record, f.t0);
        }
        f.client->send_to_peer(kPeer, rtp, f.t0);
        f.client->send_to_peer(kPeer, check, f.t0);
        // The ChannelBind, 400 records (500 on a stream), the RTP packet and the check.
        EXPECT_EQ(f.client->queued_output(), stream ? 503u : 403u);
        EXPECT_EQ(f.client->dropped_output(), stream ? 0u : 100u);
        std::vector<uint8_t> first_bytes; // of the data each message carries, in sending order
        // Each step of a second refills the whole burst, so over UDP the 403 messages take 26
        // rounds of at most 16. A stream is emptied in the first round.
        for (Instant t = kt_core::Clock::now() + 1s; f.client->queued_output() > 0; t += 1s) {
            for (auto out = f.client->poll_output(t); std::holds_alternative<turn::Transmit>(out);
                 out = f.client->poll_output(t)) {
                // The ChannelBind is never answered here, so data keeps travelling in Send
                // indications and every message can be decoded as STUN.
                auto m = stun::decode(std::get<turn::Transmit>(out).bytes);
                ASSERT_TRUE(m);
                // The ChannelBind carries no data and is skipped, hence one less than was queued:
                // 402 or 502.
                if (const auto* data = m->find(stun::attr::kData)) {
                    first_bytes.push_back(data->value.at(0));
                }
            }
        }
        ASSERT_EQ(first_bytes.size(), stream ? 502u : 402u);
        if (stream) {
            // Behind the 500 records, just as they were queued.
            EXPECT_EQ(first_bytes[500], 0x80);
            EXPECT_EQ(first_bytes[501], 0x00);
        } else {
            // The packet and the check keep their own order while they pass the records.
            EXPECT_EQ(first_bytes[0], 0x80);
            EXPECT_EQ(first_bytes[1], 0x00);
            EXPECT_TRUE(std::all_of(first_bytes.begin() + 2, first_bytes.end(),
                                    [](uint8_t b) { return b == 23; }));
        }
    }
}

TEST_F(Turn, SuccessWithoutRelayedAddressFails) {
    Fixture f;
    // The first request was unsigned, so an unsigned success is accepted and read. It fails for
    // the missing address, not for the missing signature.
    auto outcome = f.feed(f.answer(stun::Class::Success, nullptr, std::nullopt), f.t0);
    ASSERT_TRUE(std::holds_alternative<turn::Failed>(outcome));
    EXPECT_EQ(std::get<turn::Failed>(outcome).text, "malformed TURN response");
}

TEST_F(Turn, UnansweredAllocateIsSentFiveTimesOverUdpAndOnceOverAStream) {
    for (bool stream : {false, true}) {
        Fixture f(stream);
        std::vector<int64_t> errors_at;
        // Ticks run on past 3 s to show that the error is returned once and not by each later
        // call; failure() keeps it for whoever asks afterwards.
        for (auto t = 0ms; t <= 3500ms; t += 10ms) {
            if (auto e = f.refresh(f.t0 + t)) {
                EXPECT_EQ(e->display(), "TURN server did not answer");
                errors_at.push_back(t.count());
            }
        }
        // A stream delivers reliably by itself, so a repeat would only be a duplicate. The wait
        // for the answer is the same 3 s.
        EXPECT_EQ(f.sent(), stream ? 1u : 5u);
        EXPECT_EQ(errors_at, std::vector<int64_t>{3000});
        EXPECT_EQ(f.client->failure(), "TURN server did not answer");
    }
}

TEST_F(Turn, FirstPacketsGoAsIndicationsUntilTheChannelIsConfirmed) {
    for (bool stream : {false, true}) {
        Fixture f(stream);
        f.allocate();
        const std::vector<uint8_t> data{1, 2, 3, 4, 5};
        f.send_to_peer(kPeer, data, f.t0);
        // Two Allocate requests, the ChannelBind and the Send indication. On the second pass the
        // cached nonce signs the first Allocate, but it is challenged all the same, so the count
        // holds.
        ASSERT_EQ(f.sent(), 4u);
        auto bind = *stun::decode(f.log->sent[2]);
        EXPECT_EQ(bind.method, stun::method::kChannelBind);
        // The channel number fills the upper 16 bits of the attribute and the lower 16 are zero:
        // 0x4000 << 16.
        EXPECT_EQ(bind.get_u32(stun::attr::kChannelNumber), 0x40000000u);
        EXPECT_EQ(bind.get_xor_address(stun::attr::kXorPeerAddress), kPeer);
        auto indication = f.last();
        EXPECT_EQ(indication.method, stun::method::kSend);
        EXPECT_EQ(indication.cls, stun::Class::Indication);
        EXPECT_FALSE(indication.integrity_offset);
        EXPECT_EQ(indication.find(stun::attr::kData)->value, data);

        // Only the signed success switches the peer to the short channel framing.
        f.feed(Fixture::answer_to(bind, stun::Class::Success, nullptr, kKey), f.t0);
        f.send_to_peer(kPeer, data, f.t0);
        // Two bytes of channel number, two bytes of length, then the data.
        std::vector<uint8_t> want{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5};
        if (stream) {
            // On a stream the message is padded to a multiple of four, here from 9 to 12 bytes.
            // The length field still says 5, so the receiver can tell data from padding.
            want.resize(12, 0);
        }
        EXPECT_EQ(f.log->last(), want);
    }
}

TEST_F(Turn, ReadsChannelDataAndDataIndications) {
    Fixture f;
    f.allocate();
    f.send_to_peer(kPeer, std::vector<uint8_t>{9}, f.t0);
    auto bind = *stun::decode(f.log->sent[2]);
    f.feed(Fixture::answer_to(bind, stun::Class::Success, nullptr, kKey), f.t0);

    // The length says 2, so the two zeros at the end are padding and must not reach the peer's
    // data.
    const std::vector<uint8_t> known{0x40, 0x00, 0x00, 0x02, 7, 8, 0, 0};
    auto outcome = f.feed(known, f.t0);
    ASSERT_TRUE(std::holds_alternative<turn::PeerData>(outcome));
    EXPECT_EQ(std::get<turn::PeerData>(outcome).peer, kPeer);
    EXPECT_EQ(std::vector<uint8_t>(std::get<turn::PeerData>(outcome).data.begin(),
                                   std::get<turn::PeerData>(outcome).data.end()),
              (std::vector<uint8_t>{7, 8}));
    for (const std::vector<uint8_t>& ignored : {
             std::vector<uint8_t>{0x40, 0x01, 0x00, 0x01, 7},    // unknown channel
             std::vector<uint8_t>{0x40, 0x00, 0x00, 0x03, 7, 8}, // shorter than its length
             std::vector<uint8_t>{0x40, 0x00, 0x00},             // not even a header
         }) {
        EXPECT_TRUE(std::holds_alternative<turn::Nothing>(f.feed(ignored, f.t0)));
    }

    stun::Message data;
    data.method = stun::method::kData;
    data.cls = stun::Class::Indication;
    data.transaction_id = new_transaction_id();
    // This address has no channel and was never sent to; the indication names its sender itself
    // and is delivered all the same.
    auto other = *SocketAddr::parse("[2001:db8::9]:77");
    data.add_xor_address(stun::attr::kXorPeerAddress, other);
    data.add(stun::attr::kData, {42});
    outcome = f.feed(*stun::encode(data), f.t0);
    ASSERT_TRUE(std::holds_alternative<turn::PeerData>(outcome));
    EXPECT_EQ(std::get<turn::PeerData>(outcome).peer, other);
}

TEST_F(Turn, AnswerWithAnotherMethodLeavesTheRequestPending) {
    Fixture f;
    auto request = f.last();
    // The transaction id still matches, so it is the method alone that makes the client drop the
    // answer.
    request.method = stun::method::kRefresh;
    EXPECT_TRUE(std::holds_alternative<turn::Nothing>(f.feed(
        Fixture::answer_to(
            request, stun::Class::Success,
            [](stun::Message& m) { m.add_xor_address(stun::attr::kXorRelayedAddress, kRelayed); },
            std::nullopt),
        f.t0)));
    // The first retransmission is due at 200 ms and would not come if the answer had settled the
    // request.
    EXPECT_FALSE(f.refresh(f.t0 + 200ms));
    EXPECT_EQ(f.sent(), 2u) << "still retransmitted";
}

TEST_F(Turn, ReleaseSendsOneZeroLifetimeRefreshOnlyWithCredentials) {
    {
        Fixture f;
        // The server grants the allocation without a challenge, so the client never gets a realm
        // or nonce to sign with. Its release then queues nothing, and the Allocate stays the one
        // message sent.
        f.feed(f.answer(
                   stun::Class::Success,
                   [](stun::Message& m) {
                       m.add_xor_address(stun::attr::kXorRelayedAddress, kRelayed);
                   },
                   std::nullopt),
               f.t0);
        ASSERT_TRUE(f.client->relayed_address());
        f.client->release();
        f.flush();
        EXPECT_EQ(f.sent(), 1u);
    }
    Fixture f;
    f.allocate();
    f.client->release();
    f.flush();
    EXPECT_EQ(f.log->count_type(0x0004), 1u);
    // A lifetime of zero tells the server to delete the allocation.
    EXPECT_EQ(f.last().get_u32(stun::attr::kLifetime), 0u);
}

// The client sends nothing when it goes; the transport's relay entry gives the allocation back.
TEST_F(Turn, DroppingItsRelayEntryGivesTheAllocationBack) {
    Fixture f;
    f.allocate();
    // The entry gets a transport and log of its own, so only what the entry sends is counted. The
    // fixture's client is moved from below and must not be used again.
    auto log = std::make_shared<RecordingTransport::Log>();
    {
        RelayEntry entry(std::move(*f.client), std::make_unique<RecordingTransport>(nullptr, log),
                         0);
        EXPECT_TRUE(log->sent.empty());
    }
    // Leaving the scope destroys the entry, and that is what sends the message.
    ASSERT_EQ(log->count_type(0x0004), 1u);
    EXPECT_EQ(stun::decode(log->last())->get_u32(stun::attr::kLifetime), 0u);
}

TEST_F(Turn, ClosingKeepsAnEarlierFailure) {
    Fixture a(true, kServer, RelayProtocol::Tcp);
    a.client->mark_closed();
    EXPECT_EQ(a.client->failure(), "TURN TCP connection closed");
    Fixture b(true, kServer, RelayProtocol::Tls);
    // An unusable success fails the client first; the close that follows must not hide that
    // reason.
    b.feed(b.answer(stun::Class::Success, nullptr, std::nullopt), b.t0);
    b.client->mark_closed();
    EXPECT_EQ(b.client->failure(), "malformed TURN response");
}

TEST_F(Turn, ChannelNumbersRunOutAfter4096Peers) {
    Fixture f;
    f.allocate();
    for (uint32_t i = 0; i < 4096; ++i) {
        SocketAddr peer = kPeer;
        // Ports 1000 to 5095, so each round is a new peer that needs a channel of its own.
        peer.port = static_cast<uint16_t>(1000 + i);
        f.send_to_peer(peer, std::vector<uint8_t>{1}, f.t0);
        // Each round sends the ChannelBind and then the indication, so the bind is the last
        // message but one.
        auto decoded = stun::decode(f.log->sent[f.sent() - 2]);
        ASSERT_TRUE(decoded) << i << " " << stun::display(decoded.error());
        auto bind = *decoded;
        // Numbers are handed out in order, from 0x4000 for the first peer to 0x4FFF for the last.
        ASSERT_EQ(bind.get_u32(stun::attr::kChannelNumber), (0x4000u + i) << 16);
        f.feed(Fixture::answer_to(bind, stun::Class::Success, nullptr, kKey), f.t0);
    }
    size_t before = f.sent();
    f.send_to_peer(*SocketAddr::parse("198.51.100.9:1"), std::vector<uint8_t>{1}, f.t0);
    // With no number left there is no ChannelBind, but the data still travels as an indication:
    // one message instead of two.
    EXPECT_EQ(f.sent(), before + 1);
    EXPECT_EQ(f.last().method, stun::method::kSend);
}

TEST_F(Turn, RefusedChannelBindStaysRefusedAndAnUnansweredOneIsSentAgain) {
    kt_test_support::LogCapture logs;
    Fixture f;
    f.allocate();
    auto other = *SocketAddr::parse("198.51.100.8:4000");
    f.send_to_peer(kPeer, std::vector<uint8_t>{1}, f.t0);
    // The log now holds two Allocates, this bind and its indication; the bind for the other peer
    // comes after them.
    auto refused_bind = *stun::decode(f.log->sent[2]);
    f.send_to_peer(other, std::vector<uint8_t>{1}, f.t0);
    f.feed(Fixture::answer_to(
               refused_bind, stun::Class::Error,
               [](stun::Message& m) {
                   m.add_error({403, "Forbidden"});
               },
               kKey),
           f.t0);
    EXPECT_EQ(logs.count("TURN ChannelBind for 198.51.100.7:4000 refused: 403 Forbidden"), 1u);
    // The other bind is never answered: given up at 3 s and sent again by the same tick.
    for (auto t = 0ms; t <= 3000ms; t += 10ms) {
        f.refresh(f.t0 + t);
    }
    EXPECT_EQ(logs.count("TURN ChannelBind for 198.51.100.8:4000 unanswered"), 1u);
    auto again = f.last();
    EXPECT_EQ(again.method, stun::method::kChannelBind);
    EXPECT_EQ(again.get_xor_address(stun::attr::kXorPeerAddress), other);
    // The new attempt keeps the number first given to this peer, the second one after 0x4000.
    EXPECT_EQ(again.get_u32(stun::attr::kChannelNumber), 0x40010000u);
    size_t binds_to_refused = 0;
    for (const auto& s : f.log->sent) {
        auto m = stun::decode(s);
        // Counted over the whole log, so a retransmission or a later retry for the refused peer
        // would show as a second bind.
        if (m && m->method == stun::method::kChannelBind &&
            m->get_xor_address(stun::attr::kXorPeerAddress) == kPeer) {
            ++binds_to_refused;
        }
    }
    EXPECT_EQ(binds_to_refused, 1u);
}

} // namespace
} // namespace kt_transport
