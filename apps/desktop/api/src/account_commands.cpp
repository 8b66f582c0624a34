#include "kt_desktop/api/account_commands.hpp"

#include "kt_core/text.hpp"

namespace kt_desktop::api {
namespace {

std::expected<Me, CommandError> sign_in(Api& api, std::string_view path, std::string body) {
    auto reply = api.request(Method::post, path, std::move(body));
    if (!reply) {
        return std::unexpected(reply.error());
    }
    auto auth = read_json<AuthResponse>(*reply);
    if (!auth) {
        return std::unexpected(auth.error());
    }
    api.save_refresh_token(*auth);
    return std::move(auth->user);
}

std::expected<void, CommandError> post_expecting_success(Api& api, std::string_view path,
                                                         std::string body, bool authorised) {
    auto reply = authorised ? api.authed_request(Method::post, path, std::move(body))
                            : api.request(Method::post, path, std::move(body));
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return expect_success(*reply);
}

std::expected<Me, CommandError> replace_account(Api& api,
                                                std::expected<Reply, CommandError> reply) {
    if (!reply) {
        return std::unexpected(reply.error());
    }
    auto me = read_json<Me>(*reply);
    if (!me) {
        return std::unexpected(me.error());
    }
    api.set_account(*me);
    return std::move(*me);
}

} // namespace

std::expected<Me, CommandError> login(Api& api, std::string_view email, std::string_view password) {
    return sign_in(api, "/auth/login", json_object({{"email", email}, {"password", password}}));
}

std::expected<Me, CommandError> register_account(Api& api, std::string_view email,
                                                 std::string_view password,
                                                 std::string_view display_name) {
    return sign_in(
        api, "/auth/register",
        json_object({{"email", email}, {"password", password}, {"display_name", display_name}}));
}

void logout(Api& api) {
    if (std::optional<Tokens> held = api.tokens()) {
        // The outcome does not matter: the local session ends either way, after the call.
        (void)api.request(Method::post, "/auth/logout",
                          json_object({{"refresh_token", held->refresh_token}}),
                          held->access_token);
    }
    api.clear_refresh_token();
}

std::expected<void, CommandError> forgot_password(Api& api, std::string_view email) {
    return post_expecting_success(api, "/auth/password/forgot",
                                  json_object({{"email", kt_core::trim_white_space(email)}}),
                                  false);
}

std::expected<void, CommandError> reset_password(Api& api, std::string_view token,
                                                 std::string_view password) {
    auto done =
        post_expecting_success(api, "/auth/password/reset",
                               json_object({{"token", token}, {"password", password}}), false);
    if (done && api.account()) {
        api.clear_refresh_token();
    }
    return done;
}

std::expected<Me, CommandError> change_email(Api& api, std::string_view password,
                                             std::string_view new_email) {
    return replace_account(
        api,
        api.authed_request(Method::post, "/account/email",
                           json_object({{"password", password},
                                        {"new_email", kt_core::trim_white_space(new_email)}})));
}

std::expected<void, CommandError> change_password(Api& api, std::string_view current_password,
                                                  std::string_view new_password) {
    return post_expecting_success(
        api, "/account/password",
        json_object({{"current_password", current_password}, {"new_password", new_password}}),
        true);
}

std::expected<void, CommandError>
delete_account(Api& api, const std::function<bool()>& session_running, std::string_view password) {
    if (session_running()) {
        return std::unexpected(
            CommandError{"busy", "Quittez la session avant de supprimer le compte."});
    }
    auto done =
        post_expecting_success(api, "/account/delete", json_object({{"password", password}}), true);
    if (done) {
        api.clear_refresh_token();
    }
    return done;
}

std::expected<Me, CommandError> refresh_me(Api& api) {
    return replace_account(api, api.authed_request(Method::get, "/me"));
}

} // namespace kt_desktop::api
