/*
 * Turns key-combination texts into checked values and back into one fixed spelling. A text is cut
 * at its plus signs: the pieces before the last must name modifiers, the last one names the key,
 * and the result must then pass the platform filter. Formatting a parsed value gives the canonical
 * text, and validation compares these canonical texts to find duplicates. The hotkey conversion
 * takes the same route and reads its key name off the canonical text. Nothing here keeps state
 * between calls; the tables are constant.
 */
#include "kt_desktop/shortcuts.hpp"

#include "kt_core/text.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kt_desktop::shortcuts {

namespace {

struct NamedKey {
    std::string_view name;
    std::uint16_t code;
};

// Virtual-key codes as the platform's key tables number them.
constexpr NamedKey kNamedKeys[] = {
    {"Space", 0x20},  {"Enter", 0x0D}, {"Tab", 0x09},   {"Backspace", 0x08}, {"Delete", 0x2E},
    {"Insert", 0x2D}, {"Home", 0x24},  {"End", 0x23},   {"PageUp", 0x21},    {"PageDown", 0x22},
    {"Left", 0x25},   {"Up", 0x26},    {"Right", 0x27}, {"Down", 0x28},      {"Pause", 0x13},
};

// The left column must be upper case, because it is compared with the upper-cased key. The right
// column must spell a name from kNamedKeys, or the alias would match no key.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"DEL", "Delete"},     {"INS", "Insert"},     {"PGUP", "PageUp"},
    {"PGDN", "PageDown"},  {"RETURN", "Enter"},   {"ARROWUP", "Up"},
    {"ARROWDOWN", "Down"}, {"ARROWLEFT", "Left"}, {"ARROWRIGHT", "Right"},
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // The cast matters: std::tolower is undefined for negative values other than EOF, and
        // bytes outside ASCII are negative where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

enum class Modifier { none, ctrl, alt, shift };

// Compares the whole piece without trimming, so "Ctrl " with a blank is no modifier and "Ctrl + K"
// is refused. An empty piece gives none as well.
Modifier modifier_of(std::string_view part) {
    const std::string w = lower(part);
    if (w == "ctl" || w == "ctrl" || w == "control") {
        return Modifier::ctrl;
    }
    if (w == "alt" || w == "option") {
        return Modifier::alt;
    }
    if (w == "maj" || w == "shift") {
        return Modifier::shift;
    }
    return Modifier::none;
}

// Fills in the key fields of `out` and leaves the modifier flags as the caller set them. When it
// returns false, `out` is untouched.
bool classify_key(std::string_view part, ParsedShortcut& out) {
    const std::string key = upper(part);
    if (key.empty()) {
        return false;
    }
    // Size counts bytes, so a letter such as "é", two bytes in UTF-8, does not enter here and
    // later matches no key name. A lone "F" is handled here as a letter, which leaves at least one
    // more character for the function-key test below.
    if (key.size() == 1) {
        const char c = key[0];
        if (c >= 'A' && c <= 'Z') {
            out.kind = ParsedShortcut::KeyKind::letter;
        } else if (c >= '0' && c <= '9') {
            out.kind = ParsedShortcut::KeyKind::digit;
        } else {
            return false;
        }
        out.character_or_number = static_cast<std::uint8_t>(c);
        return true;
    }
    if (key[0] == 'F' &&
        std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Leading zeros are allowed (F01 is F1); long digit runs must not overflow.
        unsigned number = 0;
        for (std::size_t i = 1; i < key.size(); ++i) {
            // Capping at 1000 keeps the next step at 10009 at most, and a capped number stays
            // above 24, so it is still refused. "F012" runs through 0, 1 and 12 and is accepted as
            // F12.
            number = std::min(number * 10 + static_cast<unsigned>(key[i] - '0'), 1000u);
        }
        if (number < 1 || number > 24) {
            return false;
        }
        out.kind = ParsedShortcut::KeyKind::function_key;
        out.character_or_number = static_cast<std::uint8_t>(number);
        return true;
    }
    if (key == "ESC" || key == "ESCAPE") {
        return false;
    }
    std::string_view name = key;
    for (const auto& [alias, target] : kAliases) {
        if (key == alias) {
            name = target;
        }
    }
    for (const NamedKey& k : kNamedKeys) {
        // Both sides are upper-cased because `name` is either the typed key in capitals
        // ("PAGEDOWN") or an alias target in mixed case ("PageDown").
        if (upper(k.name) == upper(name)) {
            out.kind = ParsedShortcut::KeyKind::named_key;
            out.named_code = k.code;
            // Stores the table's spelling rather than the typed one, so "pgdn" and "PageDown" give
            // equal values and the same canonical text.
            out.name = std::string(k.name);
            return true;
        }
    }
    return false;
}

bool is_named(const ParsedShortcut& s, std::string_view name) {
    return s.kind == ParsedShortcut::KeyKind::named_key && s.name == name;
}

// Combinations that the system keeps for itself, or that every text field uses.
bool allowed(const ParsedShortcut& s, Platform platform) {
    const bool fkey = s.kind == ParsedShortcut::KeyKind::function_key;
    // The X server takes Ctrl+Alt+F1..F12 (console switch, whatever Shift does in the layout)
    // and Ctrl+Alt+Backspace (ends the server where enabled) before any client sees them.
    if (platform == Platform::linux && s.ctrl && s.alt &&
        ((fkey && s.character_or_number <= 12) || is_named(s, "Backspace"))) {
        return false;
    }
    // Shift alone does not count as a modifier here: "Shift+K" is refused, while "F5" and
    // "Shift+F5" pass because function keys need none.
    if (!s.ctrl && !s.alt && !fkey) {
        return false;
    }
    // Shift is not looked at, so "Alt+Shift+Tab" is refused like "Alt+Tab". With Ctrl added, the
    // combination is no longer caught by this test.
    if (s.alt && !s.ctrl &&
        (is_named(s, "Tab") || is_named(s, "Space") || (fkey && s.character_or_number == 4))) {
        return false;
    }
    if (s.ctrl && !s.alt && is_named(s, "Tab")) {
        return false;
    }
    // On Windows, AltGr arrives as Ctrl+Alt, so Ctrl+Alt with a letter or digit can be ordinary
    // typing on many layouts. The rule applies on both platforms.
    if (s.ctrl && s.alt &&
        (s.kind == ParsedShortcut::KeyKind::letter || s.kind == ParsedShortcut::KeyKind::digit ||
         is_named(s, "Delete"))) {
        return false;
    }
    return true;
}

} // namespace

