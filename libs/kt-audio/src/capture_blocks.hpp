#pragma once
// The two steps of the lossless block output that carry its redundancy, apart
// so that their rules can be checked on blocks of chosen sizes.

#include "kt_audio/capture_encoder.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kt_audio {

// Folds one lossless block into a parity buffer as its 2-byte little-endian
// length followed by its bytes, growing the buffer with zeros to the longest
// block of the half.
void fold_lossless_parity(std::vector<std::uint8_t>& parity, std::span<const std::uint8_t> block);

// Hands over the output's next lossless block (id next_id at position) with the
// held previous block attached, or followed by it on its own when both exceed
// the pair limit; the block then becomes the held one.
void hand_over_lossless(PcmOutput& out, std::vector<std::uint8_t> bytes, const CaptureSink& sink);

} // namespace kt_audio
