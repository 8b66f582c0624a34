/*
 * Matches presses, input marks and presented frames to measure click delay. A press waits in one
 * queue; a mark that covers a waiting press on the same display waits in another. When a frame is
 * presented, the marks up to it tell which presses it shows, and each press still young enough
 * becomes a sample. Both queues and the sample set are bounded and drop their oldest entry when
 * full.
 */
#include "click_latency.hpp"

#include <algorithm>
#include <cmath>

namespace kt_session::guest {

// The wrapped difference is read as signed: a = 0xFFFFFFFE and b = 1 give 3, so a comes first;
// swapped, they give -3. This holds while the two are less than 2^31 apart.
bool iseq_not_after(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(b - a) >= 0;
}

namespace {

// A time later than now counts as age 0 instead of wrapping to a huge age that would prune the
// entry.
std::uint64_t age(std::uint64_t now_us, std::uint64_t t_us) {
    return now_us > t_us ? now_us - t_us : 0;
}

} // namespace

void ClickLatency::prune(std::uint64_t now_us) {
    std::erase_if(clicks_, [&](const Click& c) { return age(now_us, c.t_us) >= kMaxAgeUs; });
    std::erase_if(acks_, [&](const Ack& a) { return age(now_us, a.t_us) >= kMaxAgeUs; });
}

void ClickLatency::record_click(std::optional<std::uint32_t> display, std::uint64_t t_us,
                                std::uint32_t iseq) {
    prune(t_us);
    if (clicks_.size() >= kMaxClicks) {
        clicks_.pop_front();
    }
    clicks_.push_back({display, t_us, iseq});
}

void ClickLatency::record_ack(std::optional<std::uint32_t> display, std::uint64_t frame,
                              std::uint32_t iseq, std::uint64_t now_us) {
    prune(now_us);
    const bool covers = std::ranges::any_of(clicks_, [&](const Click& c) {
        return c.display == display && iseq_not_after(c.iseq, iseq);
    });
    if (!covers) {
        return;
    }
    if (std::ranges::any_of(
            acks_, [&](const Ack& a) { return a.display == display && a.frame == frame; })) {
        return;
    }
    if (acks_.size() >= kMaxAcks) {
        acks_.pop_front();
    }
    acks_.push_back({display, frame, now_us, iseq});
}

std::vector<float> ClickLatency::on_presented(std::optional<std::uint32_t> display,
                                              std::uint64_t frame, std::uint64_t present_us) {
    std::optional<std::uint32_t> applied;
    // Takes marks of earlier frames too, since a frame may be skipped on screen. A press with iseq
    // 7 at 1,000,000 µs and a mark for frame 40 with iseq 8 give 45 ms when frame 41 is presented
    // at 1,045,000 µs.
    std::erase_if(acks_, [&](const Ack& a) {
        if (a.display != display || a.frame > frame) {
            return false;
        }
        if (!applied || iseq_not_after(*applied, a.iseq)) {
            applied = a.iseq;
        }
        return true;
    });
    std::vector<float> out;
    if (!applied) {
        return out;
    }
    std::erase_if(clicks_, [&](const Click& c) {
        if (c.display != display || !iseq_not_after(c.iseq, *applied)) {
            return false;
        }
        if (present_us >= c.t_us && present_us - c.t_us < kMaxAgeUs) {
            out.push_back(static_cast<float>(present_us - c.t_us) / 1000.0F);
        }
        return true;
    });
    for (const float sample : out) {
        if (samples_.size() >= kMaxSamples) {
            samples_.pop_front();
        }
        samples_.push_back(sample);
    }
    return out;
}

std::optional<ClickLatency::Figures> ClickLatency::update() const {
    if (samples_.empty()) {
        return std::nullopt;
    }
    std::vector<float> sorted(samples_.begin(), samples_.end());
    std::ranges::sort(sorted);
    // Nearest rank on the sorted samples: with 50 of them, 0.5 gives 24.5, rounded to index 25,
    // and 0.95 gives 46.55, rounded to index 47.
    const auto at = [&](double q) {
        const auto index =
            static_cast<std::size_t>(std::round(q * static_cast<double>(sorted.size() - 1)));
        return sorted[std::min(index, sorted.size() - 1)];
    };
    return Figures{at(0.5), at(0.95), sorted.size()};
}

} // namespace kt_session::guest
