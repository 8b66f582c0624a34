#include "kt_desktop/api/api.hpp"

#include <limits>

namespace kt_desktop::api {

Clock::time_point token_expiry(Clock::time_point now, std::uint64_t expires_in) {
    const std::uint64_t seconds = expires_in > 30 ? expires_in - 30 : 0;
    // A lifetime beyond the clock's range is a valid reply: the token then never expires here.
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (seconds >= static_cast<std::uint64_t>(room.count())) {
        return Clock::time_point::max();
    }
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::expected<std::string, CommandError> Api::access_token() {
    std::optional<Tokens> held = tokens();
    if (!held) {
        return std::unexpected(unauthorized_error());
    }
    if (now() < held->expiry) {
        return std::move(held->access_token);
    }
    if (auto refreshed = refresh(held->refresh_token); !refreshed) {
        return std::unexpected(refreshed.error());
    }
    std::lock_guard lock(tokens_mutex_);
    if (!tokens_) {
        return std::unexpected(unauthorized_error()); // signed out while the refresh ran
    }
    return tokens_->access_token;
}

std::expected<void, CommandError> Api::refresh(const std::string& refresh_token) {
    auto done = refresh_session(refresh_token);
    if (!done) {
        return std::unexpected(std::move(done.error().error));
    }
    return {};
}

std::expected<void, Api::RefreshFailure> Api::refresh_session(const std::string& refresh_token) {
    auto reply =
        request(Method::post, "/auth/refresh", json_object({{"refresh_token", refresh_token}}));
    if (!reply) {
        return std::unexpected(RefreshFailure{std::move(reply.error()), false});
    }
    auto auth = read_json<AuthResponse>(*reply);
    if (!auth) {
        const bool refused = reply->status >= 400 && reply->status <= 499;
        return std::unexpected(RefreshFailure{std::move(auth.error()), refused});
    }
    save_refresh_token(*auth);
    return {};
}

void Api::save_refresh_token(const AuthResponse& auth) {
    const Clock::time_point expiry = token_expiry(now(), auth.expires_in);
    {
        std::lock_guard lock(tokens_mutex_);
        tokens_ = Tokens{auth.access_token, auth.refresh_token, expiry};
    }
    {
        std::lock_guard lock(account_mutex_);
        account_ = auth.user;
    }
    // A store that refuses (no keyring) only means the session is not kept past this run.
    (void)store_->write(auth.refresh_token);
}

void Api::clear_refresh_token() {
    {
        std::lock_guard lock(tokens_mutex_);
        tokens_.reset();
    }
    {
        std::lock_guard lock(account_mutex_);
        account_.reset();
    }
    (void)store_->remove();
}

std::expected<std::optional<Me>, CommandError> Api::restore_session() {
    if (auto me = account()) {
        return me;
    }
    std::optional<std::string> stored = store_->read();
    if (!stored) {
        return std::optional<Me>();
    }
    auto done = refresh_session(*stored);
    if (done) {
        return account();
    }
    if (done.error().error.code == "network") {
        return std::unexpected(std::move(done.error().error));
    }
    // Only the server's refusal of the token ends the stored session. A server error or an
    // unreadable reply says nothing about the token, and the next start tries again.
    if (done.error().refused) {
        clear_refresh_token();
    }
    return std::optional<Me>();
}

} // namespace kt_desktop::api
