#include "kestrune_lib/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace kestrune_lib::paths {

// The logs belong in the XDG state folder: the base-directory rules name logs as its example
// content, and like the per-machine local application data it stands for, it is neither roaming
// nor cleared at reboot. The XDG rules, not the "set means used" rule of the Windows variables,
// decide when a value counts: an empty or relative XDG_STATE_HOME is ignored.
std::filesystem::path logs_dir() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::filesystem::path(state) / "Kestrune" / "logs";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "state" / "Kestrune" / "logs";
    }
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) {
        temp = "/tmp";
    }
    return temp / "Kestrune" / "logs";
}

} // namespace kestrune_lib::paths
