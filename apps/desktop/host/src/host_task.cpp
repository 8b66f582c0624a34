#include "kt_desktop/host/host_task.hpp"

#include "kt_core/log.hpp"
#include "kt_core/select.hpp"
#include "kt_desktop/host/host_config.hpp"
#include "kt_desktop/host/host_events.hpp"
#include "kt_files/inbox.hpp"

#include <fmt/format.h>

namespace kt_desktop::host {
namespace {

using session::HostSessionState;

struct HostRun {
    settings::Settings settings;
    HostServices services;
    HostSessionState state;
    GuestBook book;
    std::string code;
    signal::SignalPair signal;
    std::unique_ptr<HostEngine> engine;
    bool dirty = false;
    bool signalling_open = true;
};

void publish(HostRun& run) {
    if (run.services.sink) {
        run.services.sink(session::SessionState(run.state));
    }
}

SignalSend sender_of(HostRun& run) {
    return [&run](signal::ClientMsg msg) { (void)run.signal.sender.send(std::move(msg)); };
}

// The inbox sweep runs beside the session and touches only files: nobody waits for it.
void start_inbox_retention(const settings::Settings& settings) {
    if (settings.inbox_retention_days == 0) {
        return;
    }
    auto sweep =
        kt_core::spawn("inbox retention", [inbox = settings::default_inbox_dir(settings),
                                           days = std::uint64_t{settings.inbox_retention_days}] {
            if (const std::uint64_t removed = sweep_inbox(inbox, days); removed > 0) {
                KT_LOG_INFO("kestrune_lib::host", "inbox retention: {} old file(s) removed",
                            removed);
            }
        });
    if (sweep) {
        sweep->detach();
    }
}

// Start-up up to a running engine; the failure text ends the session as a failure.
std::expected<void, std::string> start_up(HostRun& run, std::string host_name) {
    start_inbox_retention(run.settings);
    run.state = HostSessionState::starting(run.settings);
    run.book.max_guests = run.settings.max_guests;
    run.book.auto_accept = run.settings.auto_accept;
    run.book.default_permissions = {
        run.settings.default_can_control, run.settings.default_can_send_files,
        run.settings.default_can_send_midi, run.settings.default_can_download};
    publish(run);

    auto created = run.services.api->create_session();
    if (!created) {
        return std::unexpected(created.error().message);
    }
    run.code = created->code;
    auto ice = run.services.api->ice_servers();
    if (!ice) {
        return std::unexpected(ice.error().message);
    }
    run.state.code = run.code;
    publish(run);

    auto token = run.services.api->access_token();
    if (!token) {
        return std::unexpected(token.error().message);
    }
    auto pair = run.services.connect(
        run.services.api->signal_url(fmt::format("/v1/signal?token={}", *token)));
    if (!pair) {
        return std::unexpected(pair.error());
    }
    run.signal = std::move(*pair);
    (void)run.signal.sender.send(signal::client::Host{run.code});

    auto engine = run.services.start_engine(
        build_host_config(run.settings, *ice, std::move(host_name), std::nullopt));
    if (!engine) {
        return std::unexpected(engine.error());
    }
    run.engine = std::move(*engine);
    return {};
}

// true: the session goes on.
bool on_signal(HostRun& run, std::expected<signal::ServerMsg, kt_core::RecvError> msg) {
    if (!msg) {
        signalling_lost(run.state);
        publish(run);
        run.signalling_open = false;
        return true;
    }
    const SignalSend send = sender_of(run);
    const Reaction r = handle_server_msg({run.state, run.book, *run.engine, send}, *msg);
    if (r.failure) {
        session::set_error(run.state, run.services.sink, *r.failure);
        return false;
    }
    if (r.publish) {
        publish(run);
    }
    return true;
}

void on_event(HostRun& run, const kt_session::host::HostEvent& event) {
    const EventEffect effect = apply_host_event(run.state, run.book, event,
                                                run.services.now_ms ? run.services.now_ms() : 0);
    run.dirty = run.dirty || effect.dirty;
    if (effect.publish) {
        publish(run);
    }
}

std::uint32_t permission_bits(const session::GuestPermissions& p) {
    return std::uint32_t{p.control} | std::uint32_t{p.files} << 8U | std::uint32_t{p.midi} << 16U |
           std::uint32_t{p.download} << 24U;
}

void ban(HostRun& run, std::uint32_t pid) {
    run.engine->remove_guest(pid);
    if (const auto user = run.book.pid_users.find(pid); user != run.book.pid_users.end()) {
        run.book.banned_users.insert(user->second);
    }
    for (const auto& row : run.state.guests) {
        if (row.pid == pid) {
            run.state.push_notice(
                session::Notice::keyed(
                    "backend.notice.banned",
                    fmt::format("{} is excluded until the end of the session.", row.name))
                    .param("name", row.name));
            break;
        }
    }
    run.state.remove_guest_entries(pid);
}

// One of the host's decisions, carried out in full; the caller publishes.
void carry_out(HostRun& run, const HostTaskCommand& cmd) {
    namespace hc = host_cmd;
    namespace eo = engine_order;
    const SignalSend send = sender_of(run);
    HostSessionState& s = run.state;
    HostEngine& engine = *run.engine;
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, hc::Accept>) {
                admit_guest({s, run.book, engine, send}, c.guest);
            } else if constexpr (std::is_same_v<C, hc::Reject>) {
                std::erase_if(s.join_requests,
                              [&](const session::JoinRequestRow& r) { return r.guest == c.guest; });
                send(signal::client::Reject{c.guest, reject_reason::rejected});
            } else if constexpr (std::is_same_v<C, hc::Grant>) {
                engine.order(eo::Grant{c.pid});
                s.remove_control_requests(c.pid);
            } else if constexpr (std::is_same_v<C, hc::Deny>) {
                engine.order(eo::Deny{c.pid});
                s.remove_control_requests(c.pid);
            } else if constexpr (std::is_same_v<C, hc::Revoke>) {
                engine.order(eo::Revoke{});
            } else if constexpr (std::is_same_v<C, hc::Kick>) {
                engine.remove_guest(c.pid);
                s.remove_guest_entries(c.pid);
            } else if constexpr (std::is_same_v<C, hc::Ban>) {
                ban(run, c.pid);
            } else if constexpr (std::is_same_v<C, hc::SetPermissions>) {
                engine.order(eo::Permissions{c.pid, permission_bits(c.permissions)});
                for (auto& row : s.guests) {
                    if (row.pid == c.pid) {
                        row.permissions = c.permissions;
                        break;
                    }
                }
                if (!c.permissions.control) {
                    s.remove_control_requests(c.pid);
                }
            } else if constexpr (std::is_same_v<C, hc::SetQuality>) {
                // Only the exact words count; anything else is the automatic choice.
                const std::uint8_t level = c.quality == "studio" ? 1 : (c.quality == "eco" ? 2 : 0);
                engine.order(eo::Quality{level});
                s.quality = level == 1 ? "studio" : (level == 2 ? "eco" : "auto");
            } else if constexpr (std::is_same_v<C, hc::SelectDisplay>) {
                // The view follows the engine's report of the display it streams.
                engine.order(eo::Display{c.index});
            } else if constexpr (std::is_same_v<C, hc::SetAutoGrant>) {
                s.auto_grant = c.on;
                engine.order(eo::ControlPolicy{s.control_policy()});
            } else if constexpr (std::is_same_v<C, hc::SetAskControl>) {
                s.ask_control = c.on;
                if (!c.on) {
                    s.control_requests.clear();
                }
                engine.order(eo::ControlPolicy{s.control_policy()});
            } else if constexpr (std::is_same_v<C, hc::SetGuestCursors>) {
                s.guest_cursors = c.on;
                engine.order(eo::GuestCursors{c.on});
            } else if constexpr (std::is_same_v<C, hc::SetDawOnly>) {
                s.daw_only = c.on;
                engine.order(eo::DawOnly{c.on});
            } else if constexpr (std::is_same_v<C, hc::SetGuestSound>) {
                engine.order(eo::GuestSound{c.on});
            }
        },
        cmd);
}

