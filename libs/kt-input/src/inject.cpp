#include "kt_input/inject.hpp"

#include "key_table.hpp"

#include <algorithm>
#include <utility>

namespace kt_input {
namespace {

constexpr int32_t kWheelNotch = 120;

} // namespace

int32_t normalised_to_pixel(uint16_t n, int32_t origin, uint32_t extent) {
    const uint64_t span = extent == 0 ? 0 : extent - 1;
    return origin + static_cast<int32_t>((uint64_t{n} * span + 32'767) / 65'535);
}

std::optional<HostKey> host_key_for(const KeyEvent& event) {
    if (const uint32_t keysym = keysym_for_virtual_key(event.virtual_key, event.extended)) {
        return HostKey{keysym, 0};
    }
    // The guest's scan code names a key position; evdev numbers positions the same way for the
    // basic block, and X keycodes are evdev codes + 8.
    if (event.scan_code != 0 && event.scan_code < 248) {
        return HostKey{0, static_cast<uint8_t>(event.scan_code + 8)};
    }
    return std::nullopt;
}

Injector::Pixel Injector::map_point(uint16_t x, uint16_t y) const {
    return {normalised_to_pixel(x, display_rect.left, display_rect.width),
            normalised_to_pixel(y, display_rect.top, display_rect.height)};
}

InjectRecord Injector::move_record(int32_t x, int32_t y) {
    const DisplayRect d = backend_.desktop();
    const auto w = static_cast<int32_t>(std::max<uint32_t>(d.width, 1));
    const auto h = static_cast<int32_t>(std::max<uint32_t>(d.height, 1));
    const Pixel p{std::clamp(x, d.left, d.left + w - 1), std::clamp(y, d.top, d.top + h - 1)};
    last_position_ = p;
    return InjectRecord::move_to(p.x, p.y);
}

void Injector::move_to(int32_t x, int32_t y) {
    backend_.inject({move_record(x, y)});
}

void Injector::pointer(const PointerEvent& event) {
    if (event.relative) {
        const auto dx = static_cast<int16_t>(event.x);
        const auto dy = static_cast<int16_t>(event.y);
        if (dx == 0 && dy == 0) {
            return;
        }
        last_position_.reset();
        backend_.inject({InjectRecord::move_by(dx, dy)});
        return;
    }
    const Pixel p = map_point(event.x, event.y);
    if (last_position_ == p) {
        return;
    }
    backend_.inject({move_record(p.x, p.y)});
}

void Injector::track_button(MouseButton button, bool down) {
    if (down) {
        pressed_buttons_.insert(button);
    } else {
        pressed_buttons_.erase(button);
    }
}

void Injector::button(MouseButton button, bool down) {
    backend_.inject({InjectRecord::click(button, down)});
    track_button(button, down);
}

void Injector::button_at(MouseButton button, bool down, uint16_t x, uint16_t y) {
    const Pixel p = map_point(x, y);
    const InjectRecord click = InjectRecord::click(button, down);
    // A release while the cursor is hidden (a drag in a DAW's knob) must not jump the cursor.
    const bool stay = last_position_ == p || (!down && backend_.cursor_hidden().value_or(false));
    if (stay) {
        backend_.inject({click});
    } else {
        backend_.inject({move_record(p.x, p.y), click});
    }
    track_button(button, down);
}

void Injector::wheel(int16_t horizontal, int16_t vertical) {
    wheel_rest_x_ += horizontal;
    wheel_rest_y_ += vertical;
    const int32_t steps_x = wheel_rest_x_ / kWheelNotch;
    const int32_t steps_y = wheel_rest_y_ / kWheelNotch;
    wheel_rest_x_ -= steps_x * kWheelNotch;
    wheel_rest_y_ -= steps_y * kWheelNotch;
    if (steps_x == 0 && steps_y == 0) {
        return;
    }
    backend_.inject({InjectRecord::wheel(steps_x, steps_y)});
}

void Injector::key(const KeyEvent& event) {
    if (event.virtual_key < 1 || event.virtual_key > 254) {
        return;
    }
    if (!event.down) {
        const auto held = pressed_keys_.find(event.virtual_key);
        if (held == pressed_keys_.end()) {
            return; // never release a key the host's own user holds
        }
        backend_.inject({InjectRecord::press(held->second, false)});
        pressed_keys_.erase(held);
        return;
    }
    const auto host = host_key_for(event);
    if (!host) {
        return;
    }
    backend_.inject({InjectRecord::press(*host, true)});
    pressed_keys_.insert_or_assign(event.virtual_key, *host);
}

void Injector::release_all() {
    const auto keys = std::exchange(pressed_keys_, {});
    const auto buttons = std::exchange(pressed_buttons_, {});
    for (const auto& [vk, host] : keys) {
        backend_.inject({InjectRecord::press(host, false)});
    }
    for (const MouseButton b : buttons) {
        backend_.inject({InjectRecord::click(b, false)});
    }
}

} // namespace kt_input
