#pragma once
// The resampler's inner loop: one stereo output frame from 256 input frames and two adjacent
// phase rows. The input comes as two planar f64 arrays that the resampler keeps beside its
// interleaved buffer: each input frame is widened once instead of once per output frame that reads
// it, and a coefficient meets its left and right samples in the same vector lane without shuffles.
// A scalar form keeps the plain order of additions (the reference the tests hold the others to);
// vector forms are picked once per process from what the CPU offers. All accumulate in f64; the
// vector forms only add in another order. Called on the audio threads: no allocation, no locks.

#include <cstddef>

namespace kt_audio::detail {

// Writes out[0] = Σ_k c[k] × left[k] and out[1] = Σ_k c[k] × right[k] with
// c[k] = row0[k] + t × (row1[k] − row0[k]), over `taps` taps, a multiple of 4.
using FilterFrame = void (*)(const float* row0, const float* row1, double t, const double* left,
                             const double* right, std::size_t taps, double out[2]);

void filter_frame_scalar(const float* row0, const float* row1, double t, const double* left,
                         const double* right, std::size_t taps, double out[2]);
void filter_frame_sse2(const float* row0, const float* row1, double t, const double* left,
                       const double* right, std::size_t taps, double out[2]);
// Only to be called where the CPU has AVX2 and FMA (see filter_frame_avx2_usable).
void filter_frame_avx2(const float* row0, const float* row1, double t, const double* left,
                       const double* right, std::size_t taps, double out[2]);
bool filter_frame_avx2_usable();
// Only to be called where the CPU has AVX-512F (see filter_frame_avx512_usable).
void filter_frame_avx512(const float* row0, const float* row1, double t, const double* left,
                         const double* right, std::size_t taps, double out[2]);
bool filter_frame_avx512_usable();

// The fastest form this CPU runs, chosen on the first call.
FilterFrame best_filter_frame();

} // namespace kt_audio::detail
