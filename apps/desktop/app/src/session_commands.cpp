#include "kt_desktop/app/session_commands.hpp"

#include "kt_desktop/host/helpers.hpp"

namespace kt_desktop::app {
namespace {

using command::CallContext;
using command::CommandError;
using command::CommandResult;
using command::RunMode;

CommandResult fail(std::string code, std::string message) {
    return std::unexpected(CommandError{std::move(code), std::move(message)});
}

CommandResult answer(std::expected<void, CommandError> queued) {
    if (!queued) {
        return std::unexpected(std::move(queued.error()));
    }
    return command::null_json();
}

// A task thread runs on its own; the session ends through its queue, never through the thread.
template <typename Task>
auto detached(Task task) {
    task.thread.detach();
    return std::move(task.commands);
}

// The sink of a new session: only the newest session's states are kept, so that the last words
// of one that is still ending cannot overwrite its successor's. It holds the store, which a
// detached task may outlive the commands with.
session::SessionSink sink_for(const std::shared_ptr<SessionControl>& control) {
    return [store = control->store, generation = control->store->begin(),
            then = control->then](session::SessionState state) {
        if (store->store(generation, state) && then) {
            then(std::move(state));
        }
    };
}

template <typename T>
using Read = std::expected<T, command::Rejection>;

// A queuing command: decode, then queue what `make` builds.
template <typename Make>
command::Handler queue_guest(std::shared_ptr<SessionControl> control, Make make) {
    return [control = std::move(control), make](const CallContext& call) -> CommandResult {
        auto cmd = make(call.args);
        if (!cmd) {
            return std::unexpected(std::move(cmd.error()));
        }
        return answer(control->slot->send_guest(std::move(*cmd)));
    };
}

template <typename Make>
command::Handler queue_host(std::shared_ptr<SessionControl> control, Make make) {
    return [control = std::move(control), make](const CallContext& call) -> CommandResult {
        auto cmd = make(call.args);
        if (!cmd) {
            return std::unexpected(std::move(cmd.error()));
        }
        return answer(control->slot->send_host(std::move(*cmd)));
    };
}

} // namespace

std::string display_name_or_default(const api::Api& api) {
    auto me = api.account();
    return me ? me->display_name : std::string("Producteur");
}

void register_host_commands(command::Dispatcher& dispatcher,
                            std::shared_ptr<SessionControl> control) {
    dispatcher.add("host_start", RunMode::sync, [control](const CallContext&) -> CommandResult {
        if (control->slot->holds_session()) {
            return fail("busy", "Une session est déjà en cours.");
        }
        if (!control->api || !control->api->account()) {
            return fail("unauthorized", "Connectez-vous d'abord.");
        }
        auto task = control->start.host(control->settings(), display_name_or_default(*control->api),
                                        sink_for(control));
        if (!task) {
            return fail("internal", task.error());
        }
        if (!control->slot->put_host(detached(std::move(*task)))) {
            return fail("busy", "Une session est déjà en cours.");
        }
        return command::null_json();
    });
    // A guest session in the slot is not the host's to end: it stays, and the answer says that
    // no host session runs.
    dispatcher.add("host_stop", RunMode::sync, [control](const CallContext&) -> CommandResult {
        return answer(control->slot->stop_host(host::host_cmd::Stop{}));
    });
    dispatcher.add("host_accept", RunMode::sync,
                   queue_host(control, [](const command::Args& a) -> Read<host::HostTaskCommand> {
                       auto g = a.u64("guest");
                       if (!g) {
                           return std::unexpected(g.error());
                       }
                       return host::host_cmd::Accept{*g};
                   }));
    dispatcher.add("host_reject", RunMode::sync,
                   queue_host(control, [](const command::Args& a) -> Read<host::HostTaskCommand> {
                       auto g = a.u64("guest");
                       if (!g) {
                           return std::unexpected(g.error());
                       }
                       return host::host_cmd::Reject{*g};
                   }));
}

void register_guest_commands(command::Dispatcher& dispatcher,
                             std::shared_ptr<SessionControl> control) {
    using Cmd = guest::GuestTaskCommand;
    namespace gc = guest::guest_cmd;

    dispatcher.add("guest_join", RunMode::sync,
                   [control](const CallContext& call) -> CommandResult {
                       auto typed = call.args.string("code");
                       if (!typed) {
                           return std::unexpected(typed.error());
                       }
                       if (control->slot->holds_host()) {
                           return fail("busy", "Terminez votre session hôte avant de rejoindre.");
                       }
                       if (!control->api || !control->api->account()) {
                           return fail("unauthorized", "Connectez-vous d'abord.");
                       }
                       std::string code = host::parse_join_link(*typed);
                       if (code.size() != 7 || code[3] != '-') {
                           return fail("bad_code", "Code invalide (format ABC-123).");
                       }
                       auto task = control->start.guest(control->settings(),
                                                        display_name_or_default(*control->api),
                                                        std::move(code), sink_for(control));
                       if (!task) {
                           return fail("internal", task.error());
                       }
                       auto previous = control->slot->put_guest(detached(std::move(*task)));
                       if (!previous) {
                           return fail("busy", "Terminez votre session hôte avant de rejoindre.");
                       }
                       if (*previous) {
                           // The old session leaves; its queue closes behind the Leave as the
                           // sender goes.
                           (void)(*previous)->send(gc::Leave{});
                       }
                       return command::null_json();
                   });
    dispatcher.add("guest_leave", RunMode::sync, [control](const CallContext&) -> CommandResult {
        (void)control->slot->send_guest(gc::Leave{});
        return command::null_json();
    });

    auto none = [&](std::string name, Cmd value) {
        dispatcher.add(
            std::move(name), RunMode::sync,
            queue_guest(control, [value](const command::Args&) -> Read<Cmd> { return value; }));
    };
    none("guest_request_control", gc::RequestControl{});
    none("guest_release_control", gc::ReleaseControl{});
    none("guest_clear_skipped", gc::ClearSkipped{});
    none("guest_reset_view", gc::ResetView{});

    dispatcher.add("guest_set_buffer_mode", RunMode::sync,
                   queue_guest(control, [](const command::Args& a) -> Read<Cmd> {
                       auto m = a.string("mode");
                       if (!m) {
                           return std::unexpected(m.error());
                       }
                       return gc::SetBufferMode{std::move(*m)};
                   }));
    dispatcher.add("guest_fullscreen", RunMode::sync,
                   queue_guest(control, [](const command::Args& a) -> Read<Cmd> {
                       auto v = a.boolean("value");
                       if (!v) {
                           return std::unexpected(v.error());
                       }
                       return gc::SetFullscreen{*v};
                   }));
    dispatcher.add("guest_select_display", RunMode::sync,
                   queue_guest(control, [](const command::Args& a) -> Read<Cmd> {
                       auto i = a.u32("index");
                       if (!i) {
                           return std::unexpected(i.error());
                       }
                       return gc::SelectDisplay{*i};
                   }));
    dispatcher.add("guest_show_display", RunMode::sync,
                   queue_guest(control, [](const command::Args& a) -> Read<Cmd> {
                       auto i = a.u32("index");
                       if (!i) {
                           return std::unexpected(i.error());
                       }
                       return gc::ShowDisplay{*i};
                   }));
    dispatcher.add("guest_set_display_mode", RunMode::sync,
                   queue_guest(control, [](const command::Args& a) -> Read<Cmd> {
                       auto m = a.string("mode");
                       if (!m) {
                           return std::unexpected(m.error());
                       }
                       if (*m != "tabs" && *m != "windows") {
                           return std::unexpected(CommandError{"bad_mode", "Mode inconnu."});
                       }
                       return gc::SetDisplayMode{*m == "windows"};
                   }));
    dispatcher.add("guest_send_files", RunMode::sync,
                   queue_guest(control, [](const command::Args& a) -> Read<Cmd> {
                       auto p = a.strings("paths");
                       if (!p) {
                           return std::unexpected(p.error());
                       }
                       return gc::SendFiles{std::move(*p)};
                   }));
    dispatcher.add("guest_pause_files", RunMode::sync,
                   queue_guest(control, [](const command::Args& a) -> Read<Cmd> {
                       auto ids = a.u64s("ids");
                       if (!ids) {
                           return std::unexpected(ids.error());
                       }
                       auto paused = a.boolean("paused");
                       if (!paused) {
                           return std::unexpected(paused.error());
                       }
                       return gc::PauseFiles{std::move(*ids), *paused};
                   }));
    dispatcher.add("guest_cancel_files", RunMode::sync,
                   queue_guest(control, [](const command::Args& a) -> Read<Cmd> {
                       auto ids = a.u64s("ids");
                       if (!ids) {
                           return std::unexpected(ids.error());
                       }
                       return gc::CancelFiles{std::move(*ids)};
                   }));
    dispatcher.add("guest_set_midi_input", RunMode::sync,
                   queue_guest(control, [](const command::Args& a) -> Read<Cmd> {
                       auto p = a.string("port");
                       if (!p) {
                           return std::unexpected(p.error());
                       }
                       return gc::SetMidiInput{std::move(*p)};
                   }));
    dispatcher.add("guest_focus_window", RunMode::sync,
                   queue_guest(control, [](const command::Args& a) -> Read<Cmd> {
                       auto id = a.u64("id");
                       if (!id) {
                           return std::unexpected(id.error());
                       }
                       return gc::FocusWindow{*id};
                   }));
    dispatcher.add("guest_zoom_window", RunMode::sync,
                   queue_guest(control, [](const command::Args& a) -> Read<Cmd> {
                       auto id = a.opt_u64("id");
                       if (!id) {
                           return std::unexpected(id.error());
                       }
                       return gc::ZoomWindow{*id};
                   }));
    dispatcher.add("guest_insert_file", RunMode::sync,
                   queue_guest(control, [](const command::Args& a) -> Read<Cmd> {
                       auto id = a.u64("id");
                       if (!id) {
                           return std::unexpected(id.error());
                       }
                       return gc::InsertFile{*id};
                   }));
}

} // namespace kt_desktop::app
