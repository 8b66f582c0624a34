#pragma once
// The failure value of every account call and every command: a machine code and a French text
// for the user. The command layer rejects an interface call with exactly these two strings.

#include <string>

namespace kt_desktop::api {

struct CommandError {
    std::string code;
    std::string message;

    friend bool operator==(const CommandError&, const CommandError&) = default;
};

} // namespace kt_desktop::api
