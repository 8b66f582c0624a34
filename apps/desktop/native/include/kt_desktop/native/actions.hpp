#pragma once
// The eight application actions, from the interface's app_action command, the system-wide
// exit-fullscreen shortcut and the stream windows (through the toolbar hooks); and the shortcut
// service that grabs the exit-fullscreen combination while a guest watches in fullscreen.
// `run` may be called from any thread and never fails towards its caller.

#include "kt_desktop/app/state.hpp"
#include "kt_desktop/publish/apply_settings.hpp"
#include "kt_desktop/shell/host.hpp"
#include "kt_desktop/shell/key_grabs.hpp"
#include "kt_desktop/shortcuts.hpp"

#include <functional>
#include <memory>

namespace kt_desktop::native {

// What an action reaches: the guest session's queue, the settings, the main window.
struct ActionTargets {
    // Nothing until set-up has registered the application state.
    std::function<std::shared_ptr<app::AppState>()> state;
    std::function<std::shared_ptr<publish::SettingsApplier>()> applier;
    std::function<void()> bring_main_forward;
    // `payload` is JSON text, to the window "main" only.
    std::function<void(std::string_view event, std::string payload)> emit_to_main;
};

void run_app_action(const ActionTargets& targets, shortcuts::ShortcutAction action);

// The global-shortcut service of the settings applier: each request is posted to the event loop,
// where the combination is grabbed; a refusal leaves one INFO line and the text stays
// registered, as the action still works from the stream windows and the interface.
class SessionHotkeys final : public publish::GlobalShortcuts {
public:
    SessionHotkeys(shell::Host& host, std::function<void()> on_exit_fullscreen);
    ~SessionHotkeys() override;

    bool register_shortcut(const shortcuts::ParsedShortcut& shortcut) override;
    void unregister_shortcut(const shortcuts::ParsedShortcut& shortcut) override;

private:
    shell::Host& host_;
    std::function<void()> on_exit_fullscreen_;
    // Created and used on the event-loop thread only.
    std::shared_ptr<std::unique_ptr<shell::KeyGrabs>> grabs_;
};

} // namespace kt_desktop::native
