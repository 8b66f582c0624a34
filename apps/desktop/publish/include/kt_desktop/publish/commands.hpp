#pragma once
// The commands of the publishing module: "save_settings", which goes through the SettingsApplier
// (the one place where new settings take effect), and "bootstrap", the whole state the interface
// starts from, its session view written by the view writer.

#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/publish/apply_settings.hpp"
#include "kt_desktop/session_state/session_state.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kt_desktop::publish {

// What "bootstrap" reads. Each getter takes its own short lock and returns a copy; the two
// pending links are handed out once.
struct BootstrapSources {
    std::string version;
    std::shared_ptr<const SettingsStore> settings;
    std::function<session::SessionState()> session;
    std::function<std::optional<std::string>()> take_pending_join;
    std::function<std::optional<std::string>()> take_pending_reset;
};

void register_publish_commands(command::Dispatcher& dispatcher,
                               std::shared_ptr<SettingsApplier> applier,
                               BootstrapSources bootstrap);

} // namespace kt_desktop::publish
