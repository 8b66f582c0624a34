#pragma once
// The error a failed command answers the interface with: {"code": ..., "message": ...}.

#include <string>

namespace kt_desktop {

struct CommandError {
    std::string code;
    std::string message;

    friend bool operator==(const CommandError&, const CommandError&) = default;
};

} // namespace kt_desktop
