#pragma once
// The commands of the web-view host itself.

#include "kt_desktop/command/dispatcher.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kt_desktop::shell {

// Sends an event to the interface: `payload` is JSON text, to every window when `target` is
// nothing.
using Emit = std::function<void(std::string_view event, std::optional<std::string_view> target,
                                std::string payload)>;

// "automation_emit": lets a test drive events to the windows through the command bridge. The
// program registers it only when started for automation.
void register_shell_commands(command::Dispatcher& dispatcher, Emit emit);

} // namespace kt_desktop::shell
