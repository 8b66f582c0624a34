#pragma once
// The transport's send-rate meters: running totals of what each kind of traffic handed to the
// network, turned into rates when the stack reports its statistics. Owned by the
// "kt-transport" thread; no allocation.

#include "kt_core/channel.hpp"

#include <cstdint>
#include <optional>

namespace kt_transport {

using kt_core::Instant;

// A rate from running totals. A sample closer than 0.2 s to the reference is ignored, so that
// reports bunched together do not make a rate out of a few packets.
struct EgressMeter {
    std::optional<Instant> sampled_at;
    uint64_t counted = 0;
    uint64_t packets = 0;
    double bps = 0;
    double pps = 0;

    void update(Instant at, uint64_t counted_now, uint64_t packets_now);
};

// Bits per second, with the per-packet allowances the owner's budget counts in.
struct SendRates {
    uint64_t audio = 0;
    uint64_t video = 0;
    uint64_t other = 0;
    uint64_t padding = 0;
};

struct SendMeters {
    EgressMeter audio;
    EgressMeter video;
    EgressMeter total;
    EgressMeter padding;
    // Every datagram handed to the network.
    uint64_t sent_bytes = 0;

    // Samples the total and the padding at `at` and gives every rate; the audio and video
    // meters are fed from the stack's per-line reports as they come.
    SendRates sample(Instant at, uint64_t padding_bytes, uint64_t padding_packets);
};

} // namespace kt_transport
