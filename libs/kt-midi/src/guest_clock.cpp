/*
 * Turns a guest's time stamps into host output times that keep the guest's rhythm at the cost of a
 * small, adapting delay. schedule() takes each message through observe(), which learns the offset
 * between the two clocks (host minus guest) and derives a target offset from it; the target is
 * then added to the guest's stamp and the result bounded. One histogram of transit times feeds the
 * target, a second one gathers lateness for stats() alone. Times are in microseconds.
 */
#include "kt_midi/guest_clock.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kt_midi {
namespace {

constexpr uint64_t kClockWindowUs = 5'000'000;
constexpr uint64_t kSwapUs = 10'000'000;
constexpr uint64_t kRebaseUs = 50'000;
constexpr size_t kRecent = 128;
constexpr int64_t kMinDelayUs = 1'000;
constexpr int64_t kMaxDelayUs = 80'000;
constexpr uint64_t kWaitCapUs = 40'000;
constexpr uint64_t kRhythmGapUs = 2'000'000;
constexpr double kFallPerUs = 0.0002;

uint64_t elapsed(uint64_t now, uint64_t since) {
    return now > since ? now - since : 0;
}

// Guest stamps are whatever the guest sends: differences and sums wrap rather than overflow.
int64_t wrapping_sub(uint64_t a, uint64_t b) {
    return static_cast<int64_t>(a - b);
}
uint64_t wrapping_add(uint64_t a, int64_t b) {
    return a + static_cast<uint64_t>(b);
}
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

// Rounds toward minus infinity where plain division rounds toward zero: -1 by 4 gives -1, not 0.
// observe() relies on this so that a drop smaller than a bin still moves the base.
int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Casting a double outside the range of int64_t is undefined, so such values saturate first; 2^63
// itself is already too large, hence the >=.
int64_t to_i64(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    if (v >= 9.2233720368547758e18) {
        return std::numeric_limits<int64_t>::max();
    }
    if (v <= -9.2233720368547758e18) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(v);
}

} // namespace

AgingHistogram::AgingHistogram() : current_(kBins, 0), previous_(kBins, 0) {}

void AgingHistogram::count(uint64_t now_us, size_t bin) {
    if (!swap_time_) {
        swap_time_ = now_us;
    } else if (elapsed(now_us, *swap_time_) >= kSwapUs) {
        // The newer half becomes the older one, so a sample counts for at least 10 s. Only an
        // arriving sample triggers the swap: after a silence the old counts are still there.
        std::swap(current_, previous_);
        std::ranges::fill(current_, 0u);
        previous_count_ = current_count_;
        current_count_ = 0;
        swap_time_ = now_us;
    }
    current_[bin] += 1;
    current_count_ += 1;
}

uint64_t AgingHistogram::percentile(double q) const {
    const uint64_t n = samples();
    if (n == 0) {
        return 0;
    }
    // The rank is rounded up and at least 1, so that an empty first bin cannot answer: 50 samples
    // at q = 0.95 give rank 48. The result is the upper edge of the bin that reaches it, except
    // that bin 0 reads as 0.
    auto rank = static_cast<uint64_t>(std::ceil(static_cast<double>(n) * q));
    rank = std::clamp<uint64_t>(rank, 1, n);
    uint64_t sum = 0;
    for (size_t k = 0; k < kBins; ++k) {
        sum += uint64_t{current_[k]} + previous_[k];
        if (sum >= rank) {
            return k == 0 ? 0 : (k + 1) * kBinUs;
        }
    }
    return kHistogramCapUs;
}

// Follows a base that rose by `bins` (fell, when negative). With 3, a count in bin 10 goes to bin
// 7 and bins 0 to 3 gather in bin 0; the clamp loses no sample.
void AgingHistogram::shift(int64_t bins) {
    const auto rebuild = [bins](std::vector<uint32_t>& h) {
        std::vector<uint32_t> out(kBins, 0);
        for (size_t i = 0; i < kBins; ++i) {
            const int64_t to =
                std::clamp<int64_t>(static_cast<int64_t>(i) - bins, 0, int64_t{kBins} - 1);
            out[static_cast<size_t>(to)] += h[i];
        }
        h = std::move(out);
    };
    rebuild(current_);
    rebuild(previous_);
}

GuestClock::GuestClock(uint64_t default_delay_us) : default_delay_(default_delay_us) {}

double GuestClock::percentile_fraction() const {
    return kTimingPercentiles[std::min<size_t>(mode_, kTimingPercentiles.size() - 1)];
}

