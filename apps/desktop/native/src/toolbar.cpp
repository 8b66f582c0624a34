/*
 * Describes the guest's toolbar window, computes its place over the followed screen, and builds
 * the hooks through which a guest session drives it. show and place only post jobs, so the window
 * is created, moved and closed on the event loop, and a place that follows a show finds the window
 * there. The hooks keep a reference to the host, which must outlive them and their jobs. The
 * automation command drives the same hooks from a test run.
 */
#include "kt_desktop/native/toolbar.hpp"

#include <algorithm>
#include <climits>

namespace kt_desktop::native {

shell::ExtraWindow toolbar_window() {
    return shell::ExtraWindow{
        .label = std::string(kToolbarLabel),
        .url = "index.html#/toolbar",
        .title = "Kestrune",
        .width = kToolbarWidth,
        .height = 56,
        .resizable = false,
        .decorations = false,
        .transparent = true,
        .always_on_top = true,
        .skip_taskbar = true,
        .focus_on_create = false,
    };
}

// For x 0, y 0, width 1920 and a toolbar of 760, left is (1920 - 760) / 2 = 580 and top is 12. For
// x 100 and width 400, the half difference is -180 and left becomes -80.
std::pair<std::int32_t, std::int32_t>
toolbar_position(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t outer_width) {
    // Widened first: the sum of two extreme 32-bit values must not overflow.
    const std::int64_t left =
        static_cast<std::int64_t>(x) + (static_cast<std::int64_t>(width) - outer_width) / 2;
    const std::int64_t top = static_cast<std::int64_t>(y) + 12;
    const auto clamp = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    // Positions beyond the 32-bit range stop at its ends instead of wrapping to the other side of
    // the desktop.
    return {clamp(left), clamp(top)};
}

guest::ToolbarHooks toolbar_hooks(shell::Host& host, ActionTargets actions) {
    guest::ToolbarHooks hooks;
    hooks.show = [&host](bool visible) {
        host.post([&host, visible] {
            if (visible) {
                host.create_window(toolbar_window());
            } else {
                host.close_window(kToolbarLabel);
            }
        });
    };
    hooks.place = [&host](std::int32_t x, std::int32_t y, std::int32_t width) {
        host.post([&host, x, y, width] {
            // Checked when the job runs, not when it is posted: a place may arrive after the
            // toolbar was hidden, and is then ignored.
            if (!host.window_exists(kToolbarLabel)) {
                return;
            }
            // Centring uses the real outer width where the host knows it; the nominal 760 serves
            // otherwise.
            const auto outer = host.outer_width(kToolbarLabel).value_or(kToolbarWidth);
            const auto [left, top] = toolbar_position(x, y, width, outer);
            host.move_window(kToolbarLabel, left, top);
        });
    };
    hooks.app_action = [actions = std::move(actions)](std::uint8_t number) {
        // The number comes from outside the enum, so one past the last action is ignored rather
        // than cast to a value the switch does not know. The action runs on the calling thread;
        // this hook posts nothing itself.
        if (number < shortcuts::kActionCount) {
            run_app_action(actions, static_cast<shortcuts::ShortcutAction>(number));
        }
    };
    return hooks;
}

void register_toolbar_automation(command::Dispatcher& dispatcher, guest::ToolbarHooks hooks) {
    dispatcher.add(
        "automation_toolbar", command::RunMode::sync,
        [hooks = std::move(hooks)](const command::CallContext& call) -> command::CommandResult {
            auto visible = call.args.opt_boolean("visible");
            if (!visible) {
                return std::unexpected(visible.error());
            }
            // The outer test asks whether the field was given, the inner value is the flag. A
            // given false therefore hides the toolbar and does not fall through to the position,
            // and visible wins when both are sent.
            if (*visible) {
                hooks.show(**visible);
                return command::null_json();
            }
            auto x = call.args.number("x");
            auto y = call.args.number("y");
            auto width = call.args.number("width");
            if (!x || !y || !width) {
                return std::unexpected(!x ? x.error() : !y ? y.error() : width.error());
            }
            hooks.place(static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y),
                        static_cast<std::int32_t>(*width));
            return command::null_json();
        });
}

} // namespace kt_desktop::native
