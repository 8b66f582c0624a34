/*
 * Translates one key in two independent ways: by its symbol, which follows the keyboard layout,
 * and by its keycode, which follows the position on the board. Neither way keeps state. Symbols go
 * through contiguous ranges computed by offset first and then a table for the rest; keycodes go
 * through an offset and a switch for the keys whose numbers differ.
 */
#include "linux/keys.hpp"

#include <X11/keysym.h>
#include <array>
#include <utility>

namespace kt_render {

namespace {

// Symbols outside the computed ranges. Several may share a code: Shift+Tab arrives as ISO_Left_Tab
// and still has to be Tab, and the keypad's symbols with Num Lock off (KP_Insert, KP_End and so
// on) get the same codes as its digits.
constexpr std::array<std::pair<unsigned long, uint16_t>, 58> kKeys{{
    {XK_BackSpace, 0x08},
    {XK_Tab, 0x09},
    {XK_ISO_Left_Tab, 0x09},
    {XK_Return, 0x0D},
    {XK_KP_Enter, 0x0D},
    {XK_Pause, 0x13},
    {XK_Caps_Lock, 0x14},
    {XK_Escape, 0x1B},
    {XK_space, 0x20},
    {XK_Prior, 0x21},
    {XK_Next, 0x22},
    {XK_End, 0x23},
    {XK_Home, 0x24},
    {XK_Left, 0x25},
    {XK_Up, 0x26},
    {XK_Right, 0x27},
    {XK_Down, 0x28},
    {XK_Print, 0x2C},
    {XK_Insert, 0x2D},
    {XK_Delete, 0x2E},
    {XK_Super_L, 0x5B},
    {XK_Super_R, 0x5C},
    {XK_Menu, 0x5D},
    {XK_KP_Multiply, 0x6A},
    {XK_KP_Add, 0x6B},
    {XK_KP_Subtract, 0x6D},
    {XK_KP_Decimal, 0x6E},
    {XK_KP_Divide, 0x6F},
    {XK_Num_Lock, 0x90},
    {XK_Scroll_Lock, 0x91},
    {XK_Shift_L, 0xA0},
    {XK_Shift_R, 0xA1},
    {XK_Control_L, 0xA2},
    {XK_Control_R, 0xA3},
    {XK_Alt_L, 0xA4},
    {XK_Alt_R, 0xA5},
    {XK_ISO_Level3_Shift, 0xA5},
    {XK_semicolon, 0xBA},
    {XK_equal, 0xBB},
    {XK_comma, 0xBC},
    {XK_minus, 0xBD},
    {XK_period, 0xBE},
    {XK_slash, 0xBF},
    {XK_grave, 0xC0},
    {XK_bracketleft, 0xDB},
    {XK_backslash, 0xDC},
    {XK_bracketright, 0xDD},
    {XK_apostrophe, 0xDE},
    {XK_less, 0xE2},
    {XK_KP_Insert, 0x60},
    {XK_KP_End, 0x61},
    {XK_KP_Down, 0x62},
    {XK_KP_Next, 0x63},
    {XK_KP_Left, 0x64},
    {XK_KP_Begin, 0x65},
    {XK_KP_Right, 0x66},
    {XK_KP_Home, 0x67},
    {XK_KP_Up, 0x68},
}};

} // namespace

// Both letter cases give the capital's code, so Shift does not change the key: XK_c and XK_C both
// give 'A' + 2 = 0x43.
uint16_t virtual_key_from_keysym(unsigned long keysym) {
    if (keysym >= XK_a && keysym <= XK_z) {
        return static_cast<uint16_t>('A' + (keysym - XK_a));
    }
    if (keysym >= XK_A && keysym <= XK_Z) {
        return static_cast<uint16_t>('A' + (keysym - XK_A));
    }
    if (keysym >= XK_0 && keysym <= XK_9) {
        return static_cast<uint16_t>('0' + (keysym - XK_0));
    }
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9) {
        // KP_7 gives 0x60 + 7 = 0x67, the code the table holds for KP_Home.
        return static_cast<uint16_t>(0x60 + (keysym - XK_KP_0));
    }
    if (keysym >= XK_F1 && keysym <= XK_F24) {
        // F5 gives 0x70 + 4 = 0x74.
        return static_cast<uint16_t>(0x70 + (keysym - XK_F1));
    }
    if (keysym == XK_KP_Prior) {
        return 0x69;
    }
    // A linear search where the first match wins; a symbol found nowhere falls through to 0.
    for (const auto& [sym, vk] : kKeys) {
        if (sym == keysym) {
            return vk;
        }
    }
    return 0;
}

ScanCode scan_code_from_keycode(unsigned keycode) {
    // Without this test the unsigned subtraction below would wrap to a huge number.
    if (keycode < 8) {
        return {};
    }
    const unsigned evdev = keycode - 8;
    // Keycode 38 gives 30, which is 0x1E, the A key.
    if (evdev < 89) {
        return {static_cast<uint16_t>(evdev), false};
    }
    // These keys share a base code with another key and differ by the extended flag: keypad Enter
    // is 0x1C extended, while main Enter is keycode 36, giving 28 = 0x1C without it.
    switch (evdev) {
    case 96:
        return {0x1C, true}; // keypad Enter
    case 97:
        return {0x1D, true}; // right Ctrl
    case 98:
        return {0x35, true}; // keypad /
    case 99:
        return {0x37, true}; // Print
    case 100:
        return {0x38, true}; // right Alt
    case 102:
        return {0x47, true}; // Home
    case 103:
        return {0x48, true}; // Up
    case 104:
        return {0x49, true}; // Page Up
    case 105:
        return {0x4B, true}; // Left
    case 106:
        return {0x4D, true}; // Right
    case 107:
        return {0x4F, true}; // End
    case 108:
        return {0x50, true}; // Down
    case 109:
        return {0x51, true}; // Page Down
    case 110:
        return {0x52, true}; // Insert
    case 111:
        return {0x53, true}; // Delete
    case 119:
        return {0x45, false}; // Pause
    case 125:
        return {0x5B, true}; // left Super
    case 126:
        return {0x5C, true}; // right Super
    case 127:
        return {0x5D, true}; // Menu
    default:
        return {static_cast<uint16_t>(evdev), false};
    }
}

} // namespace kt_render
