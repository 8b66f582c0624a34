#pragma once
// The seven data-channel lanes of a transport as a closed set, with what each one promises.
// Lanes travel as `Lane` everywhere; their label text exists only where a data channel is
// declared in the offer or a peer's channel is matched back to a lane. Any thread; nothing here
// allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kt_transport {

// In the order the offer declares their channels.
enum class Lane : uint8_t { Ctrl, Input, Cursor, Midi, Files, AudioHq, Rt };

inline constexpr size_t kLaneCount = 7;

struct LaneTraits {
    Lane lane;
    std::string_view label;
    // Every message is retransmitted until it arrives. The other lanes send each message once:
    // what they carry is worthless late.
    bool reliable;
    bool ordered;
};

inline constexpr std::array<LaneTraits, kLaneCount> kLanes = {{
    {Lane::Ctrl, "ctrl", true, true},
    {Lane::Input, "input", false, false},
    {Lane::Cursor, "cursor", false, false},
    {Lane::Midi, "midi", true, true},
    {Lane::Files, "files", true, true},
    {Lane::AudioHq, "audio-hq", false, false},
    {Lane::Rt, "rt", false, false},
}};

constexpr size_t lane_index(Lane lane) {
    return static_cast<size_t>(lane);
}

constexpr const LaneTraits& traits(Lane lane) {
    return kLanes[lane_index(lane)];
}

constexpr std::string_view label(Lane lane) {
    return traits(lane).label;
}

// The lane whose label is exactly `text`; nothing for any other text.
constexpr std::optional<Lane> lane_from_label(std::string_view text) {
    for (const auto& t : kLanes) {
        if (t.label == text) {
            return t.lane;
        }
    }
    return std::nullopt;
}

// One value per lane, indexed by the lane.
template <typename T>
struct LaneArray {
    std::array<T, kLaneCount> values{};

    T& operator[](Lane lane) { return values[lane_index(lane)]; }
    const T& operator[](Lane lane) const { return values[lane_index(lane)]; }
};

// The table is indexed by the enum: a lane out of place would give another lane's promises.
static_assert([] {
    for (size_t i = 0; i < kLanes.size(); ++i) {
        if (lane_index(kLanes[i].lane) != i) {
            return false;
        }
    }
    return true;
}());

} // namespace kt_transport