std::optional<ShortcutAction> parse_action(std::string_view name) {
    for (std::size_t i = 0; i < kActionCount; ++i) {
        if (kActionNames[i] == name) {
            // The index becomes the enum value, so kActionNames must keep the order of
            // ShortcutAction.
            return static_cast<ShortcutAction>(i);
        }
    }
    return std::nullopt;
}

ShortcutTexts default_texts(Platform platform) {
    ShortcutTexts t;
    for (std::size_t i = 0; i < kActionCount; ++i) {
        t[i] = std::string(default_texts_of(platform)[i]);
    }
    return t;
}

std::uint16_t ParsedShortcut::virtual_key() const {
    switch (kind) {
    case KeyKind::letter:
    case KeyKind::digit:
        // The virtual-key codes of letters and digits equal their ASCII codes, with letters in
        // upper case: 'B' is 0x42.
        return character_or_number;
    case KeyKind::function_key:
        // Function keys are numbered without gaps: F1 gives 0x70 and F24 gives 0x87.
        return static_cast<std::uint16_t>(0x6F + character_or_number);
    case KeyKind::named_key:
        return named_code;
    }
    return 0;
}

std::optional<ParsedShortcut> parse_shortcut(std::string_view text, Platform platform) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Leaves `start` just behind the last plus, so the rest of the text is the key. "Ctrl+"
    // therefore has an empty key and "Ctrl++K" an empty middle piece, and both are refused.
    for (std::size_t plus; (plus = text.find('+', start)) != std::string_view::npos;
         start = plus + 1) {
        parts.push_back(text.substr(start, plus - start));
    }
    const std::string_view key = text.substr(start);
    if (modifier_of(key) != Modifier::none) {
        return std::nullopt;
    }
    ParsedShortcut s;
    for (std::string_view part : parts) {
        switch (modifier_of(part)) {
        case Modifier::ctrl:
            // Repeating a modifier just sets its flag again: "ctl+ctrl+k" reads as "Ctrl+K".
            s.ctrl = true;
            break;
        case Modifier::alt:
            s.alt = true;
            break;
        case Modifier::shift:
            s.shift = true;
            break;
        case Modifier::none:
            return std::nullopt; // an empty part or another word
        }
    }
    // classify_key has to run first, since allowed() reads the kind, number and name it fills in.
    if (!classify_key(key, s) || !allowed(s, platform)) {
        return std::nullopt;
    }
    return s;
}

namespace {
// "Ctrl+", "Alt+", "Shift+" in that order, as the canonical text writes them.
std::string modifier_prefix(bool ctrl, bool alt, bool shift) {
    std::string out;
    if (ctrl) {
        out += "Ctrl+";
    }
    if (alt) {
        out += "Alt+";
    }
    if (shift) {
        out += "Shift+";
    }
    return out;
}
} // namespace

