#pragma once
// The account module's entry in the command table: the nine account commands, each asynchronous,
// on the shared `Api`. Registered once on the main thread; the bodies run on the blocking pool.

#include "kt_desktop/api/api.hpp"
#include "kt_desktop/command/dispatcher.hpp"

#include <functional>
#include <memory>

namespace kt_desktop::api {

// `session_running` tells `delete_account` whether a session runs (read once per call).
void register_api_commands(command::Dispatcher& dispatcher, std::shared_ptr<Api> api,
                           std::function<bool()> session_running);

} // namespace kt_desktop::api
