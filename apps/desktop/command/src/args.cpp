/*
 * Decodes a call's arguments by key and words the refusals. A typed accessor hands read a reader
 * function; read asks lookup for the raw value, runs the reader on it and wraps a reader's failure
 * with the key and command name. Required and optional accessors share this path and differ in the
 * flag given to lookup and in the reader's result type. Nothing is cached, so reading a key twice
 * decodes it twice.
 */
#include "kt_desktop/command/args.hpp"

#include "kt_json/record.hpp"

#include <fmt/format.h>

namespace kt_desktop::command {

using kt_json::Found;
using kt_json::Value;

// For key "fps" of command "start" the text begins "invalid args `fps` for command `start`: ",
// followed by the reason.
std::string Args::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// Has three outcomes: a refusal, a null pointer meaning an optional key gave nothing, or a pointer
// into the call's arguments. Without the optional flag, a successful result is never a null
// pointer.
std::expected<const Value*, Rejection> Args::lookup(std::string_view key, bool optional) const {
    // Comes before the optional test, so a byte payload refuses optional keys too instead of
    // reading as absent.
    if (args_ == nullptr) {
        return std::unexpected(invalid(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                             "bytes payload",
                             command_, key)));
    }
    // Arguments that are not an object, such as an array, behave as if every key were absent.
    const Value* v = args_->is_object() ? args_->find(key) : nullptr;
    if (v == nullptr) {
        if (optional) {
            return nullptr;
        }
        return std::unexpected(
            invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    // Only optional keys treat JSON null as absent. For a required key the null value is passed
    // on, and the reader decides about it.
    if (optional && v->is_null()) {
        return nullptr;
    }
    return v;
}

// The value in absent is returned only for an optional key that gave nothing. The false, zero or
// empty defaults of the required accessors therefore never reach a caller.
template <typename T>
std::expected<T, Rejection> Args::read(std::string_view key, bool optional,
                                       std::expected<T, std::string> (*reader)(const Value&),
                                       T absent) const {
    auto v = lookup(key, optional);
    if (!v) {
        return std::unexpected(v.error());
    }
    if (*v == nullptr) {
        return absent;
    }
    auto decoded = reader(**v);
    if (!decoded) {
        // The reader knows only the value, so its bare reason gets the key and command added here.
        return std::unexpected(invalid(key, decoded.error()));
    }
    return std::move(*decoded);
}

namespace {

// Adapts a reader that takes a Found to the plain function pointer that read expects. The reader
// is a template argument because a pointer could not carry a captured one.
template <auto Reader>
auto via_found(const Value& v) -> decltype(Reader(Found::of(v))) {
    return Reader(Found::of(v));
}

// Wraps a decoded value in an optional. Null does not arrive here through read, since lookup has
// already turned it into nothing.
template <typename T, auto Reader>
std::expected<std::optional<T>, std::string> optional_of(const Value& v) {
    auto r = Reader(Found::of(v));
    if (!r) {
        return std::unexpected(r.error());
    }
    return std::optional<T>(std::move(*r));
}

std::expected<std::vector<std::string>, std::string> string_list(const Value& v) {
    return kt_json::read_string_list(v);
}

std::expected<std::vector<std::uint64_t>, std::string> u64_list(const Value& v) {
    const auto* array = v.as_array();
    if (array == nullptr) {
        return std::unexpected(kt_json::invalid_type(Found::of(v), "a sequence"));
    }
    std::vector<std::uint64_t> out;
    out.reserve(array->size());
    for (const auto& e : *array) {
        auto n = kt_json::read_u64(Found::of(e));
        if (!n) {
            // One bad element refuses the whole list with that element's reason; no partial list
            // is returned. An empty array gives an empty list.
            return std::unexpected(n.error());
        }
        out.push_back(*n);
    }
    return out;
}

} // namespace

std::expected<std::string, Rejection> Args::string(std::string_view key) const {
    return read<std::string>(key, false, via_found<kt_json::read_string>, {});
}
std::expected<bool, Rejection> Args::boolean(std::string_view key) const {
    return read<bool>(key, false, via_found<kt_json::read_bool>, false);
}
std::expected<double, Rejection> Args::number(std::string_view key) const {
    return read<double>(key, false, via_found<kt_json::read_f64>, 0.0);
}
std::expected<float, Rejection> Args::number_f32(std::string_view key) const {
    return read<float>(key, false, via_found<kt_json::read_f32>, 0.0f);
}
std::expected<std::uint32_t, Rejection> Args::u32(std::string_view key) const {
    return read<std::uint32_t>(key, false, via_found<kt_json::read_u32>, 0u);
}
std::expected<std::uint64_t, Rejection> Args::u64(std::string_view key) const {
    return read<std::uint64_t>(key, false, via_found<kt_json::read_u64>, 0ull);
}
std::expected<std::vector<std::string>, Rejection> Args::strings(std::string_view key) const {
    return read<std::vector<std::string>>(key, false, string_list, {});
}
std::expected<std::vector<std::uint64_t>, Rejection> Args::u64s(std::string_view key) const {
    return read<std::vector<std::uint64_t>>(key, false, u64_list, {});
}
std::expected<std::optional<std::string>, Rejection> Args::opt_string(std::string_view key) const {
    return read<std::optional<std::string>>(
        key, true, optional_of<std::string, kt_json::read_string>, std::nullopt);
}
std::expected<std::optional<bool>, Rejection> Args::opt_boolean(std::string_view key) const {
    return read<std::optional<bool>>(key, true, optional_of<bool, kt_json::read_bool>,
                                     std::nullopt);
}
std::expected<std::optional<double>, Rejection> Args::opt_number(std::string_view key) const {
    return read<std::optional<double>>(key, true, optional_of<double, kt_json::read_f64>,
                                       std::nullopt);
}
// A value of the wrong kind is still a refusal here, not nothing: being optional covers absence
// and null alone.
std::expected<std::optional<std::uint32_t>, Rejection> Args::opt_u32(std::string_view key) const {
    return read<std::optional<std::uint32_t>>(
        key, true, optional_of<std::uint32_t, kt_json::read_u32>, std::nullopt);
}
std::expected<std::optional<std::uint64_t>, Rejection> Args::opt_u64(std::string_view key) const {
    return read<std::optional<std::uint64_t>>(
        key, true, optional_of<std::uint64_t, kt_json::read_u64>, std::nullopt);
}
std::expected<const Value*, Rejection> Args::value(std::string_view key) const {
    // The pointer borrows from the call's arguments and must not outlive them. A key present with
    // null succeeds and points to a null value, so the caller has to handle that.
    return lookup(key, false);
}

} // namespace kt_desktop::command