// true: the session goes on.
bool on_command(HostRun& run, const HostTaskCommand& cmd) {
    if (std::holds_alternative<host_cmd::Stop>(cmd)) {
        return false;
    }
    carry_out(run, cmd);
    publish(run);
    return true;
}

void on_tick(HostRun& run) {
    if (run.dirty) {
        run.dirty = false;
        publish(run);
    }
}

void end_normally(HostRun& run) {
    (void)run.signal.sender.send(signal::client::Leave{});
    run.engine->stop(run.services.stop_limit);
    if (run.services.sink) {
        run.services.sink(session::Idle{});
    }
}

void host_loop(HostRun& run, const kt_core::Receiver<HostTaskCommand>& commands) {
    kt_core::Select sel;
    const auto signal_branch = sel.add(run.signal.receiver);
    const auto events = sel.add(run.engine->events());
    const auto cmds = sel.add(commands);
    auto next_tick = kt_core::Clock::now() + run.services.tick;
    for (;;) {
        const auto fired = sel.select_until(next_tick);
        if (!fired) {
            on_tick(run);
            // Missed ticks are skipped rather than caught up in a burst.
            next_tick = std::max(next_tick + run.services.tick, kt_core::Clock::now());
            continue;
        }
        if (*fired == signal_branch) {
            auto msg = sel.take(signal_branch);
            if (!msg) {
                sel.remove(signal_branch);
            }
            if (!on_signal(run, std::move(msg))) {
                return; // a failure: no leave, the engine goes with the task
            }
        } else if (*fired == events) {
            auto event = sel.take(events);
            if (!event) {
                break; // the engine has stopped
            }
            on_event(run, *event);
        } else if (*fired == cmds) {
            auto cmd = sel.take(cmds);
            if (!cmd || !on_command(run, *cmd)) {
                break;
            }
        }
    }
    end_normally(run);
}

void run_host(HostRun run, std::string host_name, kt_core::Receiver<HostTaskCommand> commands) {
    if (auto started = start_up(run, std::move(host_name)); !started) {
        session::set_error(run.state, run.services.sink, started.error());
        return;
    }
    host_loop(run, commands);
}

} // namespace

std::uint64_t sweep_inbox(const std::filesystem::path& inbox, std::uint64_t days) {
    const auto cutoff = kt_files::retention_cutoff(kt_files::file_time_now(), days);
    if (!cutoff) {
        return 0;
    }
    std::uint64_t removed = 0;
    kt_files::walk_inbox(inbox, *cutoff, removed);
    return removed;
}

std::expected<HostTask, std::string> start_host_task(settings::Settings settings,
                                                     std::string host_name, HostServices services) {
    auto [tx, rx] = kt_core::Channel<HostTaskCommand>::unbounded();
    HostRun run;
    run.settings = std::move(settings);
    run.services = std::move(services);
    auto thread =
        kt_core::spawn("host session task", [run = std::move(run), host_name = std::move(host_name),
                                             rx = std::move(rx)]() mutable {
            run_host(std::move(run), std::move(host_name), std::move(rx));
        });
    if (!thread) {
        return std::unexpected(std::string("could not start the host session task"));
    }
    return HostTask{std::move(tx), std::move(*thread)};
}

} // namespace kt_desktop::host
