#include "kt_desktop/shell/permissions.hpp"

#include <array>
#include <fmt/format.h>

namespace kt_desktop::shell {

namespace {

// The defaults of the shell's modules plus the few extra grants the interface relies on. Most
// are not implemented by this shell's native side; granting them keeps the set identical for
// every platform's shell, and an unimplemented one answers "not found" rather than "not allowed".
struct ModuleCommands {
    std::string_view module;
    std::initializer_list<std::string_view> commands;
};

const std::array<ModuleCommands, 11> kGranted{{
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory", "resolve_external_bin"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
      "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
      "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible", "show_menu"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title",
      "start_dragging"}},
    {"deep-link", {"get_current"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
}};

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
    for (const auto& m : kGranted) {
        for (auto c : m.commands) {
            set.allowed[fmt::format("plugin:{}|{}", m.module, c)].push_back(
                Grant{{"main", "toolbar"}, true});
        }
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

} // namespace kt_desktop::shell
