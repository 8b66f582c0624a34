#include "kt_desktop/command/dispatcher.hpp"

#include "kt_core/log.hpp"
#include "kt_json/writer.hpp"

#include <fmt/format.h>
#include <memory>
#include <stdexcept>

namespace kt_desktop::command {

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

void Dispatcher::add(std::string name, RunMode mode, Handler handler) {
    if (table_.contains(name)) {
        throw std::logic_error("command registered twice: " + name);
    }
    table_.emplace(std::move(name), Entry{mode, std::move(handler)});
}

bool Dispatcher::contains(std::string_view name) const {
    return table_.find(name) != table_.end();
}

namespace {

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
    if (entry.mode == RunMode::sync) {
        run_body(entry.handler, call);
        return true;
    }
    // The task owns the call; the handler lives as long as the dispatcher, which lives as long
    // as the program.
    auto owned = std::make_shared<Call>(std::move(call));
    spawn_([&handler = entry.handler, owned] { run_body(handler, *owned); });
    return true;
}

} // namespace kt_desktop::command
