#pragma once
// The failure value of every command and of every call a command makes (the account client's
// requests among them): a machine code and a French text for the user. The command layer rejects
// an interface call with exactly these two strings. Plain value; any thread.

#include <string>

namespace kt_desktop::command {

struct CommandError {
    std::string code;
    std::string message;

    friend bool operator==(const CommandError&, const CommandError&) = default;
};

} // namespace kt_desktop::command
