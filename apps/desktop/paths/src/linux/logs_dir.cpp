#include "kestrune_lib/paths.hpp"

#include <cstdlib>
#include <string_view>

namespace kestrune_lib::paths {

// The logs belong in the XDG state folder: the base-directory rules name logs as its example
// content, and like the per-machine local application data it stands for, it is neither roaming
// nor cleared at reboot. The XDG rules, not the "set means used" rule of the Windows variables,
// decide when a value counts: an empty or relative XDG_STATE_HOME is ignored.
// Without HOME the logs go to the per-user runtime folder: a shared temporary folder would let
// another user read them, plant a link in their place, or have us delete files there.
std::expected<std::filesystem::path, std::string> logs_dir() {
    for (const char* variable : {"XDG_STATE_HOME", "HOME", "XDG_RUNTIME_DIR"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || value[0] != '/') {
            continue;
        }
        const std::filesystem::path base(value);
        if (std::string_view(variable) == "HOME") {
            return base / ".local" / "state" / "Kestrune" / "logs";
        }
        return base / "Kestrune" / "logs";
    }
    return std::unexpected(
        std::string("no private folder for the logs: none of XDG_STATE_HOME, HOME and "
                    "XDG_RUNTIME_DIR is an absolute path"));
}

} // namespace kestrune_lib::paths
