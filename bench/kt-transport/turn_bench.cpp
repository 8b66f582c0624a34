// The TURN client's hot path: peer data out as ChannelData and in from ChannelData, per message,
// with the transport's socket send left out (a counting sink stands in for it).
#include "kt_transport/turn.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace kt_transport;
namespace stun = kt_webrtc::stun;

// Holds what a Sink captured. It lives apart from the Sink so that bound_client's local sink and a
// benchmark's own one can write to the same record, and it must outlive both.
struct Sent {
    std::vector<uint8_t> last;
    std::vector<std::vector<uint8_t>> setup; // kept only while the fixture is built
    bool keep = true;
};

class Sink : public RelayTransport {
public:
    explicit Sink(Sent* sent) : sent_(sent) {}
    // Copies each message into `last`, whose capacity is reused, so a timed send costs a copy here
    // but no allocation once the buffer is large enough.
    void send(std::span<const uint8_t> m) override {
        sent_->last.assign(m.begin(), m.end());
        if (sent_->keep) {
            sent_->setup.push_back(sent_->last);
        }
    }
    std::optional<SocketAddr> local_address() const override { return std::nullopt; }

private:
    Sent* sent_;
};

const SocketAddr kPeer = *SocketAddr::parse("198.51.100.7:4000");

// An allocated client with a confirmed channel to kPeer (no credentials: the server skipped
// the challenge, which keeps the fixture short).
TurnClient bound_client(Sent& sent, Instant now) {
    Sink sink(&sent);
    auto client = TurnClient::allocate(*SocketAddr::parse("192.0.2.1:3478"), RelayProtocol::Udp,
                                       false, RelayConfig{}, now);
    (void)send_output(client, sink);
    // Plays the server: echoes the request's method and transaction id in a success response, lets
    // `fill` add attributes, then drains whatever the client sends next. The request is decoded
    // first because that drain can grow `setup` and invalidate the reference passed in.
    auto answer = [&](const std::vector<uint8_t>& sent_request, auto fill) {
        auto request = *stun::decode(sent_request);
        stun::Message m;
        m.method = request.method;
        m.cls = stun::Class::Success;
        m.transaction_id = request.transaction_id;
        fill(m);
        (void)client.handle_input(now, *stun::encode(m));
        (void)send_output(client, sink);
    };
    answer(sent.setup.back(), [](stun::Message& m) {
        m.add_xor_address(stun::attr::kXorRelayedAddress, *SocketAddr::parse("192.0.2.1:5000"));
    });
    // One byte to a peer without a channel is enough to start the binding.
    client.send_to_peer(kPeer, std::vector<uint8_t>{0}, now);
    (void)send_output(client, sink);
    // The request to confirm is the one before the last message sent, so this index depends on the
    // order in which the client queues its output.
    answer(sent.setup[sent.setup.size() - 2], [](stun::Message&) {});
    // From here on only `last` is updated, so timed loops don't pile up messages.
    sent.keep = false;
    return client;
}

void BM_ChannelDataOut(benchmark::State& state) {
    Sent sent;
    auto now = kt_core::Clock::now();
    auto client = bound_client(sent, now);
    Sink sink(&sent);
    std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
    client.send_to_peer(kPeer, payload, now);
    (void)send_output(client, sink);
    // ChannelData starts with the channel number, here 0x40xx, while a STUN message starts with
    // two zero bits, so a first byte of 0x40 rules out a Send indication.
    if (sent.last.empty() || sent.last[0] != 0x40) {
        state.SkipWithError("the channel is not bound");
        return;
    }
    for (auto _ : state) {
        client.send_to_peer(kPeer, payload, now);
        (void)send_output(client, sink);
        benchmark::DoNotOptimize(sent.last.data());
    }
    // Counts payload bytes only, without the ChannelData header.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChannelDataOut)->Arg(160)->Arg(1200);

void BM_ChannelDataIn(benchmark::State& state) {
    Sent sent;
    auto now = kt_core::Clock::now();
    auto client = bound_client(sent, now);
    // Big-endian header: channel 0x4000, then length 0x04B0 = 1200, which must match the payload
    // appended by the resize.
    std::vector<uint8_t> message{0x40, 0x00, 0x04, 0xB0};
    message.resize(4 + 1200, 0x5A);
    for (auto _ : state) {
        auto outcome = client.handle_input(now, message);
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_ChannelDataIn);

void BM_DataIndicationIn(benchmark::State& state) {
    Sent sent;
    auto now = kt_core::Clock::now();
    auto client = bound_client(sent, now);
    stun::Message m;
    m.method = stun::method::kData;
    m.cls = stun::Class::Indication;
    m.transaction_id = new_transaction_id();
    m.add_xor_address(stun::attr::kXorPeerAddress, kPeer);
    m.add(stun::attr::kData, std::vector<uint8_t>(1200, 0x5A));
    // Encoded once outside the loop, so only the client's handling is timed.
    auto bytes = *stun::encode(m);
    for (auto _ : state) {
        auto outcome = client.handle_input(now, bytes);
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_DataIndicationIn);

} // namespace
