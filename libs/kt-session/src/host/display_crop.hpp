#pragma once
// Crops: the part of a display that a guest with the control right asked to see. Guests are
// shown, the capture encodes and guests' points are placed on the display narrowed to its crop.
// The arithmetic is pure and allocates nothing; the worker's crop change runs on the worker.

#include "kt_input/inject.hpp"
#include "kt_proto/control.hpp"

#include <cstdint>
#include <map>

namespace kt_session::host {

// Display id → its crop, in 1/65535 units of the display.
using DisplayCrops = std::map<std::uint32_t, kt_proto::Rect16>;

// Guests' encoders refuse pictures below this size, so a crop never narrows a display further.
inline constexpr std::uint32_t kMinCropSide = 64;

// The display's rectangle (pixels) narrowed by `crop`. Whatever the fractions, the result lies
// inside the display and is an even number of pixels of at least `kMinCropSide` each way,
// unless the display itself is smaller than that.
kt_input::DisplayRect narrow_to_crop(const kt_input::DisplayRect& display,
                                     const kt_proto::Rect16& crop);

} // namespace kt_session::host
