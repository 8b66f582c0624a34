#include "kt_desktop/shell/permissions.hpp"

#include <fmt/format.h>

namespace kt_desktop::shell {

namespace {

// Only what the interface uses: its event listeners and the drag region's two window calls.
// Every other built-in command (window changes, dialogs, notifications, opening paths) is the
// native side's to drive, so no page may call it.
constexpr std::string_view kGranted[] = {
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:window|start_dragging",
    "plugin:window|internal_toggle_maximize",
};

} // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

PermissionSet PermissionSet::interface_default() {
    PermissionSet set;
    for (auto command : kGranted) {
        set.allowed[std::string(command)].push_back(Grant{{"main", "toolbar"}, true});
    }
    return set;
}

std::optional<std::string> PermissionSet::check(std::string_view command, std::string_view window,
                                                bool own_origin) const {
    if (!command.starts_with("plugin:") && !check_app_commands && own_origin) {
        return std::nullopt;
    }
    const auto matches = [&](const Grant& g) {
        if (g.local_only && !own_origin) {
            return false;
        }
        for (const auto& w : g.windows) {
            if (glob_match(w, window)) {
                return true;
            }
        }
        return false;
    };
    const auto refuse = fmt::format("Command {} not allowed by ACL", command);
    if (auto it = denied.find(command); it != denied.end()) {
        for (const auto& g : it->second) {
            if (matches(g)) {
                return refuse;
            }
        }
    }
    if (auto it = allowed.find(command); it != allowed.end()) {
        for (const auto& g : it->second) {
            if (matches(g)) {
                return std::nullopt;
            }
        }
    }
    return refuse;
}

bool navigation_allowed(std::string_view uri) {
    // The origin exactly, then a path or nothing: "ktapp://app.evil" or "ktapp://apple/" are
    // other hosts.
    constexpr std::string_view kOrigin = "ktapp://app";
    if (!uri.starts_with(kOrigin)) {
        return false;
    }
    const std::string_view rest = uri.substr(kOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

} // namespace kt_desktop::shell
