#pragma once
// The transport's arithmetic that needs no stack or socket: the wait for retransmissions,
// bitrate limits and the order in which a batch of commands is applied.

#include "transport/command.hpp"

#include <cstdint>
#include <optional>

namespace kt_transport {

inline constexpr uint64_t kMinBitrate = 500'000;
inline constexpr uint64_t kMaxBitrate = 1'000'000'000;

uint64_t clamp_bitrate(uint64_t bps);

// Truncated, with negative values giving 0 and values beyond range the largest u64.
uint64_t saturating_u64(double value);
// Rounded up to a whole bit/s, likewise saturating.
uint64_t estimate_bps(double value);

// 1.5 round trips plus 10 ms, within 20 to 150 ms; no usable round trip counts as 100 ms.
Duration loss_recovery_wait(std::optional<Duration> loss_wait_rtt,
                            std::optional<Duration> video_rtt);

// 0 for a real-time lane send, 1 for audio, 2 for everything else: the order within a batch.
int command_priority(const TransportCommand& command);

} // namespace kt_transport
