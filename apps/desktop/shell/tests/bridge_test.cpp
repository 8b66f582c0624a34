/*
 * Sends messages through route_bridge_message and checks which route ran and what the page would
 * be told. The route helper installs handlers that note their name and answer with the arguments
 * they got, while a Recorder collects the envelopes. Most messages sit in one table of malformed,
 * permitted and refused calls; separate tests cover unreadable arguments, a missing route and a
 * handler that never answers. The rule behind them all is one envelope per message.
 */
#include "kt_desktop/shell/bridge.hpp"
#include "kt_json/writer.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace kt_desktop::shell {
namespace {

// Keeps each envelope instead of only the last, so that a double answer shows up in the count.
struct Recorder : Reply::Sink {
    std::vector<std::string> envelopes;
    void deliver(std::string envelope) override { envelopes.push_back(std::move(envelope)); }
};

// What one message did: the answers it got and the route that took it.
struct Routed {
    std::vector<std::string> envelopes;
    std::string route; // "painted", "builtin", "invoke" or empty
    std::optional<InvokeRequest> request;
};

// The routes record the call; a routed call is answered with its arguments' text.
Routed route(std::optional<std::string_view> message, BridgeCaller caller,
             bool with_invoke = true) {
    Routed out;
    auto sink = std::make_shared<Recorder>();
    const auto take = [&out](std::string name) {
        // name is captured by value because take's parameter is gone once take returns; out is
        // captured by reference and outlives the routes, which are called only inside route.
        return [&out, name](InvokeRequest request, Reply reply) {
            out.route = name;
            // The arguments are read for the answer before the request is moved into out. Absent
            // arguments, as with a raw payload, give "raw".
            reply.resolve(request.args ? kt_json::to_compact(*request.args) : "\"raw\"");
            out.request = std::move(request);
        };
    };
    BridgeRoutes routes{
        .painted =
            [&out](std::string_view window) { out.route = "painted:" + std::string(window); },
        .builtin = take("builtin"),
        .invoke = nullptr,
    };
    if (with_invoke) {
        // Without this the invoke route stays empty, which is how the "not found" answer is
        // provoked.
        routes.invoke = take("invoke");
    }
    // The temporary Reply is gone when this statement ends, so an answer that comes from dropping
    // it is already in the sink when the envelopes are copied.
    route_bridge_message(message, caller, PermissionSet::interface_default(), routes, Reply(sink));
    out.envelopes = sink->envelopes;
    return out;
}

constexpr BridgeCaller kMain{"main", true};

TEST(Bridge, EveryMessageIsAnsweredOnceAndRoutedByItsKind) {
    const std::string malformed = R"({"err":"malformed bridge message"})";
    struct Case {
        std::optional<std::string_view> message;
        BridgeCaller caller;
        std::string_view route;
        std::string_view envelope;
    } cases[] = {
        {std::nullopt, kMain, "", malformed}, // the page posted a number, not a string
        {"", kMain, "", malformed},
        {"not json", kMain, "", malformed},
        {"[]", kMain, "", malformed},
        {R"({"kind":3})", kMain, "", malformed},
        {R"({"kind":"invoke"})", kMain, "", malformed},
        {R"({"kind":"invoke","command":5})", kMain, "", malformed},
        {R"({"kind":"call","command":"a"})", kMain, "", malformed},
        {R"({"kind":"painted"})", kMain, "painted:main", R"({"ok":null})"},
        {R"({"kind":"painted"})", BridgeCaller{"toolbar", true}, "painted:toolbar",
         R"({"ok":null})"},
        {R"({"kind":"invoke","command":"session_resync","args":"{\"a\":[1]}"})", kMain, "invoke",
         R"({"ok":{"a":[1]}})"},
        // Arguments that are not text are a raw payload, not JSON.
        {R"({"kind":"invoke","command":"session_resync","args":{"a":1}})", kMain, "invoke",
         R"({"ok":"raw"})"},
        {R"({"kind":"invoke","command":"session_resync"})", kMain, "invoke", R"({"ok":"raw"})"},
        {R"({"kind":"invoke","command":"session_resync","args":"{"})", kMain, "", ""},
        {R"({"kind":"invoke","command":"plugin:window|start_dragging","args":"{}"})",
         BridgeCaller{"toolbar", true}, "builtin", R"({"ok":{}})"},
        {R"({"kind":"invoke","command":"plugin:window|close","args":"{}"})", kMain, "",
         R"({"err":"Command plugin:window|close not allowed by ACL"})"},
        {R"({"kind":"invoke","command":"session_resync","args":"{}"})", BridgeCaller{"main", false},
         "", R"({"err":"Command session_resync not allowed by ACL"})"},
    };
    for (const auto& c : cases) {
        const Routed r = route(c.message, c.caller);
        SCOPED_TRACE(std::string(c.message.value_or("(not a string)")));
        ASSERT_EQ(r.envelopes.size(), 1u);
        EXPECT_EQ(r.route, c.route);
        // An empty envelope in a case means that the text is not compared, only that one answer
        // came; the case with "{" as arguments uses this.
        if (!c.envelope.empty()) {
            EXPECT_EQ(r.envelopes[0], c.envelope);
        }
        // Only the builtin and invoke handlers store a request; for painted and refused messages
        // there is none to check.
        if (r.request) {
            EXPECT_EQ(r.request->window, c.caller.window);
        }
    }
}

TEST(Bridge, ArgumentsThatAreNotJsonAreRejectedWithTheReadersFault) {
    // The outer message is valid JSON; only the text inside "args" is not, because of the trailing
    // comma. The error must therefore differ from the one for a malformed message, and no route
    // may run.
    const Routed r = route(R"({"kind":"invoke","command":"session_resync","args":"[1,]"})", kMain);
    ASSERT_EQ(r.envelopes.size(), 1u);
    EXPECT_TRUE(r.envelopes[0].starts_with(R"({"err":")")) << r.envelopes[0];
    EXPECT_NE(r.envelopes[0], R"({"err":"malformed bridge message"})");
    EXPECT_EQ(r.route, "");
}

TEST(Bridge, CallsWithoutARouteOrAnswerAreStillAnswered) {
    const Routed unrouted = route(R"({"kind":"invoke","command":"x","args":"{}"})", kMain, false);
    EXPECT_EQ(unrouted.envelopes, std::vector<std::string>{R"({"err":"Command x not found"})"});

    auto sink = std::make_shared<Recorder>();
    BridgeRoutes dropping;
    // Takes the Reply and lets it go unused; the sink must still receive one error, so that the
    // page is not left waiting.
    dropping.invoke = [](InvokeRequest, Reply) {};
    route_bridge_message(R"({"kind":"invoke","command":"x"})", kMain,
                         PermissionSet::interface_default(), dropping, Reply(sink));
    EXPECT_EQ(sink->envelopes,
              std::vector<std::string>{R"({"err":"the command ended without an answer"})"});
}

} // namespace
} // namespace kt_desktop::shell
