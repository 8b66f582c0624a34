#pragma once
// The nine account commands of the interface, on the shared `Api`. The shell's dispatcher reads
// each call's arguments (strings, in the order of the parameters) and resolves the interface's
// call with the account view of a returned `Me` (`account_view_json`) or with null.

#include "kt_desktop/api/api.hpp"

#include <expected>
#include <functional>
#include <string_view>

namespace kt_desktop::api {

std::expected<Me, CommandError> login(Api& api, std::string_view email, std::string_view password);
// The interface's `register` (a reserved word in C++).
std::expected<Me, CommandError> register_account(Api& api, std::string_view email,
                                                 std::string_view password,
                                                 std::string_view display_name);
// Never fails: the server is told when a session is held, and the local session ends anyway.
void logout(Api& api);
std::expected<void, CommandError> forgot_password(Api& api, std::string_view email);
std::expected<void, CommandError> reset_password(Api& api, std::string_view token,
                                                 std::string_view password);
std::expected<Me, CommandError> change_email(Api& api, std::string_view password,
                                             std::string_view new_email);
std::expected<void, CommandError> change_password(Api& api, std::string_view current_password,
                                                  std::string_view new_password);
// `session_running` reads the shell's session slot under its lock, once, before the request.
std::expected<void, CommandError>
delete_account(Api& api, const std::function<bool()>& session_running, std::string_view password);
std::expected<Me, CommandError> refresh_me(Api& api);

} // namespace kt_desktop::api
