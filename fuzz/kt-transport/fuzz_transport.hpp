#pragma once
// A TURN client with nowhere to send, allocated and with one channel bound, so that server
// messages reach every branch of the response handling.

#include "kt_transport/turn.hpp"

#include <vector>

namespace kt_transport::fuzzing {

class Outbox : public RelayTransport {
public:
    explicit Outbox(std::vector<std::vector<uint8_t>>* sent, bool stream)
        : sent_(sent), stream_(stream) {}
    void send(std::span<const uint8_t> m) override { sent_->emplace_back(m.begin(), m.end()); }
    bool is_stream() const override { return stream_; }
    std::optional<SocketAddr> local_address() const override { return std::nullopt; }

private:
    std::vector<std::vector<uint8_t>>* sent_;
    bool stream_;
};

struct Client {
    explicit Client(bool stream) {
        namespace stun = kt_webrtc::stun;
        auto server = *SocketAddr::parse("192.0.2.1:3478");
        client.emplace(TurnClient::allocate(std::make_unique<Outbox>(&sent, stream), server,
                                            RelayProtocol::Udp, RelayConfig{}, now));
        auto request = *stun::decode(sent.back());
        stun::Message ok;
        ok.method = request.method;
        ok.cls = stun::Class::Success;
        ok.transaction_id = request.transaction_id;
        ok.add_xor_address(stun::attr::kXorRelayedAddress, *SocketAddr::parse("192.0.2.1:5000"));
        (void)turn_handle_response(*client, *stun::encode(ok), now);
        client->send_to_peer(*SocketAddr::parse("198.51.100.1:9"), std::vector<uint8_t>{1}, now);
    }

    // Feeds the message as is, then with the id of the last request the client sent, so that
    // it is taken for that request's answer.
    void feed(std::span<const uint8_t> message) {
        (void)turn_handle_response(*client, message, now);
        if (message.size() < 20 || sent.empty()) {
            return;
        }
        for (const auto& request : sent) {
            if (request.size() < 20 || request[0] >= 0x40) {
                continue;
            }
            std::vector<uint8_t> answer(message.begin(), message.end());
            std::copy(request.begin() + 8, request.begin() + 20, answer.begin() + 8);
            (void)turn_handle_response(*client, answer, now);
        }
        (void)turn_refresh(*client, now + std::chrono::seconds(400));
        sent.clear();
    }

    Instant now = kt_core::Clock::now();
    std::vector<std::vector<uint8_t>> sent;
    std::optional<TurnClient> client;
};

} // namespace kt_transport::fuzzing
