// The program's command side without its windows: the same application state and command table
// as kestrune, on the real session tasks and engines, driven one call per line on stdin the way
// the interface's bridge calls it, with what the windows would receive printed on stdout:
//   in:  <id> <command> <JSON arguments>
//   out: "ready", "answer <id> ok <JSON>", "answer <id> err <JSON>",
//        "event <window or *> <event name> <JSON payload>"
// Two more lines count what the process runs: "baseline" takes its threads and descriptors, and
// "settle" answers "settled" once they are back to at most that many (within 10 s), else
// "unsettled <what stayed>". When its input closes it quits as the program does, ending a
// running session, and says "exit <session tasks left running>".
// The refresh token stays in memory: the tests' machines have no system credential store.
// Usage: kt_session_peer SERVER_URL DATA_DIR

#include "kt_core/thread.hpp"
#include "kt_desktop/api/credential_store.hpp"
#include "kt_desktop/app/session_commands.hpp"
#include "kt_desktop/app/state.hpp"
#include "kt_desktop/app/wiring.hpp"
#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/settings/file.hpp"
#include "kt_json/reader.hpp"
#include "kt_test_support/process_counts.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace {

using namespace kt_desktop;

std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kt_session_peer SERVER_URL DATA_DIR\n");
        return 2;
    }
    // The settings file of the data folder as the program reads it, on the test's server.
    auto loaded = settings::load(argv[2]);
    loaded.server_url = argv[1];
    api::ApiOptions options;
    options.store = std::make_shared<api::MemoryCredentialStore>();
    auto client = api::Api::create(loaded.server_url, std::move(options));
    if (!client) {
        std::fprintf(stderr, "account client: %s\n", client.error().c_str());
        return 1;
    }
    auto state = std::make_shared<app::AppState>(argv[2], std::move(loaded));
    state->api = std::move(*client);

    kt_core::ThreadPool blocking("blocking", 8);
    command::Dispatcher dispatcher(
        [&blocking](std::function<void()> task) { (void)blocking.execute(std::move(task)); });
    const app::Emit emit = [](std::string_view event, std::optional<std::string_view> target,
                              std::string payload) {
        say("event " + std::string(target.value_or("*")) + " " + std::string(event) + " " +
            payload);
    };
    app::wire_commands(dispatcher, state, emit, app::SettingsEffects{});
    say("ready");

    kt_test_support::ProcessCounts baseline = kt_test_support::ProcessCounts::now();
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "baseline") {
            baseline = kt_test_support::ProcessCounts::now();
            say("baseline");
            continue;
        }
        if (line == "settle") {
            const std::string left =
                kt_test_support::settles_to(baseline, std::chrono::seconds(10));
            say(left.empty() ? std::string("settled") : "unsettled " + left);
            continue;
        }
        const auto first = line.find(' ');
        const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos) {
            say("error expected: <id> <command> <JSON arguments>");
            continue;
        }
        const std::string id = line.substr(0, first);
        auto args = kt_json::parse(std::string_view(line).substr(second + 1));
        if (!args) {
            say("answer " + id + " err \"unreadable arguments\"");
            continue;
        }
        dispatcher.dispatch(
            command::Call{line.substr(first + 1, second - first - 1), std::move(*args), "main",
                          [id](command::CommandResult result) {
                              say("answer " + id +
                                  (result ? " ok " + result->text
                                          : " err " + command::rejection_json(result.error())));
                          }});
    }
    // The input closing is the program quitting: a running session ends as kestrune ends it.
    const std::size_t left =
        app::end_sessions_at_exit(*state->session_slot, *state->session_threads);
    say("exit " + std::to_string(left));
    return 0;
}
