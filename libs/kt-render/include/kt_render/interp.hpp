#pragma once
// Smooth motion for other participants' pointers, which arrive in irregular bursts: each pointer
// is shown a little in the past on a clock estimated from the host's time stamps, on a monotone
// cubic between samples, extrapolated at most 50 ms past the last one. Sans-IO: times
// (microseconds, signed) are arguments. Owned by the stream window thread.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kt_render {

struct PointerEntry {
    std::string label;
    uint32_t id = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    uint8_t pinned = 0;
    uint8_t marker = 0;
};

// kind 0: the sender time is not on the host's clock; 1: it is.
struct PointerBatch {
    uint8_t kind = 1;
    int64_t sender_time_us = 0;
    int64_t arrival_time_us = 0;
    std::vector<PointerEntry> entries;
};

struct TrackSample {
    int64_t t = 0;
    float x = 0;
    float y = 0;
    uint8_t pinned = 0;
    uint8_t marker = 0;
    bool breaks = false; // no interpolation from the previous sample into this one
};

struct PointerTrack {
    bool gone = false;
    int64_t gone_at = 0;
    std::deque<TrackSample> samples;
};

struct InterpolatedPointer {
    uint32_t id = 0;
    float x = 0;
    float y = 0;
    uint8_t pinned = 0;
    uint8_t marker = 0;
};

InterpolatedPointer interpolate_track(uint32_t id, const PointerTrack& track, int64_t t,
                                      int64_t nominal_interval);

class PointerInterpolator {
public:
    static constexpr int64_t kHostClockInterval = 16667;
    static constexpr int64_t kArrivalClockInterval = 33333;

    // Resets everything when the batch's kind differs from the held one, then pushes it.
    void take_batch(const PointerBatch& batch);
    void push(int64_t host_time, int64_t local_time, std::span<const PointerEntry> entries);
    std::vector<InterpolatedPointer> sample(int64_t now);
    bool active(int64_t now) const;

    void reset(uint8_t kind);
    std::optional<int64_t> render_time(int64_t now) const;
    const std::map<uint32_t, PointerTrack>& tracks() const { return tracks_; }
    int64_t nominal_interval() const { return interval_; }

private:
    std::optional<int64_t> last_host_time_;
    std::deque<std::pair<int64_t, int64_t>> offsets_; // (local time, local - host)
    std::map<uint32_t, PointerTrack> tracks_;
    int64_t interval_ = kHostClockInterval;
    std::optional<uint8_t> kind_;
};

} // namespace kt_render
