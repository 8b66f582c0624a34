#pragma once
// Which of the shell's built-in commands ("plugin:<module>|<command>") each window may call.
// The program's own commands carry no permission: pages of the program's own origin may call
// every one of them, and the command layer checks their arguments itself.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::shell {

struct Grant {
    std::vector<std::string> windows; // label patterns, glob syntax
    bool local_only = true;           // only pages of the program's own origin
};

struct PermissionSet {
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
    bool check_app_commands = false;

    // The built-in commands the interface calls, granted to "main" and "toolbar".
    static PermissionSet interface_default();

    // Nothing when the call may run; otherwise the text it is rejected with,
    // "Command {} not allowed by ACL".
    std::optional<std::string> check(std::string_view command, std::string_view window,
                                     bool own_origin) const;
};

// Whether a window may navigate to (or open a window on) `uri`: only pages of the program's own
// scheme. A dropped file or a followed link would otherwise replace the interface.
bool navigation_allowed(std::string_view uri);

// Glob matching with "*" and "?" over a window label.
bool glob_match(std::string_view pattern, std::string_view text);

} // namespace kt_desktop::shell
