#pragma once
// The command layer: the table of named commands that the interface invokes, the two ways of
// running them and the form of their answers. Every shell module registers the commands it owns
// through its `register_<module>_commands(Dispatcher&, ...)`; the program only wires them. The
// table is filled on the main thread before the first call; dispatch runs on any thread.

#include "kt_desktop/command/args.hpp"
#include "kt_desktop/command/command_error.hpp"
#include "kt_json/value.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kt_desktop::command {

// The JSON text of a rejection: {"code", "message"} for a CommandError, a string otherwise.
std::string rejection_json(const Rejection& rejection);

// The JSON text of a command's result.
struct Json {
    std::string text;
};
using CommandResult = std::expected<Json, Rejection>;
Json null_json();

// The answer of one call; called once, from any thread.
using Respond = std::function<void(CommandResult)>;

// What a command body sees of its call.
struct CallContext {
    const Args& args;
    std::string_view window; // the calling window's label
};

enum class RunMode : std::uint8_t { sync, async };

using Handler = std::function<CommandResult(const CallContext&)>;

struct Call {
    std::string command;
    std::optional<kt_json::Value> args; // nothing: a raw byte payload
    std::string window;
    Respond respond;
};

class Dispatcher {
public:
    // Runs an asynchronous command's task off the calling thread.
    using Spawn = std::function<void(std::function<void()>)>;

    explicit Dispatcher(Spawn spawn) : spawn_(std::move(spawn)) {}

    // Each subsystem registers its own commands; a name registered twice is a programming
    // fault and throws std::logic_error.
    void add(std::string name, RunMode mode, Handler handler);
    bool contains(std::string_view name) const;

    // Answers a known command (at once, or from its task), and answers an unknown one with
    // "Command {} not found". Returns false for an unknown name. A fault escaping a body is
    // answered as {"internal", ...} and logged; it never ends the program.
    bool dispatch(Call call) const;

private:
    struct Entry {
        RunMode mode;
        Handler handler;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> table_;
    Spawn spawn_;
};

} // namespace kt_desktop::command
