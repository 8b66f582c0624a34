#include "kt_desktop/publish/publisher.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"

#include <gtest/gtest.h>

namespace kt_desktop::publish {
namespace {

using kt_json::Value;
using namespace std::chrono_literals;

Value json(std::string_view text) {
    auto v = kt_json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value();
}

Instant at_ms(int ms) {
    return Instant{} + std::chrono::milliseconds(ms);
}

// "-" nothing, "full 3 {...}" or "patch 3 {...}" (the patch's base is always seq - 1).
std::string describe(const std::optional<SessionEvent>& e) {
    if (!e) {
        return "-";
    }
    if (const auto* f = std::get_if<FullEvent>(&*e)) {
        return "full " + std::to_string(f->seq) + " " + kt_json::to_compact(f->view);
    }
    const auto& p = std::get<PatchEvent>(*e);
    EXPECT_EQ(p.base + 1, p.seq);
    return "patch " + std::to_string(p.seq) + " " + kt_json::to_compact(p.patch);
}

TEST(ClassifyChange, Table) {
    struct Case {
        const char* old_view;
        const char* new_view;
        ChangeClass want;
    };
    const Case cases[] = {
        {R"({"a":1})", R"({"a":1})", ChangeClass::None},
        {R"({"status":"connecting"})", R"({"status":"connected"})", ChangeClass::Urgent},
        {R"({"holder":null})", R"({"holder":2})", ChangeClass::Urgent},
        {R"({"quality":"auto"})", R"({"quality":"eco"})", ChangeClass::Normal},
        {R"({"guests":[{"sent":1,"name":"a"}]})", R"({"guests":[{"sent":2,"name":"a"}]})",
         ChangeClass::Volatile},
        {R"({"guests":[{"name":"a"}]})", R"({"guests":[{"name":"b"}]})", ChangeClass::Normal},
        // Urgent keys count only at the top level.
        {R"({"guests":[{"reconnecting":false}]})", R"({"guests":[{"reconnecting":true}]})",
         ChangeClass::Normal},
        // A volatile key marks everything below it, even under an urgent top-level key.
        {R"({"notice":{"stats":{"x":1}}})", R"({"notice":{"stats":{"x":2}}})",
         ChangeClass::Volatile},
        {R"({"stats":null})", R"({"stats":{"rttMs":1.0}})", ChangeClass::Volatile},
        // Added or removed members are never urgent by themselves.
        {R"({"status":{}})", R"({"status":{"a":1}})", ChangeClass::Normal},
        {R"({"stats":{"a":1}})", R"({"stats":{}})", ChangeClass::Normal},
        {R"({"stats":{}})", R"({"stats":{"a":1}})", ChangeClass::Volatile},
        {R"({"a":1,"b":2})", R"({"a":1})", ChangeClass::Normal},
        // Arrays of another length are one leaf change.
        {R"({"holder":[1]})", R"({"holder":[1,2]})", ChangeClass::Urgent},
        {R"({"v":1})", R"({"v":1.0})", ChangeClass::Normal},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_change(json(c.old_view), json(c.new_view)), c.want)
            << c.old_view << " -> " << c.new_view;
    }
}

TEST(IsGuestFullscreen, OnlyAConnectedGuestWithTheFlag) {
    struct Case {
        const char* view;
        bool want;
    };
    const Case cases[] = {
        {R"({"kind":"guest","status":"connected","fullscreen":true})", true},
        {R"({"kind":"guest","status":"connected","fullscreen":false})", false},
        {R"({"kind":"guest","status":"joining","fullscreen":true})", false},
        {R"({"kind":"host","status":"connected","fullscreen":true})", false},
        {R"({"kind":"guest","status":"connected","fullscreen":1})", false},
        {R"({"kind":"guest","status":"connected"})", false},
        {R"([1])", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_guest_fullscreen(json(c.view)), c.want) << c.view;
    }
}

// One window on a clock we move by hand. Each step offers a view, lets the deadline fire
// ("timeout": what the thread does when its wait ends) or asks for a resync.
struct Step {
    int t_ms;
    const char* action; // a view's JSON, "timeout" or "resync"
    const char* want;   // describe() of the result
    int deadline_ms;    // -1 when no deadline is set afterwards
};

void run(ViewPublisher& p, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        const std::string action = s.action;
        std::optional<SessionEvent> event;
        if (action == "timeout") {
            ASSERT_TRUE(p.deadline.has_value() && *p.deadline <= at_ms(s.t_ms)) << s.t_ms;
            event = emit_now(p, at_ms(s.t_ms));
        } else if (action == "resync") {
            event = resync_view(p, at_ms(s.t_ms));
        } else {
            event = publish_view(p, json(action), at_ms(s.t_ms));
        }
        EXPECT_EQ(describe(event), s.want) << "at " << s.t_ms << " ms: " << action;
        const std::optional<Instant> deadline =
            s.deadline_ms < 0 ? std::nullopt : std::optional<Instant>(at_ms(s.deadline_ms));
        EXPECT_EQ(p.deadline, deadline) << "at " << s.t_ms << " ms";
    }
}

