/*
 * Binds command names to the account functions. A handler that takes arguments reads them by name
 * and returns the rejection if one is refused; otherwise it calls the function on the shared Api
 * and converts the outcome with account or nothing. Every command is added with RunMode::async
 * through the same wrapper.
 */
#include "kt_desktop/api/register.hpp"

#include "kt_desktop/api/account_commands.hpp"

#include <array>
#include <utility>

namespace kt_desktop::api {
namespace {

using command::CallContext;
using command::CommandResult;
using command::RunMode;

// The result is built from the Me alone, so it carries id, email and display name but none of the
// tokens that a login also obtains.
CommandResult account(std::expected<Me, CommandError> me) {
    if (!me) {
        return std::unexpected(command::Rejection(std::move(me.error())));
    }
    return command::Json{account_view_json(*me)};
}

// For functions that have no value to hand back: success becomes a JSON null, and an error becomes
// a rejection.
CommandResult nothing(std::expected<void, CommandError> done) {
    if (!done) {
        return std::unexpected(command::Rejection(std::move(done.error())));
    }
    return command::null_json();
}

// The string arguments of a call, read by name in order; the first refusal ends the reading.
template <size_t N>
std::expected<std::array<std::string, N>, command::Rejection>
strings(const CallContext& call, const std::array<std::string_view, N>& keys) {
    std::array<std::string, N> out;
    // Values land at the same index as their keys. If both `email` and `password` are refused in a
    // login, the caller hears about `email`.
    for (size_t i = 0; i < N; ++i) {
        auto v = call.args.string(keys[i]);
        if (!v) {
            return std::unexpected(std::move(v.error()));
        }
        out[i] = std::move(*v);
    }
    return out;
}

} // namespace

void register_api_commands(command::Dispatcher& dispatcher, std::shared_ptr<Api> api,
                           std::function<bool()> session_running) {
    // Each stored handler holds its own copy of the shared pointer, so the Api lives at least as
    // long as the dispatcher keeps a command.
    auto add = [&](std::string name, auto body) {
        dispatcher.add(std::move(name), RunMode::async,
                       [api, body = std::move(body)](const CallContext& call) -> CommandResult {
                           return body(*api, call);
                       });
    };
    add("login", [](Api& a, const CallContext& call) -> CommandResult {
        // The order of the names fixes the meaning of (*s)[0] and (*s)[1] below; swapping two
        // names would still compile, as all values are strings.
        auto s = strings<2>(call, {"email", "password"});
        if (!s) {
            return std::unexpected(s.error());
        }
        return account(login(a, (*s)[0], (*s)[1]));
    });
    add("register", [](Api& a, const CallContext& call) -> CommandResult {
        auto s = strings<3>(call, {"email", "password", "displayName"});
        if (!s) {
            return std::unexpected(s.error());
        }
        return account(register_account(a, (*s)[0], (*s)[1], (*s)[2]));
    });
    // The command has no failure result: it answers null even when the server could not be
    // reached.
    add("logout", [](Api& a, const CallContext&) -> CommandResult {
        logout(a);
        return command::null_json();
    });
    add("forgot_password", [](Api& a, const CallContext& call) -> CommandResult {
        auto s = strings<1>(call, {"email"});
        if (!s) {
            return std::unexpected(s.error());
        }
        return nothing(forgot_password(a, (*s)[0]));
    });
    add("reset_password", [](Api& a, const CallContext& call) -> CommandResult {
        auto s = strings<2>(call, {"token", "password"});
        if (!s) {
            return std::unexpected(s.error());
        }
        return nothing(reset_password(a, (*s)[0], (*s)[1]));
    });
    add("change_email", [](Api& a, const CallContext& call) -> CommandResult {
        auto s = strings<2>(call, {"password", "newEmail"});
        if (!s) {
            return std::unexpected(s.error());
        }
        return account(change_email(a, (*s)[0], (*s)[1]));
    });
    add("change_password", [](Api& a, const CallContext& call) -> CommandResult {
        auto s = strings<2>(call, {"currentPassword", "newPassword"});
        if (!s) {
            return std::unexpected(s.error());
        }
        return nothing(change_password(a, (*s)[0], (*s)[1]));
    });
    // The predicate is passed on as a function rather than as a value, so delete_account can ask
    // whether a session runs at the time of the call, not at registration.
    add("delete_account",
        [running = std::move(session_running)](Api& a, const CallContext& call) -> CommandResult {
            auto s = strings<1>(call, {"password"});
            if (!s) {
                return std::unexpected(s.error());
            }
            return nothing(delete_account(a, running, (*s)[0]));
        });
    add("refresh_me",
        [](Api& a, const CallContext&) -> CommandResult { return account(refresh_me(a)); });
}

} // namespace kt_desktop::api
