#pragma once
// Values a guest puts in a DAW command, bounded before the command reaches the bridge: the
// script on the other side trusts what the bridge sends it. Pure; runs on the worker.

#include "kt_proto/control.hpp"

namespace kt_session::host {

// The DAW accepts tempos in this range; volumes are 0..1 and pans −1..1.
inline constexpr double kMinTempo = 20;
inline constexpr double kMaxTempo = 999;
// More tracks than any session holds: a higher index is a fault or a probe.
inline constexpr std::uint32_t kMaxTrack = 4'096;

// Clamps the command's values into their ranges; false when a value has no sensible meaning
// (not a number, an infinite position or tempo, a track beyond kMaxTrack) and the command must be
// dropped.
bool clamp_guest_daw_command(kt_proto::DawCommand& command);

} // namespace kt_session::host
