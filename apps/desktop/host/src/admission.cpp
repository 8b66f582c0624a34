/*
 * Turns signalling messages into changes of the host state and the guest book, calls to the engine
 * and replies to the server. A join or re-join is checked against the bans and noted in the book,
 * then admitted at once, listed for the host, or given back its old place. Admission gets only a
 * signalling id and reads back the account and name noted earlier. It stores the engine's pid
 * under that id, and later answers and departures find the guest through this entry. The context
 * is passed by value but holds references, so all steps share one state.
 */
#include "kt_desktop/host/admission.hpp"

#include "kt_core/log.hpp"

#include <algorithm>
#include <exception>
#include <fmt/format.h>
#include <type_traits>

namespace kt_desktop::host {
namespace {

namespace server = signal::server;
namespace client = signal::client;
using session::HostSessionState;
using session::Notice;

const Reaction kPublish{true, std::nullopt};

// Removes every row with this id, so repeated requests from one connection go together; without a
// match nothing changes.
void drop_join_requests(HostSessionState& state, GuestId guest) {
    std::erase_if(state.join_requests,
                  [&](const session::JoinRequestRow& r) { return r.guest == guest; });
}

// The book keeps a pid's account after its guest has gone, so a pid found there counts only while
// the view still lists it.
bool has_row(const HostSessionState& state, std::uint32_t pid) {
    return std::any_of(state.guests.begin(), state.guests.end(),
                       [&](const session::GuestRow& g) { return g.pid == pid; });
}

// The pointer leads into the list itself: use it before a row is added or removed.
session::GuestRow* row_of(HostSessionState& state, std::uint32_t pid) {
    const auto it = std::find_if(state.guests.begin(), state.guests.end(),
                                 [&](const session::GuestRow& g) { return g.pid == pid; });
    return it == state.guests.end() ? nullptr : &*it;
}

// The engine's call, with a thrown exception turned into the text of an abnormal end.
template <typename F>
auto guarded(F&& call) -> std::invoke_result_t<F> {
    // The call must return an expected with a string error, since the handler builds one.
    // Exceptions not derived from std::exception still pass through.
    try {
        return call();
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("the engine job ended abnormally: {}", e.what()));
    }
}

// Must run before the request is admitted or listed, because admission looks both entries up by
// id. A second request under the same id replaces them.
void note_request(GuestBook& book, GuestId guest, const std::string& name,
                  const std::string& user_id) {
    book.guest_users[guest] = user_id;
    book.guest_names[guest] = name;
}

// Accepted at once or listed for the host to decide.
void take_request(HostCtx ctx, GuestId guest, const std::string& name) {
    if (ctx.book.auto_accept) {
        admit_guest(ctx, guest);
    } else {
        ctx.state.join_requests.push_back({name, guest});
    }
}

// A banned account is refused before anything is noted, so the view is unchanged and needs no
// publishing.
Reaction on_join(HostCtx ctx, const server::JoinRequest& m) {
    if (ctx.book.banned_users.contains(m.user_id)) {
        ctx.send(client::Reject{m.guest, reject_reason::banned});
        return {};
    }
    note_request(ctx.book, m.guest, m.name, m.user_id);
    take_request(ctx, m.guest, m.name);
    return kPublish;
}

// A returning guest has a new signalling id, so its old place is found through its account. With a
// place found, the host is not asked again and the row keeps its permissions; otherwise the
// request is handled like a first join.
Reaction on_rejoin(HostCtx ctx, const server::RejoinRequest& m) {
    if (ctx.book.banned_users.contains(m.user_id)) {
        ctx.send(client::Reject{m.guest, reject_reason::banned});
        return {};
    }
    note_request(ctx.book, m.guest, m.name, m.user_id);
    const auto earlier =
        std::find_if(ctx.book.pid_users.begin(), ctx.book.pid_users.end(), [&](const auto& e) {
            // One account can stand under several pids. If it has pids 3 and 7 and only 7 is still
            // listed, 7 is taken; with both listed, the map's order gives 3.
            return e.second == m.user_id && has_row(ctx.state, e.first);
        });
    if (earlier == ctx.book.pid_users.end()) {
        take_request(ctx, m.guest, m.name);
        return kPublish;
    }
    const std::uint32_t pid = earlier->first;
    // The book is changed only after the engine has made an offer, so a failed attempt leaves the
    // old id's entry as it was.
    auto offer = guarded([&] { return ctx.engine.rejoin_guest(pid); });
    if (!offer) {
        KT_LOG_WARN("kestrune_lib::host", "re-join of guest {} failed: {}", pid, offer.error());
        ctx.send(client::Reject{m.guest, reject_reason::rejoin_failed});
        return kPublish;
    }
    // The old id goes before the new one is written; the other way round would erase the new entry
    // too. A late departure message for the old connection then finds no pid and cannot remove the
    // guest.
    std::erase_if(ctx.book.guest_pids, [&](const auto& e) { return e.second == pid; });
    ctx.book.guest_pids[m.guest] = pid;
    if (session::GuestRow* row = row_of(ctx.state, pid)) {
        // The row waits for the engine's next hello. Until then the reconnecting mark also keeps a
        // signalling departure from removing the guest.
        row->connected = false;
        row->reconnecting = true;
    }
    ctx.send(client::Offer{m.guest, std::move(*offer)});
    return kPublish;
}

Reaction on_answer(HostCtx ctx, const server::Answer& m) {
    const auto it = ctx.book.guest_pids.find(m.guest);
    // An id without a pid was never admitted, or its guest has been removed; its answer is
    // dropped.
    if (it != ctx.book.guest_pids.end()) {
        ctx.engine.accept_answer(it->second, m.sdp);
    }
    return {};
}

Reaction on_gone(HostCtx ctx, const server::GuestGone& m) {
    drop_join_requests(ctx.state, m.guest);
    const auto it = ctx.book.guest_pids.find(m.guest);
    if (it != ctx.book.guest_pids.end()) {
        // Copied out first, because erasing the entry invalidates the iterator.
        const std::uint32_t pid = it->second;
        ctx.book.guest_pids.erase(it);
        const session::GuestRow* row = row_of(ctx.state, pid);
        // A guest that reached the peer link is the engine's to remove; one that never did
        // would otherwise hold its place for good.
        if (row == nullptr || !(row->connected || row->reconnecting)) {
            ctx.engine.remove_guest(pid);
            ctx.state.remove_guest_entries(pid);
        }
    }
    return kPublish;
}

Reaction on_error(HostCtx ctx, const server::ServerError& m) {
    ctx.state.push_notice(m.message);
    // Only a session still starting ends on a server error; once live, the error is just a notice.
    if (ctx.state.status == session::HostStatus::starting) {
        return Reaction{true, m.message};
    }
    return kPublish;
}

} // namespace

