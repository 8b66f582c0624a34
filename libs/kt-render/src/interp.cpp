/*
 * Smooths pointer positions that arrive in batches by drawing them slightly in the past, between
 * known samples. take_batch picks the clock and push appends to one track per pointer id; sample
 * turns the local time into a track time with render_time, drops finished tracks and evaluates the
 * rest with interpolate_track. Sample times are on the batch's host clock, and offsets_ links that
 * clock to the local one. Push relies on host times that rise from batch to batch.
 */
#include "kt_render/interp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kt_render {

namespace {

constexpr int64_t kOffsetWindow = 2'000'000;
constexpr int64_t kTrackKeep = 1'000'000;
constexpr int64_t kExtrapolateMax = 50'000;
// Measured in the 0..65535 coordinate range, so a little over a sixth of its width.
constexpr float kJump = 12000;

bool differs(const TrackSample& a, const TrackSample& b) {
    return a.x != b.x || a.y != b.y || a.pinned != b.pinned || a.marker != b.marker;
}

// Fritsch-Carlson style limit: each segment stays monotone between its two samples.
float limit_tangent(float m, float d) {
    // Both values are changes over the whole segment. With d = 10, a tangent of 45 is cut to 30
    // and one of -5 becomes 0, so the curve cannot overshoot a sample.
    if (d == 0 || (m > 0) != (d > 0) || m == 0) {
        return 0;
    }
    if (std::abs(m) > 3 * std::abs(d)) {
        return 3 * d;
    }
    return m;
}

float hermite(float s, float p0, float m0, float p1, float m1) {
    const float s2 = s * s;
    const float s3 = s2 * s;
    return (2 * s3 - 3 * s2 + 1) * p0 + (s3 - 2 * s2 + s) * m0 + (3 * s2 - 2 * s3) * p1 +
           (s3 - s2) * m1;
}

InterpolatedPointer at(uint32_t id, const TrackSample& s, float x, float y) {
    // Extrapolation can leave the coordinate range, hence the clamp. The pinned and marker values
    // are taken from the sample as they are, never blended.
    return {id, std::clamp(x, 0.0F, 65535.0F), std::clamp(y, 0.0F, 65535.0F), s.pinned, s.marker};
}

} // namespace

InterpolatedPointer interpolate_track(uint32_t id, const PointerTrack& track, int64_t t,
                                      int64_t nominal_interval) {
    const auto& s = track.samples;
    if (s.empty()) {
        return {id, 0, 0, 0, 0};
    }
    if (t <= s.front().t) {
        return at(id, s.front(), s.front().x, s.front().y);
    }
    std::size_t k = 0;
    while (k + 1 < s.size() && s[k + 1].t <= t) {
        ++k;
    }
    const TrackSample& sk = s[k];
    if (k == s.size() - 1) {
        if (k == 0 || sk.breaks) {
            return at(id, sk, sk.x, sk.y);
        }
        const TrackSample& prev = s[k - 1];
        const int64_t dt = sk.t - prev.t;
        // After a long silence the last step says little about the present speed, so the pointer
        // rests at its last sample.
        if (dt <= 0 || static_cast<double>(dt) > 2.5 * static_cast<double>(nominal_interval)) {
            return at(id, sk, sk.x, sk.y);
        }
        // Carries on at the last speed for at most 50,000 time units, then stands still. From 1000
        // to 1100 over 10,000 units, 5,000 units later gives 1150.
        const float e = static_cast<float>(std::min(t - sk.t, kExtrapolateMax));
        const float r = e / static_cast<float>(dt);
        return at(id, sk, sk.x + r * (sk.x - prev.x), sk.y + r * (sk.y - prev.y));
    }
    const TrackSample& s1 = s[k + 1];
    // The old position holds until the time of the breaking sample, and then the pointer jumps
    // instead of sliding across.
    if (s1.breaks) {
        return at(id, sk, sk.x, sk.y);
    }
    int64_t h = s1.t - sk.t;
    if (h < 2) {
        h = 1;
    }
    const float hf = static_cast<float>(h);
    // Neighbours on the far side of a break are ignored, since they would bend the curve towards
    // an unrelated position.
    const TrackSample* previous = (k > 0 && !sk.breaks) ? &s[k - 1] : nullptr;
    const TrackSample* next = (k + 2 < s.size() && !s[k + 2].breaks) ? &s[k + 2] : nullptr;
    auto axis = [&](float TrackSample::*c) {
        const float p0 = sk.*c;
        const float p1 = s1.*c;
        const float d = p1 - p0;
        float m0 = d;
        if (previous != nullptr && s1.t - previous->t > 0) {
            // The slope across both neighbours, scaled to this segment's length: x of 0, 100 and
            // 300 at equal steps gives 150 for the middle sample. Without a neighbour the tangent
            // stays d, the straight line.
            m0 = hf * (p1 - previous->*c) / static_cast<float>(s1.t - previous->t);
        }
        float m1 = d;
        if (next != nullptr && next->t - sk.t > 0) {
            m1 = hf * (next->*c - p0) / static_cast<float>(next->t - sk.t);
        }
        const float u = static_cast<float>(t - sk.t) / hf;
        return hermite(u, p0, limit_tangent(m0, d), p1, limit_tangent(m1, d));
    };
    return at(id, sk, axis(&TrackSample::x), axis(&TrackSample::y));
}

