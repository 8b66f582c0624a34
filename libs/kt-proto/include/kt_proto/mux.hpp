#pragma once
// Side data inside H.264 and HEVC access units: SEI NAL units of the user-data-unregistered
// kind that name the display and frame, the guests' inputs applied before capture, and the
// reference frame a frame was predicted from after a loss. Integers are big-endian.

#include "kt_proto/encoding.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kt_proto {

inline constexpr std::string_view kDisplayMuxId = "KT-DISPLAY-MUX-1";
inline constexpr std::string_view kInputMarkId = "KT-INPUT-MARK-01";
inline constexpr std::string_view kRecoveryPointId = "KT-RECOVERY-PT-1";
inline constexpr std::size_t kMaxInputMarks = 16;

struct InputMark {
    std::uint32_t participant = 0;
    std::uint32_t seq = 0; // that participant's latest input applied before capture
    friend bool operator==(const InputMark&, const InputMark&) = default;
};

struct DisplayMux {
    std::uint8_t display = 0;
    std::uint32_t frame = 0;
    bool keyframe = false;
    friend bool operator==(const DisplayMux&, const DisplayMux&) = default;
};

struct DisplayMuxRead {
    std::optional<DisplayMux> mux;
    ByteView rest; // the access unit after the display-mux NAL unit, or all of it
};

struct SeiNal {
    Bytes message;          // from the payload type byte on, emulation prevention removed
    std::size_t length = 0; // input bytes the NAL unit occupies
};

// Each writer returns a new buffer; the encoder's bytes follow unchanged.
Bytes write_display_mux(bool hevc, std::uint32_t display, std::uint32_t frame, bool keyframe,
                        ByteView access_unit);
Bytes write_input_marks(bool hevc, std::span<const InputMark> marks, ByteView access_unit);
Bytes write_recovery_point(bool hevc, std::uint32_t frame, ByteView access_unit);

DisplayMuxRead read_display_mux(ByteView access_unit);
std::vector<InputMark> read_input_marks(ByteView access_unit);
std::optional<std::uint32_t> read_recovery_point(ByteView access_unit);
std::optional<SeiNal> take_sei_nal(ByteView bytes);

} // namespace kt_proto
