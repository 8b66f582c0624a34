#pragma once
// The format of one received stream of the host's sound.

#include <cstdint>
#include <variant>

namespace kt_audio::codec {

struct Opus {
    bool operator==(const Opus&) const = default;
};
struct Pcm24 {
    std::uint32_t rate = 0;
    bool operator==(const Pcm24&) const = default;
};
// The lossless block format.
struct Packed {
    std::uint32_t rate = 0;
    bool operator==(const Packed&) const = default;
};

} // namespace kt_audio::codec

namespace kt_audio {

using AudioCodec = std::variant<codec::Opus, codec::Pcm24, codec::Packed>;

// Opus is always 48 kHz; the block formats keep the source's rate.
std::uint32_t codec_rate(const AudioCodec& format);

} // namespace kt_audio
