/*
 * Checks the shortcut functions and the Unicode helpers, mostly through tables of inputs with
 * their expected results. Where the two platforms differ, a test either passes the platform
 * explicitly or works its expectation out from the host's. The remaining shortcut cases are chosen
 * to give the same result on both.
 */
#include "kt_desktop/shortcuts.hpp"
#include "kt_desktop/unicode_text.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kt_desktop::shortcuts;

// Returns the indexes of the bound actions in binding order. It also expects every bound text to
// be canonical already, so callers must pass canonical texts for those actions.
std::vector<int> bindings_of(const ShortcutTexts& texts) {
    std::vector<int> out;
    for (const auto& [action, parsed] : shortcut_bindings(texts)) {
        EXPECT_EQ(format_shortcut(parsed), texts[static_cast<std::size_t>(action)]);
        out.push_back(static_cast<int>(action));
    }
    return out;
}

TEST(Shortcuts, GrammarAndCanonicalForm) {
    // Each row gives a typed text and its canonical form. Refusals come from different steps:
    // "Ctrl + K" fails on its untrimmed pieces, "Ctrl+F25" on the number range and "Alt+Tab" on
    // the reserved combinations.
    const struct {
        const char* text;
        const char* canonical; // nullptr: refused
    } cases[] = {
        {"ctrl+shift+f12", "Ctrl+Shift+F12"},
        {"Shift+Ctrl+F12", "Ctrl+Shift+F12"},
        {"CONTROL+MAJ+F12", "Ctrl+Shift+F12"},
        {"control+alt+pgdn", "Ctrl+Alt+PageDown"},
        {"Option+F01", "Alt+F1"},
        {"ctl+ctrl+k", "Ctrl+K"},
        {"Ctrl + K", nullptr},
        {" Ctrl+K", nullptr},
        {"F5", "F5"},
        {"Shift+F5", "Shift+F5"},
        {"K", nullptr},
        {"Shift+K", nullptr},
        {"Alt+Tab", nullptr},
        {"Alt+Shift+Tab", nullptr},
        {"Alt+Space", nullptr},
        {"Alt+F4", nullptr},
        {"Ctrl+Tab", nullptr},
        {"Ctrl+Shift+Tab", nullptr},
        {"Ctrl+Alt+Delete", nullptr},
        {"Ctrl+Alt+Del", nullptr},
        {"Ctrl+Alt+K", nullptr},
        {"Ctrl+Alt+7", nullptr},
        {"Ctrl+Alt+F4", "Ctrl+Alt+F4"},
        {"Ctrl+Alt+Space", "Ctrl+Alt+Space"},
        {"Ctrl+Alt+Tab", "Ctrl+Alt+Tab"},
        {"Ctrl+F4", "Ctrl+F4"},
        {"Alt+K", "Alt+K"},
        {"Alt+Enter", "Alt+Enter"},
        {"Shift+F4", "Shift+F4"},
        {"Ctrl+Esc", nullptr},
        {"Ctrl+Escape", nullptr},
        {"Ctrl+Del", "Ctrl+Delete"},
        {"Alt+ArrowLeft", "Alt+Left"},
        {"Ctrl+Return", "Ctrl+Enter"},
        {"ctrl+pageup", "Ctrl+PageUp"},
        {"Ctrl+F25", nullptr},
        // The interface's parser once found these in Object.prototype; both parsers refuse them.
        {"Ctrl+constructor+B", nullptr},
        {"Ctrl+toString+B", nullptr},
        {"Ctrl+B+constructor", nullptr},
        {"Ctrl+__proto__+B", nullptr},
        {"Ctrl+F0", nullptr},
        {"Ctrl+F1", "Ctrl+F1"},
        {"Ctrl+F24", "Ctrl+F24"},
        {"Ctrl+F99999999999999999999", nullptr},
        {"Ctrl+", nullptr},
        {"+K", nullptr},
        {"Ctrl+Shift", nullptr},
        {"Ctrl++K", nullptr},
        {"", nullptr},
        {"Ctrl+é", nullptr},
        {"Ctrl+FF", nullptr},
    };
    for (const auto& c : cases) {
        // The platform is fixed so that the table holds on every host; "Ctrl+Alt+F4", accepted
        // here, is refused under the Linux rules.
        const auto parsed = parse_shortcut(c.text, Platform::windows);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(parsed) << c.text;
            continue;
        }
        // ASSERT rather than EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(format_shortcut(*parsed), c.canonical) << c.text;
    }
}

