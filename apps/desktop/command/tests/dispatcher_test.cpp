#include "kt_desktop/command/dispatcher.hpp"
#include "kt_json/reader.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace kt_desktop::command {
namespace {

// Answers of the calls, collected from whichever thread gave them.
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> texts; // "ok:<json>" or "err:<json>"

    Respond respond() {
        return [this](CommandResult r) {
            std::lock_guard lock(m);
            texts.push_back(r ? "ok:" + r->text : "err:" + rejection_json(r.error()));
            cv.notify_all();
        };
    }
    std::string wait_one() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return !texts.empty(); });
        auto t = texts.front();
        texts.erase(texts.begin());
        return t;
    }
};

std::optional<kt_json::Value> json(std::string_view text) {
    auto v = kt_json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::optional(*v) : std::nullopt;
}

// A table with one command per argument type; each echoes what it decoded.
Dispatcher typed_commands(Dispatcher::Spawn spawn = {}) {
    Dispatcher d(spawn ? spawn : [](std::function<void()> f) { std::thread(f).detach(); });
    const auto echo = [](auto decoded) -> CommandResult {
        if (!decoded) {
            return std::unexpected(decoded.error());
        }
        return Json{"\"ran\""};
    };
    d.add("open_path", RunMode::sync,
          [=](const CallContext& c) { return echo(c.args.string("path")); });
    d.add("host_grant", RunMode::sync,
          [=](const CallContext& c) { return echo(c.args.u32("pid")); });
    d.add("host_accept", RunMode::sync,
          [=](const CallContext& c) { return echo(c.args.u64("guest")); });
    d.add("preview_loop", RunMode::sync,
          [=](const CallContext& c) { return echo(c.args.boolean("value")); });
    d.add("preview_seek", RunMode::sync,
          [=](const CallContext& c) { return echo(c.args.number("fraction")); });
    d.add("guest_send_files", RunMode::sync,
          [=](const CallContext& c) { return echo(c.args.strings("paths")); });
    d.add("guest_cancel_files", RunMode::sync,
          [=](const CallContext& c) { return echo(c.args.u64s("ids")); });
    d.add("guest_zoom_window", RunMode::sync, [](const CallContext& c) -> CommandResult {
        auto id = c.args.opt_u64("id");
        if (!id) {
            return std::unexpected(id.error());
        }
        return Json{*id ? std::to_string(**id) : "null"};
    });
    d.add("preview_play", RunMode::async, [](const CallContext& c) -> CommandResult {
        auto path = c.args.string("path");
        if (!path) {
            return std::unexpected(path.error());
        }
        auto from = c.args.opt_number("from");
        if (!from) {
            return std::unexpected(from.error());
        }
        auto looping = c.args.opt_boolean("looping");
        if (!looping) {
            return std::unexpected(looping.error());
        }
        return Json{std::string(*from ? "from" : "none") + "," + (*looping ? "loop" : "none")};
    });
    return d;
}