Reaction handle_server_msg(HostCtx ctx, const signal::ServerMsg& msg) {
    // A message type without a branch of its own falls into the last one and is ignored, with no
    // complaint from the compiler.
    return std::visit(
        [&](const auto& m) -> Reaction {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, server::Hosting>) {
                ctx.state.status = session::HostStatus::live;
                return kPublish;
            } else if constexpr (std::is_same_v<M, server::JoinRequest>) {
                return on_join(ctx, m);
            } else if constexpr (std::is_same_v<M, server::RejoinRequest>) {
                return on_rejoin(ctx, m);
            } else if constexpr (std::is_same_v<M, server::Answer>) {
                return on_answer(ctx, m);
            } else if constexpr (std::is_same_v<M, server::GuestGone>) {
                return on_gone(ctx, m);
            } else if constexpr (std::is_same_v<M, server::ServerError>) {
                return on_error(ctx, m);
            } else {
                // Messages meant for a guest, and the keep-alive's reply.
                return {};
            }
        },
        msg);
}

// The request leaves the list first, so refusals clear it as well. The new row and the book
// entries are written only once the engine has given a pid.
void admit_guest(HostCtx ctx, GuestId guest) {
    drop_join_requests(ctx.state, guest);
    // Listed guests count even while they connect or reconnect. With a limit of 2 and two rows the
    // third is refused; a limit of 0 refuses everyone.
    if (ctx.state.guests.size() >= ctx.book.max_guests) {
        ctx.send(client::Reject{guest, reject_reason::full});
        const std::string max = std::to_string(ctx.book.max_guests);
        ctx.state.push_notice(
            Notice::keyed("backend.notice.full",
                          fmt::format("Session full ({} guests max): request declined.", max))
                .param("max", max));
        return;
    }
    const auto user = ctx.book.guest_users.find(guest);
    const std::string account = user != ctx.book.guest_users.end() ? user->second : std::string();
    std::expected<AddedGuest, std::string> added;
    try {
        added = ctx.engine.add_guest(account);
    } catch (const std::exception& e) {
        added = std::unexpected(fmt::format("the engine job ended abnormally: {}", e.what()));
        // The server keeps an unanswered request open for good: the guest must hear a no.
        ctx.send(client::Reject{guest, reject_reason::rejected});
        ctx.state.push_notice(added.error());
        return;
    }
    if (!added) {
        ctx.send(client::Reject{guest, reject_reason::rejected});
        ctx.state.push_notice(
            Notice::keyed("backend.notice.addFailed",
                          fmt::format("Could not add the guest: {}", added.error()))
                .param("error", added.error()));
        return;
    }
    const std::uint32_t pid = added->pid;
    ctx.book.guest_pids[guest] = pid;
    // A later re-join finds this pid through its account, so the entry is made only when the
    // request was noted.
    if (user != ctx.book.guest_users.end()) {
        ctx.book.pid_users[pid] = account;
    }
    const auto name = ctx.book.guest_names.find(guest);
    session::GuestRow row;
    row.pid = pid;
    row.name = name != ctx.book.guest_names.end() ? name->second : fmt::format("Guest {}", pid);
    row.permissions = ctx.book.default_permissions;
    ctx.state.guests.push_back(std::move(row));
    // Sent last, when the book can already match the guest's answer to its pid.
    ctx.send(client::Offer{guest, std::move(added->offer_sdp)});
}

// Only adds the notice: status, guests and listed requests stay as they are.
void signalling_lost(HostSessionState& state) {
    state.push_notice(
        Notice::keyed("backend.notice.signalLost",
                      "Connection to the signalling server lost: new guests can no longer join."));
}

} // namespace kt_desktop::host
