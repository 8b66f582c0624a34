// Any message a page can post on the command bridge, from any window and origin: no crash, every
// message answered exactly once with an {"ok"} or {"err"} envelope whose size is bounded by the
// message's, and a built-in command reached only when the permissions grant it.
//
// The first byte picks the caller (window label, origin, whether the page posted a string); the
// rest is the message. The program's commands are stood in for by commands that read their
// arguments in every way the command layer offers.

#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/shell/bridge.hpp"
#include "kt_desktop/shell/commands.hpp"
#include "kt_json/reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace kt_desktop;

namespace {

struct Recorder : shell::Reply::Sink {
    int answers = 0;
    std::string envelope;
    void deliver(std::string text) override {
        ++answers;
        envelope = std::move(text);
    }
};

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Reads every kind of argument under a few keys; the count of values read is the result.
command::CommandResult probe(const command::CallContext& call) {
    const command::Args& a = call.args;
    int read = 0;
    const auto count = [&read](const auto& r) { read += r.has_value() ? 1 : 0; };
    for (const std::string_view key : {"id", "name", "value", "list"}) {
        count(a.string(key));
        count(a.boolean(key));
        count(a.number(key));
        count(a.number_f32(key));
        count(a.u32(key));
        count(a.u64(key));
        count(a.strings(key));
        count(a.u64s(key));
        count(a.opt_string(key));
        count(a.opt_boolean(key));
        count(a.opt_number(key));
        count(a.opt_u32(key));
        count(a.opt_u64(key));
        count(a.value(key));
    }
    return command::Json{std::to_string(read)};
}

const command::Dispatcher& dispatcher() {
    // Asynchronous bodies run at once, so that every call is answered before the run ends.
    static const command::Dispatcher table = [] {
        command::Dispatcher d([](std::function<void()> task) { task(); });
        d.add("probe", command::RunMode::sync, probe);
        d.add("probe_async", command::RunMode::async, probe);
        d.add("fault", command::RunMode::sync,
              [](const command::CallContext&) -> command::CommandResult {
                  throw std::runtime_error("fault");
              });
        shell::register_shell_commands(
            d, [](std::string_view, std::optional<std::string_view>, std::string payload) {
                check(kt_json::parse(payload).has_value());
            });
        return d;
    }();
    return table;
}

bool granted(const shell::InvokeRequest& request, bool own_origin) {
    static const shell::PermissionSet defaults = shell::PermissionSet::interface_default();
    const auto it = defaults.allowed.find(request.command);
    return own_origin && it != defaults.allowed.end() &&
           (request.window == "main" || request.window == "toolbar");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static const std::string_view kWindows[] = {"main", "toolbar", "other", ""};
    const shell::BridgeCaller caller{kWindows[data[0] & 3], (data[0] & 4) != 0};
    const bool not_a_string = (data[0] & 8) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    static const shell::PermissionSet permissions = shell::PermissionSet::interface_default();
    int painted = 0;
    const shell::BridgeRoutes routes{
        .painted = [&painted](std::string_view) { ++painted; },
        .builtin =
            [&caller](shell::InvokeRequest request, shell::Reply reply) {
                check(granted(request, caller.own_origin));
                reply.resolve("null");
            },
        .invoke =
            [](shell::InvokeRequest request, shell::Reply reply) {
                auto shared = std::make_shared<shell::Reply>(std::move(reply));
                dispatcher().dispatch(command::Call{
                    std::move(request.command), std::move(request.args), std::move(request.window),
                    [shared](command::CommandResult result) {
                        if (result) {
                            shared->resolve(result->text);
                        } else {
                            shared->reject(command::rejection_json(result.error()));
                        }
                    }});
            },
    };

    auto sink = std::make_shared<Recorder>();
    shell::route_bridge_message(not_a_string ? std::nullopt : std::optional(text), caller,
                                permissions, routes, shell::Reply(sink));
    check(sink->answers == 1);
    check(painted <= 1);
    // Escaping turns one byte into at most six ("\u001f"); the rest is the fixed texts.
    check(sink->envelope.size() <= 6 * size + 512);
    const auto envelope = kt_json::parse(sink->envelope);
    check(envelope.has_value() && envelope->is_object());
    check((envelope->find("ok") != nullptr) != (envelope->find("err") != nullptr));
    return 0;
}