TEST(Dispatcher, ArgumentErrorTexts) {
    const Dispatcher d = typed_commands();
    struct Case {
        std::string_view command;
        std::optional<std::string_view> args; // nothing: a byte payload
        std::string_view answer;
    } cases[] = {
        {"open_path", "{}",
         R"(err:"invalid args `path` for command `open_path`: command open_path missing required key path")"},
        {"open_path", "[1]",
         R"(err:"invalid args `path` for command `open_path`: command open_path missing required key path")"},
        {"open_path", std::nullopt,
         R"(err:"invalid args `path` for command `open_path`: command open_path expected a value for key path but the IPC call used a bytes payload")"},
        {"open_path", R"({"path":null})",
         R"(err:"invalid args `path` for command `open_path`: invalid type: null, expected a string")"},
        {"open_path", R"({"path":3})",
         R"(err:"invalid args `path` for command `open_path`: invalid type: integer `3`, expected a string")"},
        {"open_path", R"({"path":"/x","extra":1})", R"(ok:"ran")"},
        {"host_grant", R"({"pid":7})", R"(ok:"ran")"},
        {"host_grant", R"({"pid":1.0})",
         R"(err:"invalid args `pid` for command `host_grant`: invalid type: floating point `1.0`, expected u32")"},
        {"host_grant", R"({"pid":-1})",
         R"(err:"invalid args `pid` for command `host_grant`: invalid value: integer `-1`, expected u32")"},
        {"host_grant", R"({"pid":4294967296})",
         R"(err:"invalid args `pid` for command `host_grant`: invalid value: integer `4294967296`, expected u32")"},
        {"host_accept", R"({"guest":18446744073709551615})", R"(ok:"ran")"},
        {"host_accept", R"({"guest":"1"})",
         R"(err:"invalid args `guest` for command `host_accept`: invalid type: string \"1\", expected u64")"},
        {"preview_loop", R"({"value":1})",
         R"(err:"invalid args `value` for command `preview_loop`: invalid type: integer `1`, expected a boolean")"},
        {"preview_seek", R"({"fraction":1})", R"(ok:"ran")"},
        {"preview_seek", R"({"fraction":"0.5"})",
         R"(err:"invalid args `fraction` for command `preview_seek`: invalid type: string \"0.5\", expected f64")"},
        {"guest_send_files", R"({"paths":["a",2]})",
         R"(err:"invalid args `paths` for command `guest_send_files`: invalid type: integer `2`, expected a string")"},
        {"guest_cancel_files", R"({"ids":[1,-2]})",
         R"(err:"invalid args `ids` for command `guest_cancel_files`: invalid value: integer `-2`, expected u64")"},
        {"guest_zoom_window", R"({"id":null})", "ok:null"},
        {"guest_zoom_window", "{}", "ok:null"},
        {"guest_zoom_window", R"({"id":9})", "ok:9"},
        {"Login", "{}", R"(err:"Command Login not found")"},
        {"open_path ", "{}", R"(err:"Command open_path  not found")"},
    };
    for (const auto& c : cases) {
        Answers answers;
        d.dispatch(Call{std::string(c.command), c.args ? json(*c.args) : std::nullopt, "main",
                        answers.respond()});
        EXPECT_EQ(answers.wait_one(), c.answer) << c.command << " " << c.args.value_or("bytes");
    }
}

TEST(Dispatcher, AsyncCommandsAnswerFromTheirTask) {
    std::vector<std::function<void()>> queued;
    const Dispatcher d = typed_commands([&](std::function<void()> f) { queued.push_back(f); });
    Answers answers;
    EXPECT_TRUE(
        d.dispatch(Call{"preview_play", json(R"({"path":"a"})"), "main", answers.respond()}));
    EXPECT_TRUE(
        d.dispatch(Call{"preview_play", json(R"({"from":null})"), "main", answers.respond()}));
    // Nothing answered before the tasks run: decoding happens inside them.
    EXPECT_TRUE(answers.texts.empty());
    ASSERT_EQ(queued.size(), 2u);
    queued[1]();
    queued[0]();
    EXPECT_EQ(
        answers.wait_one(),
        R"(err:"invalid args `path` for command `preview_play`: command preview_play missing required key path")");
    EXPECT_EQ(answers.wait_one(), R"(ok:none,none)");
}

TEST(Dispatcher, FaultsInsideABodyRejectAsInternal) {
    Dispatcher d([](std::function<void()> f) { f(); });
    d.add("boom", RunMode::sync,
          [](const CallContext&) -> CommandResult { throw std::runtime_error("disk on fire"); });
    d.add("boom_async", RunMode::async, [](const CallContext&) -> CommandResult { throw 7; });
    d.add("fails", RunMode::sync, [](const CallContext&) -> CommandResult {
        return std::unexpected(CommandError{"bad_url", "URL invalide"});
    });
    Answers answers;
    d.dispatch(Call{"boom", json("{}"), "main", answers.respond()});
    EXPECT_EQ(answers.wait_one(), R"(err:{"code":"internal","message":"disk on fire"})");
    d.dispatch(Call{"boom_async", json("{}"), "main", answers.respond()});
    EXPECT_EQ(answers.wait_one(), R"(err:{"code":"internal","message":"unknown fault"})");
    d.dispatch(Call{"fails", json("{}"), "main", answers.respond()});
    EXPECT_EQ(answers.wait_one(), R"(err:{"code":"bad_url","message":"URL invalide"})");
}

TEST(Dispatcher, NamesAreRegisteredOnce) {
    Dispatcher d([](std::function<void()> f) { f(); });
    d.add("bootstrap", RunMode::async,
          [](const CallContext&) { return CommandResult(null_json()); });
    EXPECT_THROW(d.add("bootstrap", RunMode::sync,
                       [](const CallContext&) { return CommandResult(null_json()); }),
                 std::logic_error);
}

} // namespace
} // namespace kt_desktop::command
