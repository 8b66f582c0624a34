/*
 * Takes one message from a page, checks its shape and the caller's permission, and hands it to the
 * matching route together with the Reply that answers it. A Reply gives up its sink with the first
 * answer, so the page gets one envelope, and a Reply dropped unanswered rejects from its
 * destructor.
 */
#include "kt_desktop/shell/bridge.hpp"

#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"

#include <fmt/format.h>

namespace kt_desktop::shell {

namespace {

std::string json_string(std::string_view text) {
    std::string out;
    kt_json::append_string(out, text);
    return out;
}

void reject_malformed(Reply& reply) {
    reply.reject(json_string("malformed bridge message"));
}

} // namespace

Reply::~Reply() {
    if (sink_) {
        reject(json_string("the command ended without an answer"));
    }
}

// The text is spliced in unescaped and must already be JSON: null becomes {"ok":null}. Moving the
// sink out first turns later calls into no-ops.
void Reply::resolve(std::string_view json) {
    if (auto sink = std::move(sink_)) {
        sink->deliver(fmt::format("{{\"ok\":{}}}", json));
    }
}

void Reply::reject(std::string_view json) {
    if (auto sink = std::move(sink_)) {
        sink->deliver(fmt::format("{{\"err\":{}}}", json));
    }
}

void route_bridge_message(std::optional<std::string_view> message, const BridgeCaller& caller,
                          const PermissionSet& permissions, const BridgeRoutes& routes,
                          Reply reply) {
    if (!message) {
        reject_malformed(reply);
        return;
    }
    auto doc = kt_json::parse(*message);
    const kt_json::Value* kind = doc ? doc->find("kind") : nullptr;
    if (kind == nullptr || !kind->is_string()) {
        reject_malformed(reply);
        return;
    }
    // Needs no permission, and is answered before the handler runs.
    if (*kind->as_string() == "painted") {
        reply.resolve("null");
        if (routes.painted) {
            routes.painted(caller.window);
        }
        return;
    }
    const kt_json::Value* command = doc->find("command");
    const kt_json::Value* args = doc->find("args");
    if (*kind->as_string() != "invoke" || command == nullptr || !command->is_string()) {
        reject_malformed(reply);
        return;
    }
    InvokeRequest request{*command->as_string(), std::nullopt, std::string(caller.window)};
    // The arguments are JSON text inside a JSON string, so they are parsed a second time. Absent
    // or non-string args leave request.args empty.
    if (args != nullptr && args->is_string()) {
        auto parsed = kt_json::parse(*args->as_string());
        if (!parsed) {
            reply.reject(json_string(parsed.error().message));
            return;
        }
        request.args = std::move(*parsed);
    }
    // The window label comes from the host's caller record, not from the message.
    if (auto refusal = permissions.check(request.command, caller.window, caller.own_origin)) {
        reply.reject(json_string(*refusal));
        return;
    }
    const auto& route = request.command.starts_with("plugin:") ? routes.builtin : routes.invoke;
    if (!route) {
        reply.reject(json_string(fmt::format("Command {} not found", request.command)));
        return;
    }
    route(std::move(request), std::move(reply));
}

} // namespace kt_desktop::shell
