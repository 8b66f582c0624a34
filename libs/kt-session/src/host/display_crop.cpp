// Crops: the rectangle one leaves of a display, and the worker's change of a display's crop.

#include "display_crop.hpp"

#include "state.hpp"

#include <algorithm>

namespace kt_session::host {

namespace {

struct CropSpan {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

// One axis: `at` and `length` in 1/65535 units of `extent` pixels, rounded to the nearest pixel.
CropSpan crop_span(std::uint32_t extent, std::uint16_t at, std::uint16_t length) {
    const std::uint64_t last = extent == 0 ? 0 : extent - 1;
    const std::uint64_t room = extent > kMinCropSide ? extent - kMinCropSide : 0;
    const std::uint64_t offset = std::min(room, (std::uint64_t{at} * last + 32767) / 65535);
    std::uint64_t wanted = ((std::uint64_t{length} * last + 32767) / 65535) & ~std::uint64_t{1};
    wanted = std::max<std::uint64_t>(wanted, kMinCropSide);
    std::uint64_t size = std::min<std::uint64_t>(extent - offset, wanted);
    // What is left of the display past the offset may be odd; the encoder takes an even size,
    // and guests' points must land on the picture they see.
    if (size >= kMinCropSide) {
        size &= ~std::uint64_t{1};
    }
    return {static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size)};
}

} // namespace

kt_input::DisplayRect narrow_to_crop(const kt_input::DisplayRect& display,
                                     const kt_proto::Rect16& crop) {
    const CropSpan x = crop_span(display.width, crop.x, crop.w);
    const CropSpan y = crop_span(display.height, crop.y, crop.h);
    return {static_cast<std::int32_t>(std::int64_t{display.left} + x.offset),
            static_cast<std::int32_t>(std::int64_t{display.top} + y.offset), x.size, y.size};
}

void change_display_crop(HostState& s, std::uint32_t guest,
                         const std::optional<kt_proto::Rect16>& crop) {
    const GuestPeer* g = s.guest(guest);
    if (g == nullptr) {
        return;
    }
    const std::uint32_t display =
        g->watched_displays.empty() ? s.selected_display : g->watched_displays.front();
    auto held = s.crops.find(display);
    if (crop) {
        if (held != s.crops.end() && held->second == *crop) {
            return;
        }
        s.crops[display] = *crop;
    } else {
        if (held == s.crops.end()) {
            return;
        }
        s.crops.erase(held);
    }
    // Input from guests lands in the new rectangle from the next event on.
    sync_shared_input_state(s);
    s.services.displays->set_crop(display, crop, s);
}

} // namespace kt_session::host
