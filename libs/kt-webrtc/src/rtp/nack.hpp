#pragma once
// Receiver side of RFC 4585 generic NACK: remembers missing sequence numbers and says which to
// ask for again now. Retries follow the round trip; a number is dropped after the loss wait.

#include "kt_webrtc/time.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace kt_webrtc::rtp {

class NackTracker {
public:
    // A gap wider than this is a restart of the stream, not loss worth asking for.
    static constexpr uint64_t kMaxGap = 1000;
    static constexpr size_t kMaxMissing = 2000;
    static constexpr int kMaxSends = 10;

    void on_packet(uint64_t seq, Instant now);
    // Numbers to ask for now; each is asked for again after `rtt` until `give_up` has passed.
    std::vector<uint64_t> due(Instant now, Duration rtt, Duration give_up);
    std::optional<Instant> deadline() const;
    size_t missing() const { return missing_.size(); }

private:
    struct Entry {
        Instant first_seen;
        Instant next_send;
        int sends = 0;
    };
    std::optional<uint64_t> highest_;
    std::map<uint64_t, Entry> missing_;
};

} // namespace kt_webrtc::rtp
