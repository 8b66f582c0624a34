#pragma once
// Small value types shared by the control and real-time message sets.

#include "kt_proto/encoding.hpp"

#include <cstdint>
#include <variant>

namespace kt_proto {

KT_PROTO_ENUM(MouseButton, Left, Right, Middle, X1, X2)

struct KeyEvent {
    std::uint16_t vk = 0;
    std::uint16_t scancode = 0;
    bool extended = false;
    bool down = false;
    KT_PROTO_RECORD(KeyEvent, vk, scancode, extended, down);
};

namespace pointer_motion {
// Normalised 0..65535 on the host's current capture rectangle.
struct Absolute {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    KT_PROTO_RECORD(Absolute, x, y);
};
// Raw mouse units in relative-mouse mode.
struct Relative {
    std::int16_t dx = 0;
    std::int16_t dy = 0;
    KT_PROTO_RECORD(Relative, dx, dy);
};
struct AbsoluteOn {
    std::uint8_t display = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    KT_PROTO_RECORD(AbsoluteOn, display, x, y);
};
} // namespace pointer_motion

using PointerMotion =
    std::variant<pointer_motion::Absolute, pointer_motion::Relative, pointer_motion::AbsoluteOn>;

// One participant's pointer as the host reports it to a guest.
struct RtPointer {
    std::uint32_t pid = 0;
    std::uint32_t display = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint8_t flags = 0; // bit 1: this participant holds control
    KT_PROTO_RECORD(RtPointer, pid, display, x, y, flags);
};

inline constexpr std::uint8_t kPointerHoldsControl = 0x02;

KT_PROTO_ENUM(VideoCodec, H264, Hevc, Av1)

namespace audio_codec {
struct Opus {
    KT_PROTO_RECORD(Opus);
};
struct Pcm24 {
    std::uint32_t rate = 0;
    KT_PROTO_RECORD(Pcm24, rate);
};
struct Packed {
    std::uint32_t rate = 0;
    KT_PROTO_RECORD(Packed, rate);
};
} // namespace audio_codec

using AudioCodec = std::variant<audio_codec::Opus, audio_codec::Pcm24, audio_codec::Packed>;

KT_PROTO_ENUM(SoundMode, Standard, Lossless)
KT_PROTO_ENUM(LosslessRefusal, HostDisabled, Vido)

// Geometry of one host display as the host engine lists it.
struct Display {
    std::uint32_t index = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool primary = false;
    KT_PROTO_RECORD(Display, index, x, y, w, h, primary);
};

} // namespace kt_proto