TEST(Throttle, Timeline) {
    ViewPublisher p("toolbar", false);
    run(p, {
               {0, R"({"kind":"host","status":"live","n":"a","stats":1})",
                R"(full 1 {"kind":"host","n":"a","stats":1,"status":"live"})", -1},
               // Normal change 10 ms after the last event: due at 33.
               {10, R"({"kind":"host","status":"live","n":"b","stats":1})", "-", 33},
               // Adding a volatile change keeps the class Normal and the deadline.
               {20, R"({"kind":"host","status":"live","n":"b","stats":2})", "-", 33},
               // One patch carries both changes.
               {33, "timeout", R"(patch 2 {"n":"b","stats":2})", -1},
               // Volatile only, 50 ms after: due at 133.
               {83, R"({"kind":"host","status":"live","n":"b","stats":3})", "-", 133},
               // A normal change 60 ms after: 33 ms have passed, so at once, with the figure.
               {93, R"({"kind":"host","status":"live","n":"c","stats":3})",
                R"(patch 3 {"n":"c","stats":3})", -1},
               // Urgent 1 ms after the last event: at once.
               {94, R"({"kind":"host","status":"error","n":"c","stats":3})",
                R"(patch 4 {"status":"error"})", -1},
               // Normal 40 ms after: at once.
               {134, R"({"kind":"host","status":"error","n":"d","stats":3})",
                R"(patch 5 {"n":"d"})", -1},
               // Deferred, then a view equal to the base discards it and its deadline.
               {140, R"({"kind":"host","status":"error","n":"e","stats":3})", "-", 167},
               {150, R"({"kind":"host","status":"error","n":"d","stats":3})", "-", -1},
               // A removed member is Normal and goes whole.
               {200, R"({"kind":"host","status":"error","n":"d"})",
                R"(full 6 {"kind":"host","n":"d","status":"error"})", -1},
               // Volatile-only changes at most every 100 ms; a later volatile view never moves the
               // deadline, a normal one moves it earlier.
               {210, R"({"kind":"host","status":"error","n":"d","stats":9})", "-", 300},
               {220, R"({"kind":"host","status":"error","n":"f","stats":9})", "-", 233},
               {233, "timeout", R"(patch 7 {"n":"f","stats":9})", -1},
               // A change of kind goes out whole at once.
               {234, R"({"kind":"idle"})", R"(full 8 {"kind":"idle"})", -1},
               // Resync: the last sent view whole with the next number.
               {235, "resync", R"(full 9 {"kind":"idle"})", -1},
           });
}

TEST(Throttle, ResyncSendsThePendingViewOrNothing) {
    ViewPublisher p("toolbar", false);
    run(p, {
               {0, "resync", "-", -1},
               {1, R"({"kind":"idle","x":1})", R"(full 1 {"kind":"idle","x":1})", -1},
               {2, R"({"kind":"idle","x":2})", "-", 34},
               {3, "resync", R"(full 2 {"kind":"idle","x":2})", -1},
               {50, R"({"kind":"idle","x":3})", R"(patch 3 {"x":3})", -1},
           });
}

TEST(Throttle, FullscreenHoldsAllButUrgentChangesForMain) {
    auto view = [](bool fullscreen, int q, const char* holder) {
        return std::string(R"({"kind":"guest","status":"connected","fullscreen":)") +
               (fullscreen ? "true" : "false") + R"(,"holder":)" + holder + R"(,"q":)" +
               std::to_string(q) + "}";
    };
    const std::string windowed = view(false, 1, "null");
    const std::string full1 = view(true, 1, "null");
    const std::string full2 = view(true, 2, "null");
    const std::string urgent = view(true, 2, "4");
    const std::string full3 = view(true, 3, "4");
    const std::string back = view(false, 3, "4");
    ViewPublisher main("main", true);
    run(main,
        {
            {0, windowed.c_str(),
             R"(full 1 {"fullscreen":false,"holder":null,"kind":"guest","q":1,"status":"connected"})",
             -1},
            {1, full1.c_str(), R"(patch 2 {"fullscreen":true})", -1},
            // A normal change is held without a deadline.
            {100, full2.c_str(), "-", -1},
            // A resync waits too.
            {101, "resync", "-", -1},
            // An urgent change lets the held view out, whole because of the resync.
            {102, urgent.c_str(),
             R"(full 3 {"fullscreen":true,"holder":4,"kind":"guest","q":2,"status":"connected"})",
             -1},
            {200, full3.c_str(), "-", -1},
            // Leaving fullscreen sends the whole view at once.
            {201, back.c_str(),
             R"(full 4 {"fullscreen":false,"holder":4,"kind":"guest","q":3,"status":"connected"})",
             -1},
        });
    ViewPublisher toolbar("toolbar", false);
    run(toolbar,
        {
            {0, windowed.c_str(),
             R"(full 1 {"fullscreen":false,"holder":null,"kind":"guest","q":1,"status":"connected"})",
             -1},
            {1, full1.c_str(), R"(patch 2 {"fullscreen":true})", -1},
            {100, full2.c_str(), R"(patch 3 {"q":2})", -1},
            {101, "resync",
             R"(full 4 {"fullscreen":true,"holder":null,"kind":"guest","q":2,"status":"connected"})",
             -1},
            {102, urgent.c_str(), R"(patch 5 {"holder":4})", -1},
            {110, full3.c_str(), "-", 135},
        });
    EXPECT_FALSE(toolbar.in_fullscreen);
}

} // namespace
} // namespace kt_desktop::publish
