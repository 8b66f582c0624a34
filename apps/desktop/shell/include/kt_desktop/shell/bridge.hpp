#pragma once
// The command bridge's decoding of what a page posts: one message (JSON text) becomes a first
// paint notice, a call of one of the shell's built-in commands or a call of the program's own
// commands, and every message is answered exactly once. It knows nothing of the window system, so
// that it runs without a display and under the fuzzer. Routing runs on the thread that received
// the message (the event loop's); it allocates.

#include "kt_desktop/shell/permissions.hpp"
#include "kt_json/value.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kt_desktop::shell {

// The one answer to a call from a page. Answering twice is ignored; a Reply destroyed without
// an answer rejects the call, so that no promise of the page stays pending forever.
class Reply {
public:
    struct Sink {
        virtual ~Sink() = default;
        // `envelope` is {"ok": <result>} or {"err": <rejection value>}.
        virtual void deliver(std::string envelope) = 0;
    };
    explicit Reply(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept = delete;
    ~Reply();

    // `json` is the JSON text of the result.
    void resolve(std::string_view json);
    // `json` is the JSON text of the rejection value (a string or a {code, message} object).
    void reject(std::string_view json);

private:
    std::shared_ptr<Sink> sink_;
};

struct InvokeRequest {
    std::string command;
    // Nothing when the call carried a raw byte payload instead of JSON arguments.
    std::optional<kt_json::Value> args;
    std::string window; // the calling window's label
};

// Where routed messages go.
struct BridgeRoutes {
    // The page of `window` drew its first frame; the message is already answered.
    std::function<void(std::string_view window)> painted;
    // An allowed "plugin:" command.
    std::function<void(InvokeRequest, Reply)> builtin;
    // Any other allowed command.
    std::function<void(InvokeRequest, Reply)> invoke;
};

struct BridgeCaller {
    std::string_view window;
    bool own_origin = false; // the page is of the program's own origin
};

// `message` is nothing when the page posted something other than a string. A message that is not
// a well-formed call is rejected with "malformed bridge message"; arguments that are not JSON are
// rejected with the reader's fault; a call the permissions refuse never reaches a route.
void route_bridge_message(std::optional<std::string_view> message, const BridgeCaller& caller,
                          const PermissionSet& permissions, const BridgeRoutes& routes,
                          Reply reply);

} // namespace kt_desktop::shell
