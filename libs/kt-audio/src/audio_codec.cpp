/*
 * Tells the sample rate of a stream format: two formats carry their own, any other runs at
 * kOpusRate.
 */
#include "kt_audio/audio_codec.hpp"

#include "kt_audio/opus_codec.hpp"

namespace kt_audio {

std::uint32_t codec_rate(const AudioCodec& format) {
    if (const auto* pcm = std::get_if<codec::Pcm24>(&format)) {
        return pcm->rate;
    }
    if (const auto* packed = std::get_if<codec::Packed>(&format)) {
        return packed->rate;
    }
    return kOpusRate;
}

} // namespace kt_audio
