// Lossless blocks come from the peer: any bytes and any frame count must decode to a result or
// to one of the error texts, within bounds. Inputs are also read as floats and sent through the
// encoder, whose block must decode and stay within its size limits.
#include "kt_audio/lossless_codec.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // The receiver decodes at most 8192 frames per block.
    std::size_t frames = ((std::size_t{data[0]} << 8) | data[1]) % 8193;
    std::span<const std::uint8_t> block(data + 2, size - 2);
    std::vector<float> out;
    auto r = kt_audio::decode_lossless_packet(block, frames, out);
    if (r ? out.size() != 2 * frames : !out.empty()) {
        std::abort();
    }

    std::vector<float> samples((size - 2) / sizeof(float) / 2 * 2);
    if (samples.size() < 2 || samples.size() > 2 * 2048) {
        return 0;
    }
    std::memcpy(samples.data(), data + 2, samples.size() * sizeof(float));
    std::vector<std::uint8_t> encoded;
    kt_audio::encode_lossless_block(samples, encoded);
    std::vector<float> decoded;
    if (!kt_audio::decode_lossless_packet(encoded, samples.size() / 2, decoded)) {
        std::abort();
    }
    if (samples.size() == 288 && encoded.size() > kt_audio::kLosslessFirstAttemptLimit) {
        std::abort();
    }
    return 0;
}