// What the X server keeps never reaches the program; the display defaults avoid it.
TEST(Shortcuts, LinuxReservesTheServerKeysAndItsDefaultsAvoidThem) {
    const struct {
        const char* text;
        bool windows;
        bool linux;
    } cases[] = {
        {"Ctrl+Alt+F1", true, false},
        {"Ctrl+Alt+F12", true, false},
        {"Ctrl+Alt+Shift+F7", true, false},
        {"Ctrl+Alt+F13", true, true}, // no console behind F13
        {"Ctrl+Alt+Backspace", true, false},
        {"Ctrl+Shift+Backspace", true, true},
        {"Ctrl+F1", true, true},
        {"Alt+F1", true, true},
        {"Ctrl+Alt+PageDown", true, true},
    };
    for (const auto& c : cases) {
        // The platform is an argument, so both sets of rules are tested whatever system runs the
        // test.
        EXPECT_EQ(parse_shortcut(c.text, Platform::windows).has_value(), c.windows) << c.text;
        EXPECT_EQ(parse_shortcut(c.text, Platform::linux).has_value(), c.linux) << c.text;
    }
    for (const auto platform : {Platform::windows, Platform::linux}) {
        const auto defaults = default_texts(platform);
        // Defaults come back unchanged only if each is canonical, allowed on its platform and
        // different from the others. This guards the tables, which validation uses without parsing
        // them.
        EXPECT_EQ(validate_shortcuts(defaults, platform), defaults);
    }
    // Index 6 is display1, whose default differs between the platforms.
    EXPECT_EQ(default_texts(Platform::linux)[6], "Ctrl+Shift+F1");
    // A record written on Windows keeps working on Linux: the refused keys take the defaults.
    EXPECT_EQ(validate_shortcuts(default_texts(Platform::windows), Platform::linux),
              default_texts(Platform::linux));
    EXPECT_EQ(kDefaultTexts, default_texts_of(kThisPlatform));
}

// These calls use the host's platform. None of the combinations holds Alt, so both platforms
// accept them and the results can be dereferenced.
TEST(Shortcuts, VirtualKeyCodes) {
    EXPECT_EQ(parse_shortcut("Ctrl+b")->virtual_key(), 0x42);
    EXPECT_EQ(parse_shortcut("Ctrl+7")->virtual_key(), 0x37);
    EXPECT_EQ(parse_shortcut("F1")->virtual_key(), 0x70);
    EXPECT_EQ(parse_shortcut("F24")->virtual_key(), 0x87);
    EXPECT_EQ(parse_shortcut("Ctrl+PgDn")->virtual_key(), 0x22);
}

// Fills the texts from index 0 and leaves the remaining ones empty. The list must not hold more
// than eight entries, since the index is not checked.
ShortcutTexts texts(std::initializer_list<const char*> list) {
    ShortcutTexts t;
    std::size_t i = 0;
    for (const char* s : list) {
        t[i++] = s;
    }
    return t;
}

// Runs under the host's rules. Apart from the defaults, which are taken from the same platform, no
// row uses Ctrl+Alt, so the expected texts hold on both systems. Position in a row is the action
// index: in the third, "Alt+Tab" stands at index 2 and so becomes mute's default,
// "Ctrl+Shift+F10".
TEST(Shortcuts, Validation) {
    const struct {
        ShortcutTexts in;
        ShortcutTexts out;
    } cases[] = {
        // Defaults are already canonical and unique.
        {default_texts(), default_texts()},
        // Blank: exitFullscreen takes its default, the others end empty.
        {texts({" \t", "", "", "", "", "", "", "\u3000"}),
         texts({"Ctrl+Shift+F12", "", "", "", "", "", "", ""})},
        // Trimmed, canonical; an unusable text falls back to its default.
        {texts({" shift+ctrl+f1 ", "Ctrl + K", "Alt+Tab", "", "", "", "", ""}),
         texts({"Ctrl+Shift+F1", "Ctrl+Shift+F11", "Ctrl+Shift+F10", "", "", "", "", ""})},
        // A duplicate whose own default is taken as well ends empty.
        {texts({"Ctrl+Shift+F11", "Ctrl+Shift+F11", "", "", "", "", "", ""}),
         texts({"Ctrl+Shift+F11", "", "", "", "", "", "", ""})},
        // Two spellings of one combination meet as duplicates once canonical.
        {texts({"ctrl+k", "", "", "", "", "control+K", "", ""}),
         texts({"Ctrl+K", "", "", "", "", "", "", ""})},
        // A duplicate whose default is free takes the default.
        {texts({"Ctrl+B", "Ctrl+B", "", "", "", "", "", ""}),
         texts({"Ctrl+B", "Ctrl+Shift+F11", "", "", "", "", "", ""})},
    };
    for (const auto& c : cases) {
        // The first two texts of the row are printed to tell which case failed, since the rows
        // have no names.
        EXPECT_EQ(validate_shortcuts(c.in), c.out) << c.in[0] << " / " << c.in[1];
    }
}

