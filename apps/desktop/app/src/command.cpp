/*
 * Turns a named call with JSON arguments into one run of a registered handler and one answer.
 * dispatch finds the entry by name and runs its body at once or hands it to spawn_; the body reads
 * its arguments through Args, whose typed readers go through read and lookup. A refusal by Args is
 * a plain text that a handler can return unchanged as its own result. The table has no lock, so
 * registration must be finished before calls are dispatched from other threads.
 */
#include "kt_desktop/app/command.hpp"

#include "kt_core/log.hpp"
#include "kt_json/record.hpp"
#include "kt_json/writer.hpp"

#include <fmt/format.h>
#include <memory>
#include <stdexcept>

namespace kt_desktop::app {

using kt_json::Found;
using kt_json::Value;

// The two kinds of rejection keep different JSON shapes: a command's own failure becomes an object
// with code and message, while a command-layer text becomes a bare JSON string. An unknown command
// foo thus gives the string "Command foo not found", not an object.
std::string rejection_json(const Rejection& rejection) {
    std::string out;
    kt_json::Writer w(out);
    if (const auto* error = std::get_if<CommandError>(&rejection)) {
        w.begin_object();
        w.key("code");
        w.string(error->code);
        w.key("message");
        w.string(error->message);
        w.end_object();
    } else {
        w.string(std::get<std::string>(rejection));
    }
    return out;
}

Json null_json() {
    return Json{"null"};
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// A null pointer inside a successful result means "absent" and occurs only when `optional` is set;
// callers asking for a required key may dereference without a check.
std::expected<const Value*, Rejection> Args::lookup(std::string_view key, bool optional) const {
    // A byte payload has no keys at all, so even an optional key is refused here rather than read
    // as absent.
    if (args_ == nullptr) {
        return std::unexpected(invalid(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                             "bytes payload",
                             command_, key)));
    }
    // Arguments that are not an object are treated as lacking the key: a required one is refused
    // as missing, an optional one reads as nothing.
    const Value* v = args_->is_object() ? args_->find(key) : nullptr;
    if (v == nullptr) {
        if (optional) {
            return nullptr;
        }
        // The reason is wrapped by invalid, so the command and key appear twice. For key path of
        // command save: "invalid args `path` for command `save`: command save missing required key
        // path".
        return std::unexpected(
            invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    // Only optional keys fold null into absence. For a required key the null value is passed on,
    // and the reader, or the caller of value, has to deal with it.
    if (optional && v->is_null()) {
        return nullptr;
    }
    return v;
}

// The reader is a plain function pointer, which is why the helpers below are templates over the
// kt_json reader instead of capturing lambdas. `absent` is returned only for optional keys, so the
// defaults that the required readers pass never reach a caller.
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
        return std::unexpected(invalid(key, decoded.error()));
    }
    return std::move(*decoded);
}

namespace {

template <auto Reader>
auto via_found(const Value& v) -> decltype(Reader(Found::of(v))) {
    return Reader(Found::of(v));
}

// Lifts a reader of T to one of optional T, since read needs the reader's type to match its own
// result. Null has already been filtered out by lookup, so a success here holds a value.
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
    // One element that does not decode refuses the whole list; an empty array gives an empty list.
    for (const auto& e : *array) {
        auto n = kt_json::read_u64(Found::of(e));
        if (!n) {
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
std::expected<std::optional<std::uint32_t>, Rejection> Args::opt_u32(std::string_view key) const {
    return read<std::optional<std::uint32_t>>(
        key, true, optional_of<std::uint32_t, kt_json::read_u32>, std::nullopt);
}
std::expected<std::optional<std::uint64_t>, Rejection> Args::opt_u64(std::string_view key) const {
    return read<std::optional<std::uint64_t>>(
        key, true, optional_of<std::uint64_t, kt_json::read_u64>, std::nullopt);
}
std::expected<const Value*, Rejection> Args::value(std::string_view key) const {
    return lookup(key, false);
}

void Dispatcher::add(std::string name, RunMode mode, Handler handler) {
    // Checked first because emplace would silently keep the old handler and drop the new one.
    if (table_.contains(name)) {
        throw std::logic_error("command registered twice: " + name);
    }
    table_.emplace(std::move(name), Entry{mode, std::move(handler)});
}

bool Dispatcher::contains(std::string_view name) const {
    return table_.find(name) != table_.end();
}

namespace {

// Every fault of the handler becomes an "internal" error, so nothing thrown there escapes into the
// pool thread or the event loop. The context only refers to `args` and the call's strings, so a
// handler must not keep it after returning.
void run_body(const Handler& handler, Call& call) {
    const Args args(call.command, call.args ? &*call.args : nullptr);
    CommandResult result = [&]() -> CommandResult {
        try {
            return handler(CallContext{args, call.window});
        } catch (const std::exception& e) {
            KT_LOG_ERROR("kt_desktop::app", "command {} failed: {}", call.command, e.what());
            return std::unexpected(CommandError{"internal", e.what()});
        } catch (...) {
            KT_LOG_ERROR("kt_desktop::app", "command {} failed with an unknown fault",
                         call.command);
            return std::unexpected(CommandError{"internal", "unknown fault"});
        }
    }();
    // Sent outside the try block, so a throw from respond is not turned into a second answer.
    call.respond(std::move(result));
}

} // namespace

bool Dispatcher::dispatch(Call call) const {
    const auto it = table_.find(std::string_view(call.command));
    if (it == table_.end()) {
        call.respond(std::unexpected(fmt::format("Command {} not found", call.command)));
        return false;
    }
    const Entry& entry = it->second;
    // A synchronous body runs on the calling thread, and its answer has been given before dispatch
    // returns.
    if (entry.mode == RunMode::sync) {
        run_body(entry.handler, call);
        return true;
    }
    // The task owns the call; the handler lives as long as the dispatcher, which lives as long
    // as the program.
    auto owned = std::make_shared<Call>(std::move(call));
    // std::function needs a copyable closure, and the shared pointer allows that without copying
    // the call. The handler reference survives later registrations, as unordered_map does not move
    // its elements on a rehash. The true returned below says only that the name is known, not that
    // the task has run.
    spawn_([&handler = entry.handler, owned] { run_body(handler, *owned); });
    return true;
}

} // namespace kt_desktop::app
