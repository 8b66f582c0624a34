/*
 * Adds a command that binds a system-wide key combination to a shortcut action. The command checks
 * its arguments on its own thread, posts the grab to the event loop and waits for the result
 * through a promise. The grabs and their actions live in one shared object that is used on the
 * event loop, where key presses look up the action to run.
 */
#include "kt_desktop/shell/grab_automation.hpp"

#include "kt_desktop/shell/key_grabs.hpp"
#include "kt_json/writer.hpp"

#include <future>
#include <map>
#include <memory>

namespace kt_desktop::shell {

namespace {

// Lives on the event-loop thread: the grabs and the action each grabbed combination runs.
struct Grabbed {
    std::unique_ptr<KeyGrabs> grabs;
    std::map<std::string, shortcuts::ShortcutAction> actions; // by hotkey_text
};

// Gives each refusal of this command the same "shortcut" tag.
command::CommandResult refused(std::string message) {
    return std::unexpected(command::CommandError{"shortcut", std::move(message)});
}

} // namespace

void register_grab_automation(command::Dispatcher& dispatcher, Host& host,
                              std::function<void(shortcuts::ShortcutAction)> run_action) {
    // Shared by the command and its posted jobs. The host is captured by reference and must
    // outlive the registered command.
    auto grabbed = std::make_shared<Grabbed>();
    dispatcher.add("automation_grab", command::RunMode::async,
                   [&host, grabbed, run_action = std::move(run_action)](
                       const command::CallContext& call) -> command::CommandResult {
                       auto text = call.args.string("shortcut");
                       if (!text) {
                           return std::unexpected(text.error());
                       }
                       auto name = call.args.string("action");
                       if (!name) {
                           return std::unexpected(name.error());
                       }
                       // Shortcut and action are checked before anything is posted, so a bad name
                       // leaves the grabs untouched.
                       const auto hotkey = shortcuts::hotkey_from_text(*text);
                       if (!hotkey) {
                           return refused("invalid shortcut: " + *text);
                       }
                       const auto action = shortcuts::parse_action(*name);
                       if (!action) {
                           return refused("unknown action: " + *name);
                       }
                       // The grab belongs to the event loop; this job waits on the blocking pool.
                       auto done =
                           std::make_shared<std::promise<std::expected<void, std::string>>>();
                       // The promise sits behind a shared_ptr because a std::function must be
                       // copyable and a promise is not.
                       auto answer = done->get_future();
                       host.post([grabbed, run_action, hotkey = *hotkey, action = *action, done] {
                           // Created on the first grab, inside the posted job, so that KeyGrabs is
                           // built on the event-loop thread. Its handler holds a weak pointer:
                           // Grabbed owns the grabs and they own the handler, so a shared one
                           // would keep the three alive forever.
                           if (!grabbed->grabs) {
                               grabbed->grabs = std::make_unique<KeyGrabs>(
                                   [weak = std::weak_ptr<Grabbed>(grabbed),
                                    run_action](const shortcuts::Hotkey& key, bool pressed) {
                                       const auto self = weak.lock();
                                       // Releases are ignored, or one keystroke would run the
                                       // action twice.
                                       if (!self || !pressed) {
                                           return;
                                       }
                                       const auto it =
                                           self->actions.find(shortcuts::hotkey_text(key));
                                       if (it != self->actions.end()) {
                                           run_action(it->second);
                                       }
                                   });
                           }
                           auto result = grabbed->grabs->grab(hotkey);
                           // Recorded only after the grab succeeded; grabbing the same combination
                           // again with success replaces its action. Storing and lookup both use
                           // hotkey_text, not the caller's spelling.
                           if (result) {
                               grabbed->actions[shortcuts::hotkey_text(hotkey)] = action;
                           }
                           done->set_value(std::move(result));
                       });
                       // Blocks this thread until the event loop has run the job.
                       auto result = answer.get();
                       if (!result) {
                           return refused(result.error());
                       }
                       return command::null_json();
                   });
}

} // namespace kt_desktop::shell
