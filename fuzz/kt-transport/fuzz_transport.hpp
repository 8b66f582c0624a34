#pragma once
// A TURN client whose output is collected, allocated and with one channel bound, so that server
// messages reach every branch of the response handling.

#include "kt_transport/turn.hpp"

#include <vector>

namespace kt_transport::fuzzing {

struct Client {
    explicit Client(bool stream) {
        namespace stun = kt_webrtc::stun;
        auto server = *SocketAddr::parse("192.0.2.1:3478");
        client.emplace(
            TurnClient::allocate(server, RelayProtocol::Udp, stream, RelayConfig{}, now));
        collect();
        auto request = *stun::decode(sent.back());
        stun::Message ok;
        ok.method = request.method;
        ok.cls = stun::Class::Success;
        ok.transaction_id = request.transaction_id;
        ok.add_xor_address(stun::attr::kXorRelayedAddress, *SocketAddr::parse("192.0.2.1:5000"));
        (void)client->handle_input(now, *stun::encode(ok));
        client->send_to_peer(*SocketAddr::parse("198.51.100.1:9"), std::vector<uint8_t>{1}, now);
        collect();
    }

    // Everything the client queued for its server.
    void collect() {
        for (;;) {
            auto out = client->poll_output(now);
            auto* tx = std::get_if<turn::Transmit>(&out);
            if (tx == nullptr) {
                return;
            }
            sent.push_back(std::move(tx->bytes));
        }
    }

    // Feeds the message as is, then with the id of the last request the client sent, so that
    // it is taken for that request's answer.
    void feed(std::span<const uint8_t> message) {
        (void)client->handle_input(now, message);
        collect();
        if (message.size() < 20 || sent.empty()) {
            return;
        }
        for (const auto& request : sent) {
            if (request.size() < 20 || request[0] >= 0x40) {
                continue;
            }
            std::vector<uint8_t> answer(message.begin(), message.end());
            std::copy(request.begin() + 8, request.begin() + 20, answer.begin() + 8);
            (void)client->handle_input(now, answer);
        }
        collect();
        (void)client->handle_timeout(now + std::chrono::seconds(400));
        collect();
        sent.clear();
    }

    Instant now = kt_core::Clock::now();
    std::vector<std::vector<uint8_t>> sent;
    std::optional<TurnClient> client;
};

} // namespace kt_transport::fuzzing
