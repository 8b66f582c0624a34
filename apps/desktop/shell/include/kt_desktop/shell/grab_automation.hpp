#pragma once
// Test runs only: "automation_grab" {shortcut, action} grabs a combination system-wide, as the
// session's exit-fullscreen shortcut is grabbed, and runs the named application action on each
// press. It lets a whole-program test press a grabbed key while another program has the focus
// without starting a guest session. Answers once the grab is in place, or the grab's refusal.

#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/shell/host.hpp"
#include "kt_desktop/shortcuts.hpp"

#include <functional>

namespace kt_desktop::shell {

void register_grab_automation(command::Dispatcher& dispatcher, Host& host,
                              std::function<void(shortcuts::ShortcutAction)> run_action);

} // namespace kt_desktop::shell
