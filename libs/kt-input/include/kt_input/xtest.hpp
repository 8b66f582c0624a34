#pragma once
// Injection on X11 through XTest: each operation's records are sent and then synced, so the
// input is in the server before the call returns.

#include "kt_input/inject.hpp"

#include <expected>
#include <memory>
#include <string>

namespace kt_input {

// `display_name` null: $DISPLAY. Fails without the display or its XTest extension.
std::expected<std::unique_ptr<InjectBackend>, std::string>
open_xtest_backend(const char* display_name = nullptr);

} // namespace kt_input