TEST(Shortcuts, ActionNames) {
    EXPECT_EQ(parse_action("display2"), ShortcutAction::display2);
    EXPECT_EQ(parse_action("exitFullscreen"), ShortcutAction::exit_fullscreen);
    // Names must match in case and without surrounding blanks, unlike the shortcut texts, whose
    // letter case is ignored.
    EXPECT_FALSE(parse_action("Mute"));
    EXPECT_FALSE(parse_action(" mute"));
}

TEST(Shortcuts, HotkeysNameThePhysicalKey) {
    // Hotkey members are listed as code, ctrl, alt, shift. The rows cover each way a code is
    // built: "Key" or "Digit" in front of the character, "Arrow" in front of a direction, and the
    // canonical name as it stands.
    const struct {
        const char* text;
        std::optional<Hotkey> hotkey;
    } cases[] = {
        {"Ctrl+Shift+F12", Hotkey{"F12", true, false, true}},
        {"alt+k", Hotkey{"KeyK", false, true, false}},
        {"Ctrl+7", Hotkey{"Digit7", true, false, false}},
        {"Alt+ArrowLeft", Hotkey{"ArrowLeft", false, true, false}},
        {"Ctrl+Alt+pgdn", Hotkey{"PageDown", true, true, false}},
        {"Ctrl+Del", Hotkey{"Delete", true, false, false}},
        {"Ctrl+Return", Hotkey{"Enter", true, false, false}},
        {"F01", Hotkey{"F1", false, false, false}},
        {"Ctrl+Esc", std::nullopt},
        {"K", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hotkey_from_text(c.text), c.hotkey) << c.text;
    }
    // F13 lies outside the F1 to F12 range reserved on Linux, so all three modifiers can be tested
    // together on either host. The output order is fixed, whatever order was typed.
    EXPECT_EQ(hotkey_text(*hotkey_from_text("shift+ctrl+alt+f13")), "Ctrl+Alt+Shift+F13");
    // Nothing is grabbed that the system keeps for itself.
    EXPECT_EQ(hotkey_from_text("Ctrl+Alt+F4").has_value(), kThisPlatform == Platform::windows);
}

TEST(Shortcuts, StreamWindowBindings) {
    const auto defaults = bindings_of(default_texts());
    // Indexes 4 and 5, samples and palette, are missing because the stream windows do not bind
    // them.
    EXPECT_EQ(defaults, (std::vector<int>{0, 1, 2, 3, 6, 7}));
    // This local variable hides the helper function texts() for the rest of the test.
    ShortcutTexts texts = default_texts();
    texts[1] = "";        // fullscreen: none
    texts[3] = "Shift+K"; // leave: not a shortcut
    // Actions 1 and 3 drop out because their texts do not parse; the others keep their order.
    EXPECT_EQ(bindings_of(texts), (std::vector<int>{0, 2, 6, 7}));
}

TEST(UnicodeText, Utf8AndLowerCase) {
    using kt_desktop::is_valid_utf8;
    EXPECT_TRUE(is_valid_utf8("plain é 😀"));
    // In order: a byte that never occurs in UTF-8, a lead byte without its continuation, an
    // overlong form, a surrogate, a value above U+10FFFF and a truncated sequence.
    for (const char* bad :
         {"\xff", "\xc3\x28", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
    using kt_desktop::unicode_lower;
    // Needs the C.UTF-8 locale on the test machine; with the ASCII fallback the accented and Greek
    // capitals would stay as they are.
    EXPECT_EQ(unicode_lower("/Samples/ÉTÉ Ωμέγα ABC"), "/samples/été ωμέγα abc");
    // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
    // "B" is one.
    EXPECT_EQ(unicode_lower("A\xff"
                            "B"),
              "a\xff"
              "b");
}

} // namespace
