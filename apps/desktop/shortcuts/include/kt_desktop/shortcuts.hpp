#pragma once
// Shortcut texts ("Ctrl+Shift+F12"): the actions they trigger, their grammar, their canonical
// form and the validation the settings apply to the eight texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kt_desktop::shortcuts {

enum class ShortcutAction : std::uint8_t {
    exit_fullscreen = 0,
    fullscreen = 1,
    mute = 2,
    leave = 3,
    samples = 4,
    palette = 5,
    display1 = 6,
    display2 = 7,
};
inline constexpr std::size_t kActionCount = 8;

using ShortcutTexts = std::array<std::string, kActionCount>;

// The action names, which are also the settings keys, by action index.
inline constexpr std::array<std::string_view, kActionCount> kActionNames = {
    "exitFullscreen", "fullscreen", "mute", "leave", "samples", "palette", "display1", "display2"};

// The system decides which combinations ever reach the program, and so the defaults.
enum class Platform : std::uint8_t { windows, linux };
#ifdef _WIN32
inline constexpr Platform kThisPlatform = Platform::windows;
#else
inline constexpr Platform kThisPlatform = Platform::linux;
#endif

// On X11, Ctrl+Alt+F1 to F12 switch the virtual console in the X server itself, so the
// display shortcuts move to Ctrl+Shift there.
inline constexpr std::array<std::string_view, kActionCount> kWindowsDefaultTexts = {
    "Ctrl+Shift+F12", "Ctrl+Shift+F11", "Ctrl+Shift+F10", "Ctrl+Shift+F9",
    "Ctrl+B",         "Ctrl+K",         "Ctrl+Alt+F1",    "Ctrl+Alt+F2"};
inline constexpr std::array<std::string_view, kActionCount> kLinuxDefaultTexts = {
    "Ctrl+Shift+F12", "Ctrl+Shift+F11", "Ctrl+Shift+F10", "Ctrl+Shift+F9",
    "Ctrl+B",         "Ctrl+K",         "Ctrl+Shift+F1",  "Ctrl+Shift+F2"};
constexpr const std::array<std::string_view, kActionCount>& default_texts_of(Platform platform) {
    return platform == Platform::linux ? kLinuxDefaultTexts : kWindowsDefaultTexts;
}
inline constexpr const std::array<std::string_view, kActionCount>& kDefaultTexts =
    default_texts_of(kThisPlatform);

// The action whose name equals the text exactly (case-sensitive, no trimming).
std::optional<ShortcutAction> parse_action(std::string_view name);
ShortcutTexts default_texts(Platform platform = kThisPlatform);

struct ParsedShortcut {
    enum class KeyKind : std::uint8_t { letter, digit, function_key, named_key };
    KeyKind kind = KeyKind::letter;
    std::uint8_t character_or_number = 0; // 'A'..'Z', '0'..'9', or 1..24 for F-keys
    std::uint16_t named_code = 0;         // the virtual-key code of a named key
    std::string name;                     // the spelling of a named key ("PageDown")
    bool ctrl = false;
    bool alt = false;
    bool shift = false;

    std::uint16_t virtual_key() const;
    friend bool operator==(const ParsedShortcut&, const ParsedShortcut&) = default;
};

// Refuses what the grammar does not read and what `platform` keeps for itself.
std::optional<ParsedShortcut> parse_shortcut(std::string_view text,
                                             Platform platform = kThisPlatform);
std::string format_shortcut(const ParsedShortcut& shortcut);

// Canonical, unique texts: a blank text means no shortcut (except for exitFullscreen, which
// always has one), an unusable text or a duplicate falls back to the action's default, and to
// nothing when that default is taken too.
ShortcutTexts validate_shortcuts(const ShortcutTexts& texts, Platform platform = kThisPlatform);

// What the stream windows bind: exitFullscreen, fullscreen, mute, leave, display1 and display2,
// in that order, each when its text parses ("samples" and "palette" belong to the interface).
std::vector<std::pair<ShortcutAction, ParsedShortcut>>
shortcut_bindings(const ShortcutTexts& texts);

// A combination of the system-wide shortcut service: the physical key by its W3C UI Events
// code ("KeyK", "Digit7", "F12", "ArrowLeft", "PageDown") and the modifiers.
struct Hotkey {
    std::string code;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    friend bool operator==(const Hotkey&, const Hotkey&) = default;
};
std::optional<Hotkey> hotkey_from_text(std::string_view text);
// "Ctrl+Shift+F12" in key codes: "Ctrl+Shift+KeyK", for log lines.
std::string hotkey_text(const Hotkey& hotkey);

} // namespace kt_desktop::shortcuts
