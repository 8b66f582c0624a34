#pragma once
// A command call's arguments, read key by key with the command layer's refusal texts. Reads
// only; allocates the decoded values.

#include "kt_desktop/command/command_error.hpp"
#include "kt_json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kt_desktop::command {

// Why a call was not answered with a result: the command's own failure, or a plain text of the
// command layer (unknown name, argument that cannot be decoded).
using Rejection = std::variant<CommandError, std::string>;

// `args` is nullptr when the call carried a raw byte payload.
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

} // namespace kt_desktop::command
