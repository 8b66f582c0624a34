/*
 * Answers two start-up questions: whether the arguments ask for a minimized start, and where the
 * program's data goes.
 */
#include "kt_desktop/app/start.hpp"

#include "kestrune_lib/paths.hpp"

namespace kt_desktop::app {

bool started_minimized(std::span<const char* const> args) {
    for (const char* arg : args) {
        if (arg != nullptr && std::string_view(arg) == "--minimized") {
            return true;
        }
    }
    return false;
}

std::filesystem::path choose_data_dir(std::string_view identifier) {
    if (auto dir = kestrune_lib::paths::app_data_dir(identifier)) {
        return *dir;
    }
    // The error_code overload reports failure instead of throwing, so a path comes back even then.
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    return (ec ? std::filesystem::path("/tmp") : temp) / "Kestrune";
}

} // namespace kt_desktop::app