void GuestClock::observe(uint64_t guest_us, uint64_t host_us) {
    const int64_t d = wrapping_sub(host_us, guest_us);
    if (elapsed(host_us, window_start_) > kClockWindowUs) {
        previous_window_min_ = window_min_;
        window_min_.reset();
        window_start_ = host_us;
    }
    window_min_ = window_min_ ? std::min(*window_min_, d) : d;
    // The smallest difference comes from the fastest crossing. Including the previous window keeps
    // the estimate from jumping when a new one starts, yet lets it rise once an old minimum has
    // aged out.
    estimate_ = previous_window_min_ ? std::min(*window_min_, *previous_window_min_) : *window_min_;
    const int64_t e = estimate_;

    if (!base_) {
        base_ = e;
    }
    // As unsigned, any drop below the base also counts as far away.
    if (static_cast<uint64_t>(e) - static_cast<uint64_t>(*base_) > kRebaseUs) {
        const int64_t h = floor_div(
            wrapping_sub(static_cast<uint64_t>(e), static_cast<uint64_t>(*base_)), kBinUs);
        transit_.shift(h);
        // Whole bins of a difference near 2^63 reach past the signed range: wrap, as the
        // difference did.
        *base_ = static_cast<int64_t>(static_cast<uint64_t>(*base_) +
                                      static_cast<uint64_t>(kBinUs) * static_cast<uint64_t>(h));
    }

    const int64_t above =
        std::max<int64_t>(wrapping_sub(static_cast<uint64_t>(d), static_cast<uint64_t>(*base_)), 0);
    transit_.count(host_us, static_cast<size_t>(std::min<int64_t>(above / kBinUs, kBins - 1)));

    if (recent_.size() == kRecent) {
        recent_.pop_front();
    }
    recent_.push_back(d);

    const double q = percentile_fraction();
    const auto hp = static_cast<double>(transit_.percentile(q));
    std::vector<int64_t> sorted(recent_.begin(), recent_.end());
    const size_t m = sorted.size();
    const auto ceil_rank = static_cast<size_t>(std::ceil(static_cast<double>(m) * q));
    const size_t i = ceil_rank == 0 ? 0 : std::min(ceil_rank, m) - 1;
    std::ranges::nth_element(sorted, sorted.begin() + static_cast<ptrdiff_t>(i));
    const auto rq = static_cast<double>(sorted[i]);

    // The histogram remembers slow spells for longer, the last 128 differences show a new one
    // sooner; the larger value wins.
    double want = std::max(hp + static_cast<double>(*base_), rq);
    const double cur =
        target_ ? *target_ : static_cast<double>(default_delay_) + static_cast<double>(e);
    if (want < cur) {
        // The target rises at once but falls by at most 200 us per second of host time. The first
        // message gets no allowance, so it starts from the default delay unless the limits below
        // move it.
        const double allowance =
            last_update_ ? kFallPerUs * static_cast<double>(elapsed(host_us, *last_update_)) : 0;
        want = cur - std::min(cur - want, allowance);
    }
    last_update_ = host_us;
    const auto low = static_cast<double>(saturating_add(e, kMinDelayUs));
    const auto high = static_cast<double>(saturating_add(e, kMaxDelayUs));
    target_ = std::min(high, std::max(low, want));
}

uint64_t GuestClock::current_delay_us() const {
    if (!target_) {
        return default_delay_;
    }
    const double delay = *target_ - static_cast<double>(estimate_);
    return delay > 0 ? static_cast<uint64_t>(to_i64(delay)) : 0;
}

uint64_t GuestClock::schedule(uint64_t guest_us, uint64_t host_us) {
    observe(guest_us, host_us);
    // The target is an offset, not a delay: a first message stamped 1,000,000 that arrives at
    // 5,000,000 with a default delay of 4,000 gets the offset 4,004,000 and the time 5,004,000.
    const int64_t off = target_ ? to_i64(*target_) : 0;
    events_ += 1;
    const uint64_t t = wrapping_add(guest_us, off);
    const int64_t late = wrapping_sub(host_us, t);
    uint64_t late_us = 0;
    if (late > 0) {
        late_events_ += 1;
        late_us = static_cast<uint64_t>(late);
    }
    lateness_.count(host_us, static_cast<size_t>(std::min<uint64_t>(late_us / kBinUs, kBins - 1)));

    uint64_t out = std::max(t, host_us);
    // After a held-up message the next may close up by a tenth of their gap at most: stamps
    // 100,000 apart stay 90,000 apart, unless the cap below cuts in. Repeated or backward stamps
    // and pauses of 2 s or more are exempt.
    if (previous_guest_ && guest_us > *previous_guest_ &&
        guest_us - *previous_guest_ < kRhythmGapUs) {
        out = std::max(out, previous_output_ + (guest_us - *previous_guest_) * 9 / 10);
    }
    previous_guest_ = guest_us;
    out = std::min(out, host_us + current_delay_us() + kWaitCapUs);
    // This comes after the cap and may exceed it, because keeping messages in order matters more
    // than the longest wait.
    out = std::max(out, previous_output_);
    previous_output_ = out;
    return out;
}

MidiTimingStats GuestClock::stats() const {
    MidiTimingStats s;
    s.events = events_;
    s.late_events = late_events_;
    s.delay_ms = static_cast<float>(current_delay_us()) / 1000.0f;
    // Covers only the samples still in the histogram, while the event counts are totals. Lateness
    // within the first bin reads as 0 here though it counts as a late event.
    s.lateness_p99_ms = static_cast<float>(lateness_.percentile(0.99)) / 1000.0f;
    s.timing_mode = mode_;
    return s;
}

} // namespace kt_midi
