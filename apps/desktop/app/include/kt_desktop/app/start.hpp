#pragma once
// Decisions of the start-up step that depend only on the command line and the environment.

#include <filesystem>
#include <span>
#include <string_view>

namespace kt_desktop::app {

// True when any argument, the program path included, is exactly "--minimized".
bool started_minimized(std::span<const char* const> args);

// The per-user data folder named after `identifier`, or the temporary folder's "Kestrune" when
// the system gives none.
std::filesystem::path choose_data_dir(std::string_view identifier);

} // namespace kt_desktop::app
