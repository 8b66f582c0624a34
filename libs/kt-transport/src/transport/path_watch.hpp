#pragma once
// The path watch of a transport: whether ICE is connected, which candidate pair carries the
// connection, when that path was last heard from, and when every pair is checked again. Owned
// by the "kt-transport" thread; no allocation.

#include "kt_core/channel.hpp"
#include "kt_webrtc/rtc.hpp"

#include <cstdint>
#include <optional>

namespace kt_transport {

using kt_core::Instant;

struct PathWatch {
    bool connected = false;
    // Connected, but not yet reported to the owner.
    bool connect_pending = false;
    std::optional<Instant> first_connected_at;
    bool on_relay = false;
    // The stack's ICE timers, shortened once the connection is up.
    bool ice_tuned = false;
    std::optional<kt_webrtc::CandidatePair> current_path;
    Instant heard_at{};
    // The nominated pair's binding responses counted so far: a new one is a sign of life.
    std::optional<uint64_t> seen_responses;
    Instant last_recheck{};
    bool rechecking = false;

    // True when the connection was up and has just gone down: the owner hears Disconnected.
    bool on_ice_state(kt_webrtc::IceConnectionState state);
    // `path` now carries the connection (from `now` on, it counts as heard).
    void follow(const kt_webrtc::CandidatePair& path, bool relayed, Instant now);
    // `responses` from the nominated pair; a change counts as hearing the path.
    void heard(std::optional<uint64_t> responses, Instant now);
};

struct TransportState;

// Reports Connected once ICE is up, with the path it came up on.
void report_connection(TransportState& state, Instant now);
// The path watch of a connected transport, at `now`.
void watch_path(TransportState& state, Instant now);

} // namespace kt_transport
