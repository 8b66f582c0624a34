#pragma once
// Downscale of captured BGRA pictures to the size the host asks for: a separable area average
// computed in linear light, one pass over the width and one over the height, each reading
// per-output-index tap tables computed once at opening.

#include "kt_video/frame_pool.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

struct AVFrame;

namespace kt_video {

// Output index o reads source indices first .. first + weights.size() - 1.
struct TapRow {
    std::vector<float> weights; // sum to 1
    uint32_t first = 0;
    friend bool operator==(const TapRow&, const TapRow&) = default;
};
using TapTable = std::vector<TapRow>;

// Area-average taps of one axis from `source_size` (at least 1) down to `output_size`
// samples; indices past the far edge are clamped onto the last sample and merged.
TapTable build_tap_table(uint32_t source_size, uint32_t output_size);

// The picture size to encode for a requested `target` on a W x H capture, or absent when the
// request does not make it smaller.
std::optional<std::pair<uint32_t, uint32_t>>
downscale_size(std::optional<std::pair<uint32_t, uint32_t>> target, uint32_t width,
               uint32_t height);

// IEC 61966-2-1 transfer functions on 0..1.
double srgb_to_linear(double x);
double linear_to_srgb(double x);

class RowSlices;

// How the width pass is computed: in vector form where the processor has AVX2 and AVX-512BW, or
// the scalar form that is its reference (same values).
enum class WidthKernel : uint8_t { Best, Scalar };

class Downscaler {
public:
    Downscaler(uint32_t source_width, uint32_t source_height, uint32_t output_width,
               uint32_t output_height, WidthKernel kernel = WidthKernel::Best);

    // Writes the downscaled `src` (BGRA, the source size) into `dst` (BGRA, the output size),
    // alpha opaque; in row bands on `rows` when given. Linear light in 16 bits, weights in
    // 1/16384: within one step of the exact area average. Allocates nothing.
    void run(const AVFrame& src, AVFrame& dst, RowSlices* rows = nullptr);

    uint32_t output_width() const { return out_w_; }
    uint32_t output_height() const { return out_h_; }
    FramePool& pool() { return pool_; }
    // True when the width pass runs in vector form.
    bool vector_width_pass() const { return vector_width_; }

private:
    struct Flat {
        std::vector<uint32_t> first;
        std::vector<uint32_t> count;
        std::vector<uint16_t> weights; // output index major, padded to `taps`, each row 16384
        uint32_t taps = 1;
    };
    static Flat flatten(const TapTable& table);
    void width_pass(const AVFrame& src, uint32_t row_begin, uint32_t row_end);
    void height_pass(AVFrame& dst, uint32_t row_begin, uint32_t row_end) const;

    uint32_t src_w_, src_h_, out_w_, out_h_;
    Flat horizontal_, vertical_;
    // The width taps re-based so that every output reads exactly `taps` pixels inside the row
    // (zero weights pad the window): the vector pass then needs no per-output tap count.
    std::vector<uint32_t> window_first_;
    std::vector<uint16_t> window_weights_;
    std::vector<uint32_t> span_runs_; // where each run of outputs read from one span ends
    bool vector_width_ = false;
    std::vector<uint16_t> to_linear_;    // 256 entries, linear light in 1/65535
    std::vector<uint8_t> to_srgb_;       // 65536 entries, the nearest sRGB byte
    std::vector<uint16_t> intermediate_; // out_w x src_h x 3, linear light
    FramePool pool_;
};

} // namespace kt_video
