#pragma once
// One guest's MIDI clock on the host: turns the guest's microsecond stamps into host output
// times (microseconds on the shared monotonic clock) that keep the guest's rhythm and arrive late
// only as rarely as the guest's timing mode asks. Sans-IO: times come in as arguments. Owned by
// the host session thread through the MIDI hub; allocates only at creation and on a re-base.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace kt_midi {

// 0 "tight", 1 the default before a guest has chosen, 2 "stable".
inline constexpr std::array<double, 3> kTimingPercentiles{0.95, 0.99, 0.999};

inline constexpr int64_t kBinUs = 250;
inline constexpr size_t kBins = 1200;
inline constexpr uint64_t kHistogramCapUs = 300'000;

struct MidiTimingStats {
    uint64_t events = 0;
    uint64_t late_events = 0;
    float delay_ms = 0;
    float lateness_p99_ms = 0;
    uint8_t timing_mode = 1;
    bool operator==(const MidiTimingStats&) const = default;
};

// Two histograms of 250 us bins that take turns, so that a percentile covers the last 10 to 20
// seconds rather than the whole session.
class AgingHistogram {
public:
    AgingHistogram();
    // Counts one sample at host time `now_us`, in bin `bin` (already clamped).
    void count(uint64_t now_us, size_t bin);
    // Rank-based percentile over both halves: 0, 500, 750 … or the 300 ms cap.
    uint64_t percentile(double q) const;
    // Moves every bin i to clamp(i − shift, 0, 1199) in both halves.
    void shift(int64_t bins);
    uint64_t samples() const { return current_count_ + previous_count_; }

private:
    std::vector<uint32_t> current_;
    std::vector<uint32_t> previous_;
    uint64_t current_count_ = 0;
    uint64_t previous_count_ = 0;
    std::optional<uint64_t> swap_time_;
};

class GuestClock {
public:
    explicit GuestClock(uint64_t default_delay_us);

    void observe(uint64_t guest_us, uint64_t host_us);
    // The host output time for a message played at `guest_us` and received at `host_us`.
    uint64_t schedule(uint64_t guest_us, uint64_t host_us);
    MidiTimingStats stats() const;

    void set_timing_mode(uint8_t mode) { mode_ = mode; }
    uint8_t timing_mode() const { return mode_; }
    uint64_t previous_output_us() const { return previous_output_; }
    std::optional<double> target() const { return target_; }
    int64_t offset_estimate() const { return estimate_; }
    std::optional<int64_t> base() const { return base_; }

private:
    double percentile_fraction() const;
    uint64_t current_delay_us() const;

    std::optional<int64_t> window_min_;
    std::optional<int64_t> previous_window_min_;
    uint64_t window_start_ = 0;
    int64_t estimate_ = 0;
    std::optional<int64_t> base_;
    AgingHistogram transit_;
    AgingHistogram lateness_;
    std::deque<int64_t> recent_;
    std::optional<double> target_;
    std::optional<uint64_t> last_update_;
    std::optional<uint64_t> previous_guest_;
    uint64_t previous_output_ = 0;
    uint64_t default_delay_;
    uint64_t events_ = 0;
    uint64_t late_events_ = 0;
    uint8_t mode_ = 1;
};

} // namespace kt_midi
