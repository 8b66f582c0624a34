#pragma once
// A link to a TURN server that records every message a client's output put on it.

#include "kt_transport/stream.hpp"
#include "kt_transport/turn.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kt_transport::testing {

// Forwards to the real transport and remembers the message types sent.
class RecordingTransport : public RelayTransport {
public:
    struct Log {
        std::mutex m;
        std::vector<std::vector<uint8_t>> sent;
        size_t count_type(uint16_t type) {
            std::lock_guard lock(m);
            return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](const auto& s) {
                return s.size() >= 2 && ((s[0] << 8) | s[1]) == type;
            }));
        }
        std::vector<uint8_t> last() {
            std::lock_guard lock(m);
            return sent.empty() ? std::vector<uint8_t>{} : sent.back();
        }
    };
    RecordingTransport(std::unique_ptr<RelayTransport> inner, std::shared_ptr<Log> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    void send(std::span<const uint8_t> m) override {
        {
            std::lock_guard lock(log_->m);
            log_->sent.emplace_back(m.begin(), m.end());
        }
        if (inner_) {
            inner_->send(m);
        }
    }
    std::optional<SocketAddr> local_address() const override {
        return inner_ ? inner_->local_address() : std::nullopt;
    }

private:
    std::unique_ptr<RelayTransport> inner_;
    std::shared_ptr<Log> log_;
};

} // namespace kt_transport::testing
