#pragma once
// The host task's side of the signalling conversation: join and re-join requests, the host's
// decision, offers out and answers in, departures, bans and the guest limit. Each step works on
// the task's state and its guest book; the engine and the signalling sender are passed in, so a
// test runs the whole conversation with a fake engine and a list of sent messages.

#include "kt_desktop/session_state/host_state.hpp"
#include "kt_desktop/signal/messages.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace kt_desktop::host {

using signal::GuestId;

struct AddedGuest {
    std::uint32_t pid = 0;
    std::string offer_sdp;
};

// What admission needs of the host engine. Each call may wait for the engine's reply (the real
// one runs them on the blocking pool); a thrown exception stands for a job that ended abnormally.
class GuestEngine {
public:
    virtual ~GuestEngine() = default;
    // `account`: the user id the signalling server gave with the request, empty when none.
    virtual std::expected<AddedGuest, std::string> add_guest(const std::string& account) = 0;
    // A new offer for a guest coming back to its old place.
    virtual std::expected<std::string, std::string> rejoin_guest(std::uint32_t pid) = 0;
    virtual void accept_answer(std::uint32_t pid, std::string sdp) = 0;
    virtual void remove_guest(std::uint32_t pid) = 0;
};

// Queues one message on the signalling connection; a closed connection loses it silently.
using SignalSend = std::function<void(signal::ClientMsg)>;

// Who is who: the server names a requesting connection by its signalling id, the engine an
// admitted guest by its pid; a guest that comes back keeps only its account's user id. Entries
// are added or replaced, rarely removed, and the book lives as long as the session.
struct GuestBook {
    std::map<GuestId, std::uint32_t> guest_pids;
    std::map<GuestId, std::string> guest_names;
    std::map<GuestId, std::string> guest_users;
    std::map<std::uint32_t, std::string> pid_users;
    std::set<std::string, std::less<>> banned_users;
    std::uint64_t max_guests = 0;
    session::GuestPermissions default_permissions;
    bool auto_accept = false;
};

// The exact reasons the host gives the server with a refusal.
namespace reject_reason {
inline constexpr const char* banned = "banned";
inline constexpr const char* full = "session full";
inline constexpr const char* rejected = "rejected";
inline constexpr const char* rejoin_failed = "rejoin failed";
} // namespace reject_reason

struct HostCtx {
    session::HostSessionState& state;
    GuestBook& book;
    GuestEngine& engine;
    const SignalSend& send;
};

struct Reaction {
    bool publish = false;
    // Set when the session must end as a failure with this text (a server error while the
    // session is still starting); the caller hands it to `set_error`.
    std::optional<std::string> failure;
};

Reaction handle_server_msg(HostCtx ctx, const signal::ServerMsg& msg);

// Turns an accepted request into an engine guest and sends it the offer; refuses it when the
// session is full or the engine cannot take it. The caller publishes.
void admit_guest(HostCtx ctx, GuestId guest);

// The signalling receiver has ended: the session goes on without new guests.
void signalling_lost(session::HostSessionState& state);

} // namespace kt_desktop::host