std::string format_shortcut(const ParsedShortcut& s) {
    std::string out = modifier_prefix(s.ctrl, s.alt, s.shift);
    switch (s.kind) {
    case ParsedShortcut::KeyKind::letter:
    case ParsedShortcut::KeyKind::digit:
        out.push_back(static_cast<char>(s.character_or_number));
        break;
    case ParsedShortcut::KeyKind::function_key:
        out.push_back('F');
        // The number is promoted to int and so printed in decimal. Leading zeros are already gone,
        // which makes "F01" come out as "F1".
        out += std::to_string(s.character_or_number);
        break;
    case ParsedShortcut::KeyKind::named_key:
        out += s.name;
        break;
    }
    return out;
}

// Goes through the actions in index order, so the earlier one keeps a contested combination.
// exitFullscreen comes first, when nothing is taken yet, and therefore never ends up empty.
ShortcutTexts validate_shortcuts(const ShortcutTexts& texts, Platform platform) {
    ShortcutTexts result;
    std::vector<std::string> used;
    const auto is_used = [&](const std::string& t) {
        return std::find(used.begin(), used.end(), t) != used.end();
    };
    for (std::size_t i = 0; i < kActionCount; ++i) {
        // Used without being parsed, so the default tables must hold canonical, allowed texts;
        // otherwise the duplicate test could miss a match.
        const std::string fallback(default_texts_of(platform)[i]);
        const std::string_view trimmed = kt_core::trim_white_space(texts[i]);
        std::string chosen;
        if (trimmed.empty()) {
            if (static_cast<ShortcutAction>(i) != ShortcutAction::exit_fullscreen) {
                continue; // no shortcut, and nothing claimed
            }
            chosen = fallback;
        } else if (auto parsed = parse_shortcut(trimmed, platform)) {
            chosen = format_shortcut(*parsed);
        } else {
            chosen = fallback;
        }
        // With "Ctrl+B" given to the first two actions, the second gets its default
        // "Ctrl+Shift+F11". If both hold "Ctrl+Shift+F11", the second's default is taken too and
        // it ends empty. A default claimed here can in turn displace the same text of a later
        // action.
        if (is_used(chosen)) {
            chosen = is_used(fallback) ? std::string() : fallback;
        }
        if (!chosen.empty()) {
            used.push_back(chosen);
        }
        result[i] = std::move(chosen);
    }
    return result;
}

std::vector<std::pair<ShortcutAction, ParsedShortcut>>
shortcut_bindings(const ShortcutTexts& texts) {
    constexpr ShortcutAction kBound[] = {
        ShortcutAction::exit_fullscreen, ShortcutAction::fullscreen, ShortcutAction::mute,
        ShortcutAction::leave,           ShortcutAction::display1,   ShortcutAction::display2};
    std::vector<std::pair<ShortcutAction, ParsedShortcut>> out;
    for (const auto action : kBound) {
        // An empty text does not parse, so an action without a shortcut is simply absent from the
        // result. The rules of the running platform apply, and duplicates are not looked for.
        if (auto parsed = parse_shortcut(texts[static_cast<std::size_t>(action)])) {
            out.emplace_back(action, std::move(*parsed));
        }
    }
    return out;
}

std::optional<Hotkey> hotkey_from_text(std::string_view text) {
    auto parsed = parse_shortcut(text);
    if (!parsed) {
        return std::nullopt;
    }
    const std::string canonical = format_shortcut(*parsed);
    // No key name contains a plus, so the key follows the last one. For "F5" there is none: rfind
    // returns npos, adding 1 wraps to 0, and the whole text is taken.
    std::string key = canonical.substr(canonical.rfind('+') + 1);
    Hotkey out{.code = {}, .ctrl = parsed->ctrl, .alt = parsed->alt, .shift = parsed->shift};
    if (parsed->kind == ParsedShortcut::KeyKind::letter) {
        out.code = "Key" + key;
    } else if (parsed->kind == ParsedShortcut::KeyKind::digit) {
        out.code = "Digit" + key;
    } else if (key == "Up" || key == "Down" || key == "Left" || key == "Right") {
        out.code = "Arrow" + key;
    } else {
        // Function keys and the other named keys are already spelled like their W3C codes, for
        // example "F12" and "PageDown".
        out.code = std::move(key);
    }
    return out;
}

std::string hotkey_text(const Hotkey& hotkey) {
    return modifier_prefix(hotkey.ctrl, hotkey.alt, hotkey.shift) + hotkey.code;
}

} // namespace kt_desktop::shortcuts
