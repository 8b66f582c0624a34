/*
 * Runs tables of cases through the command check, the glob matcher and the navigation filter.
 * PermissionSet::check returns a refusal text or nothing, so an empty result means the call is
 * allowed. It lets the program's own commands through for its own pages, then looks at denied
 * grants, then at allowed ones, and refuses what is left.
 */
#include "kt_desktop/shell/permissions.hpp"

#include <gtest/gtest.h>

namespace kt_desktop::shell {
namespace {

// "session_resync" has no "plugin:" prefix, so from an own page it passes for any window label.
// From a foreign page it goes on to the grant lookup, finds no entry and is refused.
TEST(Permissions, BuiltInCommandsByWindowAndOrigin) {
    const PermissionSet set = PermissionSet::interface_default();
    struct Case {
        std::string_view command;
        std::string_view window;
        bool own_origin;
        bool allowed;
    } cases[] = {
        {"plugin:window|start_dragging", "main", true, true},
        {"plugin:window|start_dragging", "toolbar", true, true},
        {"plugin:window|internal_toggle_maximize", "toolbar", true, true},
        {"plugin:event|listen", "toolbar", true, true},
        {"plugin:event|unlisten", "main", true, true},
        {"plugin:window|close", "main", true, false},
        {"plugin:window|close", "toolbar", true, false},
        {"plugin:window|hide", "main", true, false},
        {"plugin:opener|open_path", "main", true, false},
        {"plugin:window|title", "main", true, false}, // a query the interface does not make
        {"plugin:opener|open_url", "main", true, false},
        {"plugin:dialog|open", "main", true, false},
        {"plugin:window|start_dragging", "other", true, false}, // unknown label: no grant
        {"plugin:window|start_dragging", "main", false, false}, // foreign page
        {"session_resync", "main", true, true},                 // own commands: no check
        {"session_resync", "toolbar", true, true},
        {"session_resync", "other", true, true},
        {"session_resync", "main", false, false},
    };
    for (const auto& c : cases) {
        const auto refusal = set.check(c.command, c.window, c.own_origin);
        EXPECT_EQ(!refusal.has_value(), c.allowed) << c.command << " from " << c.window;
    }
    EXPECT_EQ(set.check("plugin:window|close", "main", true),
              "Command plugin:window|close not allowed by ACL");
    // Pins the number of granted commands, so a grant added to the default set fails here until
    // this test is changed as well.
    EXPECT_EQ(set.allowed.size(), 4u);
}

TEST(Permissions, DeniedEntriesWin) {
    PermissionSet set = PermissionSet::interface_default();
    // "tool*" matches "toolbar" but not "main", so the deny entry overrides the default grant for
    // one window and leaves the other's in force.
    set.denied["plugin:window|start_dragging"].push_back(Grant{{"tool*"}, true});
    EXPECT_FALSE(set.check("plugin:window|start_dragging", "main", true));
    EXPECT_TRUE(set.check("plugin:window|start_dragging", "toolbar", true));
}

// "*" matches empty text because trailing stars are skipped after the loop. "?" takes exactly one
// character: in "tolbar" it uses up the "o", then "o" meets "l" and there is no star to go back
// to.
TEST(Permissions, GlobPatterns) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_TRUE(glob_match("m*", "main"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("t?olbar", "toolbar"));
    EXPECT_FALSE(glob_match("t?olbar", "tolbar"));
}

TEST(Navigation, OnlyTheProgramsOwnPagesMayBeLoaded) {
    struct Case {
        std::string_view uri;
        bool allowed;
    } cases[] = {
        {"ktapp://app/index.html", true},
        {"ktapp://app/", true},
        {"ktapp://app", true},
        {"ktapp://app/index.html#/toolbar", true},
        {"ktapp://app?x=1", true},
        {"file:///home/me/song.wav", false}, // a file dropped on the window
        {"https://example.com/", false},     // a followed link
        {"ktapp://app.example.com/", false},
        {"ktapp://apple/", false},
        {"KTAPP://app/", false},
        {"about:blank", false},
        {"data:text/html,<p>x</p>", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(navigation_allowed(c.uri), c.allowed) << c.uri;
    }
}

} // namespace
} // namespace kt_desktop::shell
