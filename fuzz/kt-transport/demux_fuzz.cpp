// Every datagram the transport receives comes through one of two doors: straight from a socket,
// where the demultiplexer sorts it by its first byte and hands it to the stack only from the path
// ICE chose or from an address whose check it accepted, or inside a message from a relay's TURN
// server (a Data indication or ChannelData), unwrapped and then sorted the same way. The state
// behind both is a transport connected to a peer over a host pair, with one allocated relay
// that has a channel bound to that peer.
//
// The input's first byte picks the door and, for a socket, whether the sender is the peer or a
// stranger; the rest is the datagram or the server's message.
#include "../fresh_process.hpp"
#include "../kt-webrtc/connected_pair.hpp"
#include "kt_webrtc/stun.hpp"
#include "transport/state.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace {

using namespace kt_transport;
namespace stun = kt_webrtc::stun;

// What the relay sends its server, kept so that the server's answers can be made from it.
struct RecordingLink : RelayTransport {
    explicit RecordingLink(std::shared_ptr<std::vector<std::vector<uint8_t>>> sent)
        : sent(std::move(sent)) {}
    void send(std::span<const uint8_t> message) override {
        this->sent->emplace_back(message.begin(), message.end());
    }
    std::optional<SocketAddr> local_address() const override {
        return *SocketAddr::parse("10.0.0.1:7");
    }
    std::shared_ptr<std::vector<std::vector<uint8_t>>> sent;
};

struct Target {
    kt_core::Receiver<TransportEvent> events;
    std::unique_ptr<TransportState> state;
    std::shared_ptr<std::vector<std::vector<uint8_t>>> sent =
        std::make_shared<std::vector<std::vector<uint8_t>>>();
    SocketAddr local;
    SocketAddr peer;
    SocketAddr stranger = *SocketAddr::parse("10.0.0.9:9");

    Target() {
        auto pair = kt_fuzzing::connect_pair(11);
        local = pair.host_addr;
        peer = pair.guest_addr;
        auto [tx, rx] = kt_core::Channel<TransportEvent>::unbounded();
        events = rx;
        NetworkState network;
        const SocketAddr server = *SocketAddr::parse("10.0.0.5:3478");
        RelayConfig config{"unused:1", "u", "p", std::nullopt, std::nullopt};
        network.relays.emplace_back(
            TurnClient::allocate(server, RelayProtocol::Udp, false, config, pair.now),
            std::make_unique<RecordingLink>(sent), 0);
        state = std::make_unique<TransportState>(std::move(*pair.host), std::move(network),
                                                 std::nullopt, TransportConfig{}, MediaLines{}, tx,
                                                 std::make_shared<LaneCounters>(),
                                                 std::make_shared<LaneCounters>(), pair.now);
        RelayEntry& relay = state->network.relays.front();
        relay.flush();
        answer_requests([](stun::Message& ok) {
            ok.add_xor_address(stun::attr::kXorRelayedAddress, *SocketAddr::parse("10.0.0.5:5000"));
        });
        relay.client.send_to_peer(peer, std::vector<uint8_t>{1}, pair.now);
        relay.flush();
        answer_requests([](stun::Message&) {});
        if (!relay.client.relayed_address()) {
            std::abort();
        }
    }

    // Every request the relay sent so far answered with success, through the relay door.
    template <typename F>
    void answer_requests(F add) {
        auto requests = std::move(*sent);
        sent->clear();
        for (const auto& bytes : requests) {
            auto request = stun::decode(bytes);
            if (!request || request->cls != stun::Class::Request) {
                continue;
            }
            stun::Message ok;
            ok.method = request->method;
            ok.cls = stun::Class::Success;
            ok.transaction_id = request->transaction_id;
            add(ok);
            handle_relay_datagram(*state, 0, *stun::encode(ok));
        }
    }

    void feed(uint8_t door, std::span<const uint8_t> bytes) {
        switch (door % 3) {
        case 0:
            demux_datagram(*state, local, peer, bytes, kt_core::Clock::now());
            break;
        case 1:
            demux_datagram(*state, local, stranger, bytes, kt_core::Clock::now());
            break;
        default:
            handle_relay_datagram(*state, 0, bytes);
            break;
        }
        for (int i = 0; i < 256; ++i) {
            if (std::holds_alternative<kt_webrtc::Timeout>(state->rtc.poll_output())) {
                break;
            }
        }
        sent->clear();
        while (events.try_recv()) {
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first call, which under AFL++ comes before the fork server starts, so every
    // process begins connected and one an input disconnects costs a fork, not a handshake.
    static std::unique_ptr<Target> target;
    if (!target) {
        target = std::make_unique<Target>();
    }
    if (size > 0) {
        target->feed(data[0], {data + 1, size - 1});
    }
    if (!target->state->rtc.is_alive() && !kt_fuzz_fresh_process()) {
        target.reset();
    }
    return 0;
}