void PointerInterpolator::reset(uint8_t kind) {
    // Times from the two clocks cannot be compared, so a change of kind drops the tracks and
    // offsets as well.
    last_host_time_.reset();
    offsets_.clear();
    tracks_.clear();
    kind_ = kind;
    interval_ = kind == 1 ? kHostClockInterval : kArrivalClockInterval;
}

void PointerInterpolator::take_batch(const PointerBatch& batch) {
    if (kind_ != batch.kind) {
        reset(batch.kind);
    }
    // For other kinds the arrival time stands in for the host time, which makes each offset 0.
    const int64_t host = batch.kind == 1 ? batch.sender_time_us : batch.arrival_time_us;
    push(host, batch.arrival_time_us, batch.entries);
}

void PointerInterpolator::push(int64_t host_time, int64_t local_time,
                               std::span<const PointerEntry> entries) {
    if (last_host_time_ && *last_host_time_ >= host_time) {
        return; // repeated or out of order
    }
    last_host_time_ = host_time;
    offsets_.emplace_back(local_time, local_time - host_time);
    while (!offsets_.empty() &&
           std::max<int64_t>(local_time - offsets_.front().first, 0) > kOffsetWindow) {
        offsets_.pop_front();
    }
    const double wide = static_cast<double>(interval_) * 2.5;
    // Converting a double too large for int64_t is undefined, so the value is capped first.
    const int64_t gap = wide >= static_cast<double>(std::numeric_limits<int64_t>::max())
                            ? std::numeric_limits<int64_t>::max()
                            : static_cast<int64_t>(wide);
    for (const PointerEntry& e : entries) {
        PointerTrack& track = tracks_[e.id];
        track.gone = false;
        TrackSample next{
            host_time, static_cast<float>(e.x), static_cast<float>(e.y), e.pinned, e.marker, false};
        if (!track.samples.empty()) {
            const TrackSample last = track.samples.back();
            // The distance is straight-line: a move of 9000 on both axes is about 12728 and
            // breaks.
            next.breaks = std::hypot(next.x - last.x, next.y - last.y) > kJump;
            // Without the hold the pointer would crawl across the whole gap in the batches.
            if (!next.breaks && host_time - last.t > gap && differs(last, next)) {
                TrackSample hold = last;
                // With an interval of 10,000, a last sample at 0 and a new one at 100,000, the
                // pointer rests until 90,000 and moves in the final 10,000.
                hold.t = host_time - interval_;
                hold.breaks = false;
                track.samples.push_back(hold);
            }
        }
        track.samples.push_back(next);
        // Looks at the second sample, so the one just before the kept period survives as a
        // starting point for interpolation.
        while (track.samples.size() > 4 && track.samples[1].t < host_time - kTrackKeep) {
            track.samples.pop_front();
        }
    }
    for (auto& [id, track] : tracks_) {
        if (track.gone) {
            continue;
        }
        const bool listed =
            std::ranges::any_of(entries, [id = id](const PointerEntry& e) { return e.id == id; });
        if (!listed) {
            // The track stays until the render time reaches gone_at, so the pointer still finishes
            // its movement on screen.
            track.gone = true;
            track.gone_at = host_time;
        }
    }
}

std::optional<int64_t> PointerInterpolator::render_time(int64_t now) const {
    if (offsets_.empty()) {
        return std::nullopt;
    }
    // Taking the smallest offset keeps one late batch from shifting the playback time. Offsets of
    // 5,000 and 8,000 with an interval of 10,000 put it 15,000 behind now.
    int64_t m = offsets_.front().second;
    for (const auto& o : offsets_) {
        m = std::min(m, o.second);
    }
    // The host clock mapped through the fastest recent delivery, one interval behind.
    return now - (m + interval_);
}

std::vector<InterpolatedPointer> PointerInterpolator::sample(int64_t now) {
    const auto t = render_time(now);
    if (!t) {
        return {};
    }
    std::erase_if(tracks_, [t](const auto& item) {
        const PointerTrack& track = item.second;
        return (track.gone && *t >= track.gone_at) || track.samples.empty();
    });
    std::vector<InterpolatedPointer> out;
    out.reserve(tracks_.size());
    for (const auto& [id, track] : tracks_) {
        out.push_back(interpolate_track(id, track, *t, interval_));
    }
    return out;
}

bool PointerInterpolator::active(int64_t now) const {
    const auto t = render_time(now);
    if (!t || tracks_.empty()) {
        return false;
    }
    for (const auto& [id, track] : tracks_) {
        // Stays true until sample() removes the track, so the disappearance gets drawn too.
        if (track.gone) {
            return true;
        }
        for (std::size_t i = 1; i < track.samples.size(); ++i) {
            // A change counts for kExtrapolateMax beyond its sample, because interpolate_track may
            // still be moving the pointer then.
            if (differs(track.samples[i - 1], track.samples[i]) &&
                track.samples[i].t + kExtrapolateMax > *t) {
                return true;
            }
        }
    }
    return false;
}

} // namespace kt_render
