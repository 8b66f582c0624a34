#pragma once
// The command layer: the table of named commands that the interface invokes, the decoding of
// their arguments, the two ways of running them and the form of their answers.

#include "kt_desktop/api/command_error.hpp"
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

namespace kt_desktop::app {

// The failure of a command; the interface receives it as {"code", "message"}.
using CommandError = api::CommandError;

// Why a call was not answered with a result: the command's own failure, or a plain text of the
// command layer (unknown name, argument that cannot be decoded).
using Rejection = std::variant<CommandError, std::string>;
std::string rejection_json(const Rejection& rejection);

// The JSON text of a command's result.
struct Json {
    std::string text;
};
using CommandResult = std::expected<Json, Rejection>;
Json null_json();

// The answer of one call; called once, from any thread.
using Respond = std::function<void(CommandResult)>;

// A call's arguments, read key by key with the command layer's refusal texts. `args` is
// nullptr when the call carried a raw byte payload.
class Args {
public:
    Args(std::string_view command, const kt_json::Value* args) : command_(command), args_(args) {}

    std::expected<std::string, Rejection> string(std::string_view key) const;
    std::expected<bool, Rejection> boolean(std::string_view key) const;
    std::expected<double, Rejection> number(std::string_view key) const;
    std::expected<float, Rejection> number_f32(std::string_view key) const;
    std::expected<std::uint32_t, Rejection> u32(std::string_view key) const;
    std::expected<std::uint64_t, Rejection> u64(std::string_view key) const;
    std::expected<std::vector<std::string>, Rejection> strings(std::string_view key) const;
    std::expected<std::vector<std::uint64_t>, Rejection> u64s(std::string_view key) const;
    // Null and an absent key both give nothing.
    std::expected<std::optional<std::string>, Rejection> opt_string(std::string_view key) const;
    std::expected<std::optional<bool>, Rejection> opt_boolean(std::string_view key) const;
    std::expected<std::optional<double>, Rejection> opt_number(std::string_view key) const;
    std::expected<std::optional<std::uint32_t>, Rejection> opt_u32(std::string_view key) const;
    std::expected<std::optional<std::uint64_t>, Rejection> opt_u64(std::string_view key) const;
    // The raw value of a required key, for records that decode themselves.
    std::expected<const kt_json::Value*, Rejection> value(std::string_view key) const;

    std::string_view command() const { return command_; }
    const kt_json::Value* raw() const { return args_; }

    // "invalid args `{key}` for command `{command}`: {reason}"
    std::string invalid(std::string_view key, std::string_view reason) const;

private:
    // The value under `key`, nothing when absent (or null and `optional`), or the refusal.
    std::expected<const kt_json::Value*, Rejection> lookup(std::string_view key,
                                                           bool optional) const;
    template <typename T>
    std::expected<T, Rejection> read(std::string_view key, bool optional,
                                     std::expected<T, std::string> (*reader)(const kt_json::Value&),
                                     T absent) const;

    std::string_view command_;
    const kt_json::Value* args_;
};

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

} // namespace kt_desktop::app
