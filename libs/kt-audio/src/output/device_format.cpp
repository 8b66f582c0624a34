/*
 * Converts interleaved stereo floats into the bytes of a device format, and works out which
 * formats and which period to try for exclusive access. Both public writers run the same frame
 * loop and differ in one flag, which selects the full-scale factor for the 32-bit and 16-bit
 * integer formats. The width from bytes_per_sample has to match what put_sample writes, because
 * the loop advances by it.
 */
#include "kt_audio/audio_output.hpp"
#include "output/output_platform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kt_audio {

namespace {

// Rounded half away from zero, then limited to [lo, hi].
std::int64_t scaled(float x, double scale, std::int64_t lo, std::int64_t hi) {
    // Limiting happens on the double, before the cast, because casting an out-of-range value is
    // undefined. At scale 32768, 1.0 becomes 32768 and is limited to 32767.
    const double v = std::round(static_cast<double>(x) * scale);
    return static_cast<std::int64_t>(
        std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

// Writes the low bytes first whatever the host's byte order: −2 in three bytes is FE FF FF.
void put_le(std::byte* at, std::uint32_t v, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        at[i] = static_cast<std::byte>(v >> (8 * i));
    }
}

void put_sample(std::byte* at, float x, DeviceSampleFormat format, bool fallback) {
    // NaN would survive the clamp and make the integer cast undefined. Infinities also become
    // silence, not full scale.
    if (!std::isfinite(x)) {
        x = 0;
    }
    switch (format) {
    case DeviceSampleFormat::F32:
        // Floats are passed on unscaled and unlimited, so values beyond ±1 reach the device as
        // they are.
        std::memcpy(at, &x, 4);
        return;
    case DeviceSampleFormat::I32: {
        // The fallback scale is symmetric: −1.0 gives −2147483647 there and −2147483648 on the
        // direct path.
        const auto v = fallback
                           ? scaled(std::clamp(x, -1.0f, 1.0f), 2147483647.0, INT32_MIN, INT32_MAX)
                           : scaled(x, 2147483648.0, INT32_MIN, INT32_MAX);
        put_le(at, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 4);
        return;
    }
    case DeviceSampleFormat::I24In32: {
        const auto v = scaled(x, 8388608.0, -8388608, 8388607);
        // The 24 bits sit at the top of the word with a zero byte below: 0.5 scales to 0x400000
        // and is stored as 0x40000000.
        put_le(at, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)) << 8, 4);
        return;
    }
    case DeviceSampleFormat::I24: {
        const auto v = scaled(x, 8388608.0, -8388608, 8388607);
        put_le(at, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 3);
        return;
    }
    case DeviceSampleFormat::I16: {
        // −1.0 becomes −32767 for the fallback and −32768 otherwise; 1.0 gives 32767 in both.
        const auto v = fallback ? scaled(std::clamp(x, -1.0f, 1.0f), 32767.0, -32768, 32767)
                                : scaled(x, 32768.0, -32768, 32767);
        put_le(at, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)), 2);
        return;
    }
    }
}

void write_frames(std::span<const float> stereo, std::uint16_t channels, DeviceSampleFormat format,
                  std::span<std::byte> out, bool fallback) {
    const std::size_t width = bytes_per_sample(format);
    const std::size_t c = std::max<std::uint16_t>(channels, 1);
    // The shorter of input and output decides, and bytes after the last whole frame are not
    // written. Counting zero channels as one avoids a division by zero.
    const std::size_t frames = std::min(stereo.size() / 2, out.size() / (c * width));
    std::byte* at = out.data();
    for (std::size_t f = 0; f < frames; ++f) {
        const float left = stereo[2 * f];
        const float right = stereo[2 * f + 1];
        for (std::size_t ch = 0; ch < c; ++ch) {
            // Mono gets the average of both sides, so 0.5 and 0.1 give 0.3; channels after the
            // second are silent.
            const float x = c < 2 ? (left + right) * 0.5f : ch == 0 ? left : ch == 1 ? right : 0.0f;
            put_sample(at, x, format, fallback);
            at += width;
        }
    }
}

} // namespace

std::string_view output_mode_name(OutputMode mode) {
    switch (mode) {
    case OutputMode::SharedDefault:
        return "SharedDefault";
    case OutputMode::SharedLowLatency:
        return "SharedLowLatency";
    case OutputMode::Exclusive:
        return "Exclusive";
    case OutputMode::None:
        break;
    }
    return "None";
}

std::string_view sample_format_name(DeviceSampleFormat format) {
    switch (format) {
    case DeviceSampleFormat::F32:
        return "F32";
    case DeviceSampleFormat::I32:
        return "I32";
    case DeviceSampleFormat::I24In32:
        return "I24In32";
    case DeviceSampleFormat::I24:
        return "I24";
    case DeviceSampleFormat::I16:
        return "I16";
    }
    return "F32";
}

std::size_t bytes_per_sample(DeviceSampleFormat format) {
    switch (format) {
    case DeviceSampleFormat::I24:
        return 3;
    case DeviceSampleFormat::I16:
        return 2;
    default:
        return 4;
    }
}

std::vector<ExclusiveCandidate> exclusive_format_candidates(std::uint32_t stream_rate,
                                                            std::uint32_t mix_rate) {
    std::vector<std::uint32_t> rates{stream_rate};
    // A mix rate that is zero or equal to the stream rate adds nothing, which avoids listing each
    // format twice.
    if (mix_rate != 0 && mix_rate != stream_rate) {
        rates.push_back(mix_rate);
    }
    std::vector<ExclusiveCandidate> out;
    for (std::uint32_t rate : rates) {
        for (DeviceSampleFormat f : {DeviceSampleFormat::I24In32, DeviceSampleFormat::I24,
                                     DeviceSampleFormat::I32, DeviceSampleFormat::F32}) {
            out.push_back({rate, f});
        }
    }
    // I16 comes after the wider formats of every rate. For 48000 and 44100 the list has eight
    // wider entries, then I16 at 48000 and at 44100.
    for (std::uint32_t rate : rates) {
        out.push_back({rate, DeviceSampleFormat::I16});
    }
    return out;
}

void write_device_samples(std::span<const float> stereo, std::uint16_t channels,
                          DeviceSampleFormat format, std::span<std::byte> out) noexcept {
    write_frames(stereo, channels, format, out, false);
}

void write_fallback_samples(std::span<const float> stereo, std::uint16_t channels,
                            DeviceSampleFormat format, std::span<std::byte> out) noexcept {
    write_frames(stereo, channels, format, out, true);
}

std::int64_t exclusive_period(std::int64_t default_period, std::int64_t minimum_period) {
    constexpr std::int64_t kLongest = 30000;
    // std::clamp needs its lower bound not to exceed the upper one, so a larger minimum is
    // returned directly. A default of 100000 with minimum 20000 gives 30000; with minimum 40000 it
    // gives 40000.
    if (minimum_period > kLongest) {
        return minimum_period;
    }
    // The lower bound of 1 keeps the period positive even if the minimum is zero or negative.
    return std::clamp(default_period, std::max<std::int64_t>(minimum_period, 1), kLongest);
}

} // namespace kt_audio
