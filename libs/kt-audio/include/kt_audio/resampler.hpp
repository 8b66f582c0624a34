#pragma once
// Windowed-sinc resampler for interleaved stereo f32 with a step that may change between calls
// (clock-drift correction) and can lock back onto whole input frames. Filter tables depend only
// on the cutoff and are shared process-wide.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kt_audio {

inline constexpr std::size_t kResamplerTaps = 256;
inline constexpr std::size_t kResamplerPhases = 2049;
inline constexpr std::size_t kResamplerHistory = 128;

// Row j of kResamplerPhases holds the kResamplerTaps coefficients for the fractional offset
// j / 2048; coefficient k weighs input frame ⌊position⌋ − 127 + k.
using FilterTable = std::vector<float>;

// Cutoff as a fraction of the input's Nyquist frequency for the ratio from / to.
double resampler_cutoff(std::uint32_t from_rate, std::uint32_t to_rate);

// The table for a cutoff, computed on a miss and shared with every resampler of that cutoff. The
// cache keeps a few tables beyond those in use; the rest go when their last resampler does.
std::shared_ptr<const FilterTable> shared_filter_table(double cutoff);

// Tables the cache holds now, in use or not.
std::size_t cached_filter_tables();

class Resampler {
public:
    Resampler(std::uint32_t from_rate, std::uint32_t to_rate, std::size_t chunk_limit);

    // Input is copied straight into the buffer after the filled frames, then committed.
    std::span<float> input_space();
    void commit_input(std::size_t frames);
    // Copies as many whole frames as fit; returns the frames taken.
    std::size_t feed(std::span<const float> interleaved);

    // Writes at most out.size() / 2 frames; returns how many. Stops early when the input
    // does not reach 128 frames past the read position.
    std::size_t process(std::span<float> out);

    std::size_t capacity() const { return capacity_; }
    std::uint64_t filled() const { return filled_; }
    double position() const { return position_; }
    double step() const { return step_; }
    double nominal_step() const { return nominal_step_; }
    bool realign() const { return realign_; }
    void set_step(double step) { step_ = step; }
    void set_nominal_step(double step) { nominal_step_ = step; }
    void set_realign(bool on) { realign_ = on; }
    const std::shared_ptr<const FilterTable>& table() const { return table_; }

private:
    void fill_window(std::uint64_t first);
    void compact();

    std::vector<float> input_;
    // Input frames [window_begin_, window_end_) once more, widened to f64 and split by channel
    // (kWindowFrames left, then kWindowFrames right): the filter reads every frame 256 times, so
    // it is converted and deinterleaved once per window rather than at every read. A window of a
    // couple of thousand frames stays in the nearest caches; a copy of the whole input would not.
    static constexpr std::size_t kWindowFrames = 2048;
    std::vector<double> window_;
    std::uint64_t window_begin_ = 0;
    std::uint64_t window_end_ = 0;
    std::size_t capacity_;
    std::shared_ptr<const FilterTable> table_;
    std::uint64_t filled_ = kResamplerHistory;
    double position_ = static_cast<double>(kResamplerHistory);
    double step_;
    double nominal_step_;
    bool realign_ = false;
};

} // namespace kt_audio
