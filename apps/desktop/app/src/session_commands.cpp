#include "kt_desktop/app/session_commands.hpp"

#include "kt_desktop/host/helpers.hpp"
#include "kt_desktop/settings/record.hpp"
#include "kt_desktop/settings/write.hpp"

#include <fmt/format.h>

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

// A task thread runs on its own; the session ends through its queue, never through the thread,
// which is awaited only when the program quits.
template <typename Task>
auto kept(const SessionControl& control, Task task) {
    control.threads->keep(std::move(task.thread));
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

// A host command whose only argument is one key of one type.
template <typename Value, typename Make>
command::Handler
host_one(std::shared_ptr<SessionControl> control,
         std::expected<Value, command::Rejection> (command::Args::*read)(std::string_view) const,
         std::string key, Make make) {
    return queue_host(
        std::move(control),
        [read, key = std::move(key), make](const command::Args& a) -> Read<host::HostTaskCommand> {
            auto v = (a.*read)(key);
            if (!v) {
                return std::unexpected(std::move(v.error()));
            }
            return make(std::move(*v));
        });
}

// One setting through the settings service; `answer_settings`: the stored record is the answer.
CommandResult store_setting(const SessionControl& control,
                            const std::function<void(settings::Settings&)>& change,
                            bool answer_settings) {
    if (!control.update_settings) {
        return fail("internal", "Réglages indisponibles.");
    }
    auto stored = control.update_settings(change);
    if (!stored) {
        return std::unexpected(std::move(stored.error()));
    }
    if (!answer_settings) {
        return command::null_json();
    }
    return command::Json{settings::to_compact_text(*stored)};
}

// A command that stores its one argument as a setting (a pointer to the record's member).
template <typename Value>
command::Handler
setting_command(std::shared_ptr<SessionControl> control,
                std::expected<Value, command::Rejection> (command::Args::*read)(std::string_view)
                    const,
                std::string key, Value settings::Settings::*field, bool answer_settings) {
    return [control = std::move(control), read, key = std::move(key), field,
            answer_settings](const CallContext& call) -> CommandResult {
        auto v = (call.args.*read)(key);
        if (!v) {
            return std::unexpected(std::move(v.error()));
        }
        return store_setting(
            *control, [&](settings::Settings& s) { s.*field = *v; }, answer_settings);
    };
}

std::expected<host::host_cmd::SetPermissions, command::Rejection>
read_permissions(const command::Args& a) {
    auto pid = a.u32("pid");
    if (!pid) {
        return std::unexpected(std::move(pid.error()));
    }
    auto value = a.value("permissions");
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    session::GuestPermissions p;
    const std::pair<const char*, bool*> fields[] = {
        {"control", &p.control}, {"files", &p.files}, {"midi", &p.midi}, {"download", &p.download}};
    for (const auto& [key, out] : fields) {
        const kt_json::Value* field = (*value)->find(key);
        if (field == nullptr || field->as_bool() == nullptr) {
            return std::unexpected(command::Rejection(
                a.invalid("permissions", fmt::format("missing field `{}` or not a boolean", key))));
        }
        *out = *field->as_bool();
    }
    return host::host_cmd::SetPermissions{*pid, p};
}

// The DAW command of a "cmd" word, "track" and "value"; nothing for a word outside the table.
std::optional<kt_proto::DawCommand> daw_command(std::string_view word, std::uint32_t track,
                                                double value) {
    namespace dc = kt_proto::daw_command;
    const auto f32 = static_cast<float>(value);
    const bool on = value != 0.0;
    if (word == "play")
        return dc::Play{};
    if (word == "stop")
        return dc::Stop{};
    if (word == "toggle_play")
        return dc::TogglePlay{};
    if (word == "record")
        return dc::Record{};
    if (word == "set_tempo")
        return dc::SetTempo{value};
    if (word == "set_position")
        return dc::SetPosition{value};
    if (word == "toggle_loop")
        return dc::ToggleLoop{};
    if (word == "select_track")
        return dc::SelectTrack{track};
    if (word == "set_volume")
        return dc::SetVolume{track, f32};
    if (word == "set_pan")
        return dc::SetPan{track, f32};
    if (word == "set_mute")
        return dc::SetMute{track, on};
    if (word == "set_solo")
        return dc::SetSolo{track, on};
    if (word == "set_arm")
        return dc::SetArm{track, on};
    if (word == "undo")
        return dc::Undo{};
    if (word == "redo")
        return dc::Redo{};
    if (word == "save")
        return dc::Save{};
    return std::nullopt;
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
        if (!control->slot->put_host(kept(*control, std::move(*task)))) {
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

    namespace hc = host::host_cmd;
    using command::Args;
    // The commands that name one admitted guest.
    const auto by_pid = [&](const char* name, auto make) {
        dispatcher.add(
            name, RunMode::sync,
            host_one(control, &Args::u32, "pid",
                     [make](std::uint32_t pid) -> host::HostTaskCommand { return make(pid); }));
    };
    by_pid("host_grant", [](std::uint32_t pid) { return hc::Grant{pid}; });
    by_pid("host_deny", [](std::uint32_t pid) { return hc::Deny{pid}; });
    by_pid("host_kick", [](std::uint32_t pid) { return hc::Kick{pid}; });
    by_pid("host_ban", [](std::uint32_t pid) { return hc::Ban{pid}; });
    dispatcher.add("host_revoke", RunMode::sync, [control](const CallContext&) -> CommandResult {
        return answer(control->slot->send_host(hc::Revoke{}));
    });
    dispatcher.add("host_set_permissions", RunMode::sync,
                   queue_host(control, [](const Args& a) -> Read<host::HostTaskCommand> {
                       auto cmd = read_permissions(a);
                       if (!cmd) {
                           return std::unexpected(std::move(cmd.error()));
                       }
                       return *cmd;
                   }));
    dispatcher.add(
        "host_set_quality", RunMode::sync,
        host_one(control, &Args::string, "quality", [](std::string q) -> host::HostTaskCommand {
            return hc::SetQuality{std::move(q)};
        }));
    dispatcher.add("host_set_auto_grant", RunMode::sync,
                   host_one(control, &Args::boolean, "value",
                            [](bool v) -> host::HostTaskCommand { return hc::SetAutoGrant{v}; }));
    dispatcher.add("host_set_ask_control", RunMode::sync,
                   host_one(control, &Args::boolean, "value",
                            [](bool v) -> host::HostTaskCommand { return hc::SetAskControl{v}; }));
    // The display is stored as the default only once the running session has taken it.
    dispatcher.add(
        "host_select_display", RunMode::sync, [control](const CallContext& call) -> CommandResult {
            auto index = call.args.u32("index");
            if (!index) {
                return std::unexpected(std::move(index.error()));
            }
            if (auto queued = control->slot->send_host(hc::SelectDisplay{*index}); !queued) {
                return std::unexpected(std::move(queued.error()));
            }
            return store_setting(
                *control, [i = *index](settings::Settings& s) { s.display_index = i; }, false);
        });
    // These two are settings: the settings service passes a change on to a running session.
    dispatcher.add("host_set_guest_cursors", RunMode::sync,
                   setting_command(control, &Args::boolean, "value",
                                   &settings::Settings::guest_cursors, true));
    dispatcher.add(
        "host_set_daw_only", RunMode::sync,
        setting_command(control, &Args::boolean, "value", &settings::Settings::daw_only, true));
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
                       auto previous = control->slot->put_guest(kept(*control, std::move(*task)));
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
    dispatcher.add("guest_set_audio_quality", RunMode::sync,
                   setting_command(control, &command::Args::string, "quality",
                                   &settings::Settings::audio_quality, false));
    dispatcher.add("guest_set_midi_timing", RunMode::sync,
                   setting_command(control, &command::Args::string, "timing",
                                   &settings::Settings::midi_timing, false));
    dispatcher.add("guest_daw", RunMode::sync, [control](const CallContext& call) -> CommandResult {
        auto word = call.args.string("cmd");
        if (!word) {
            return std::unexpected(std::move(word.error()));
        }
        auto track = call.args.opt_u32("track");
        if (!track) {
            return std::unexpected(std::move(track.error()));
        }
        auto value = call.args.opt_number("value");
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        auto daw = daw_command(*word, track->value_or(0), value->value_or(0.0));
        if (!daw) {
            return fail("bad_command", "Commande DAW inconnue.");
        }
        return answer(control->slot->send_guest(gc::DawAction{std::move(*daw)}));
    });
    dispatcher.add("guest_insert_file", RunMode::sync,
                   queue_guest(control, [](const command::Args& a) -> Read<Cmd> {
                       auto id = a.u64("id");
                       if (!id) {
                           return std::unexpected(id.error());
                       }
                       return gc::InsertFile{*id};
                   }));
}

std::size_t end_sessions_at_exit(SessionSlot& slot, session::TaskThreads& threads,
                                 kt_core::Duration limit) {
    const auto deadline = kt_core::Clock::now() + limit;
    auto held = slot.take();
    std::visit(
        [](auto& held) {
            using H = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<H, SessionSlot::HostSender>) {
                (void)held.send(host::host_cmd::Stop{});
            } else if constexpr (std::is_same_v<H, SessionSlot::GuestSender>) {
                (void)held.send(guest::guest_cmd::Leave{});
            }
        },
        held);
    // The senders go here, before the wait: a task that missed its word sees its queue close.
    held = std::monostate{};
    return threads.join_until(deadline);
}

void register_view_commands(command::Dispatcher& dispatcher,
                            std::shared_ptr<SessionControl> control) {
    // The slot stays locked until the idle state is stored: a session started meanwhile would
    // otherwise have its first state replaced by this idle one.
    dispatcher.add("dismiss_session", RunMode::sync,
                   [control](const CallContext&) -> CommandResult {
                       control->slot->dismiss(guest::guest_cmd::Leave{}, [&control] {
                           control->store->clear();
                           if (control->then) {
                               control->then(session::Idle{});
                           }
                       });
                       return command::null_json();
                   });
    dispatcher.add("session_resync", RunMode::sync,
                   [control](const CallContext& call) -> CommandResult {
                       if (control->resync) {
                           control->resync(std::string(call.window));
                       }
                       return command::null_json();
                   });
}

} // namespace kt_desktop::app
