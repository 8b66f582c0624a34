#pragma once
// X key symbols to the virtual-key codes the host injects, and X keycodes to PC scan codes.

#include <cstdint>

namespace kt_render {

// 0 when the key has no virtual key.
uint16_t virtual_key_from_keysym(unsigned long keysym);

struct ScanCode {
    uint16_t code = 0;
    bool extended = false;
};
// X keycodes are evdev codes + 8; evdev codes below 89 are the PC set-1 scan codes themselves.
ScanCode scan_code_from_keycode(unsigned keycode);

} // namespace kt_render
