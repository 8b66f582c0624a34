#include "kt_desktop/api/credential_store.hpp"
#include "kt_desktop/app/wiring.hpp"
#include "kt_desktop/settings/file.hpp"
#include "kt_desktop/settings/write.hpp"
#include "kt_desktop/shell/config.hpp"
#include "kt_desktop/version.hpp"
#include "kt_json/reader.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kt_desktop::app {
namespace {

using command::Call;
using command::CommandResult;
using command::Dispatcher;
using command::rejection_json;

namespace fs = std::filesystem;

struct Emitted {
    std::string event;
    std::optional<std::string> target;
    std::string payload;
};

class SettingsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kt-app-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        state_ = std::make_shared<AppState>(dir_, settings::Settings::defaults());
        // Nothing listens on port 1: a request fails at once with "network".
        api::ApiOptions options;
        options.store = std::make_shared<api::MemoryCredentialStore>();
        auto client = api::Api::create("http://127.0.0.1:1", std::move(options));
        ASSERT_TRUE(client) << client.error();
        state_->api = std::move(*client);
        wire_commands(
            dispatcher_, state_,
            [this](std::string_view e, std::optional<std::string_view> t, std::string p) {
                emitted_.push_back({std::string(e),
                                    t ? std::optional(std::string(*t)) : std::nullopt,
                                    std::move(p)});
            },
            SettingsEffects{[this](bool on) -> std::expected<void, std::string> {
                autostart_.push_back(on);
                return std::unexpected(std::string("no autostart folder"));
            }});
    }
    void TearDown() override {
        ::chmod(dir_.c_str(), 0700);
        fs::remove_all(dir_);
    }

    std::string call(std::string command, std::string_view args) {
        return call_on(dispatcher_, std::move(command), args);
    }
    static std::string call_on(const Dispatcher& dispatcher, std::string command,
                               std::string_view args) {
        std::string answer;
        auto v = kt_json::parse(args);
        dispatcher.dispatch(Call{std::move(command), *v, "main", [&](CommandResult r) {
                                     answer =
                                         r ? "ok:" + r->text : "err:" + rejection_json(r.error());
                                 }});
        return answer;
    }

    fs::path dir_;
    std::shared_ptr<AppState> state_;
    Dispatcher dispatcher_{[](std::function<void()> f) { f(); }};
    std::vector<Emitted> emitted_;
    std::vector<bool> autostart_;
};

// The maintenance services answer under their own names, with their own refusals.
TEST_F(SettingsCommands, MaintenanceCommandsAreWired) {
    for (const char* name :
         {"pick_folder", "pick_files", "diagnostics", "network_check", "export_report",
          "update_check", "update_install", "integrations_status", "integrations_install",
          "integrations_install_system"}) {
        EXPECT_TRUE(dispatcher_.contains(name)) << name;
    }
    EXPECT_EQ(call("update_install", "{}"),
              R"(err:{"code":"update","message":"Aucune mise à jour en attente."})");
    EXPECT_TRUE(call("integrations_status", "{}").starts_with(R"(ok:[{"id":"plugin")"));
}

TEST_F(SettingsCommands, HistoryCommandsAnswerTheStoreAndReportAFailedClear) {
    // A history left by an earlier run is what a new program answers.
    std::ofstream(dir_ / "history.json")
        << R"({"sessions":[{"code":"ABC-123","hostName":"Studio","daw":null,"at":5}],)"
        << R"("guests":[{"name":"Gina","at":7}]})";
    auto state = std::make_shared<AppState>(dir_, settings::Settings::defaults());
    Dispatcher dispatcher{[](std::function<void()> f) { f(); }};
    wire_commands(
        dispatcher, state, [](auto, auto, std::string) {}, SettingsEffects{});
    EXPECT_EQ(call_on(dispatcher, "history_get", "{}"),
              R"(ok:{"sessions":[{"code":"ABC-123","hostName":"Studio","daw":null,"at":5}],)"
              R"("guests":[{"name":"Gina","at":7}]})");

    // A clear that cannot save says so, and the lists are empty all the same: a folder stands
    // where the temporary file goes (root ignores permissions, not this).
    fs::create_directories(dir_ / "history.json.tmp" / "blocker");
    const std::string refused = call_on(dispatcher, "history_clear", "{}");
    fs::remove_all(dir_ / "history.json.tmp");
    EXPECT_TRUE(refused.starts_with(R"(err:{"code":"io","message":")")) << refused;
    EXPECT_EQ(call_on(dispatcher, "history_get", "{}"), R"(ok:{"sessions":[],"guests":[]})");
    EXPECT_EQ(call_on(dispatcher, "history_clear", "{}"), R"(ok:{"sessions":[],"guests":[]})");
    EXPECT_TRUE(fs::exists(dir_ / "history.json"));
}

// A server client that could not be built at start-up leaves no command unknown: the account
// commands say the server cannot be reached, and the network check still runs.
TEST_F(SettingsCommands, WithoutTheServersClientAccountCommandsStillAnswer) {
    auto state = std::make_shared<AppState>(dir_, settings::Settings::defaults());
    Dispatcher dispatcher{[](std::function<void()> f) { f(); }};
    wire_commands(
        dispatcher, state, [](auto, auto, std::string) {}, SettingsEffects{});
    const std::string unreachable =
        R"x(err:{"code":"network","message":"Serveur injoignable (client HTTP indisponible)"})x";
    const struct {
        const char* name;
        const char* args;
    } calls[] = {
        {"login", R"({"email":"a@b.c","password":"p"})"},
        {"register", R"({"email":"a@b.c","password":"p","displayName":"A"})"},
        {"logout", "{}"},
        {"forgot_password", R"({"email":"a@b.c"})"},
        {"reset_password", R"({"token":"t","password":"p"})"},
        {"change_email", R"({"email":"a@b.c","password":"p"})"},
        {"change_password", R"({"current":"p","password":"q"})"},
        {"delete_account", R"({"password":"p"})"},
        {"refresh_me", "{}"},
    };
    for (const auto& c : calls) {
        ASSERT_TRUE(dispatcher.contains(c.name)) << c.name;
        EXPECT_EQ(call_on(dispatcher, c.name, c.args), unreachable) << c.name;
    }
    EXPECT_TRUE(dispatcher.contains("network_check"));
}

TEST_F(SettingsCommands, BootstrapHandsOutPendingLinksOnce) {
    state_->pending_join.set("ABC-123");
    const auto first = kt_json::parse(call("bootstrap", "{}").substr(3));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first->find("version")->as_string(), "0.2.1");
    EXPECT_EQ(*first->find("pendingJoin")->as_string(), "ABC-123");
    EXPECT_TRUE(first->find("pendingReset")->is_null());
    EXPECT_TRUE(first->find("user")->is_null());
    EXPECT_EQ(*first->find("session")->find("kind")->as_string(), "idle");
    EXPECT_EQ(*first->find("offline")->as_bool(), false);
    EXPECT_TRUE(first->find("settings")->is_object());
    const auto second = kt_json::parse(call("bootstrap", "{}").substr(3));
    EXPECT_TRUE(second->find("pendingJoin")->is_null());
}

// `bootstrap` reads the version from the configuration the program carries; the log's start
// line and the account client's User-Agent read the constant generated from the same file. A
// second place that writes the version would show here as two texts.
TEST(Version, OneTextForTheLogTheAccountClientAndBootstrap) {
    EXPECT_EQ(shell::app_version(), kProgramVersion);
}

// The nine account commands are in the table and reach the server's client: a sign-in answers
// with the client's own failure, not "Command login not found".
TEST_F(SettingsCommands, AccountCommandsReachTheServersClient) {
    struct Case {
        const char* command;
        const char* args;
        const char* answer_start;
    };
    const Case cases[] = {
        {"login", R"({"email":"a@b.c","password":"secret12"})", R"(err:{"code":"network")"},
        {"register", R"({"email":"a@b.c","password":"secret12","displayName":"Ana"})",
         R"(err:{"code":"network")"},
        {"forgot_password", R"({"email":" a@b.c "})", R"(err:{"code":"network")"},
        {"reset_password", R"({"token":"t","password":"secret12"})", R"(err:{"code":"network")"},
        // Nobody is signed in: refused before anything is sent.
        {"change_email", R"({"password":"p","newEmail":"n@b.c"})", R"(err:{"code":"unauthorized")"},
        {"change_password", R"({"currentPassword":"p","newPassword":"secret12"})",
         R"(err:{"code":"unauthorized")"},
        {"delete_account", R"({"password":"p"})", R"(err:{"code":"unauthorized")"},
        {"refresh_me", "{}", R"(err:{"code":"unauthorized")"},
        {"logout", "{}", "ok:null"},
        // Arguments are read by their interface names.
        {"login", R"({"email":"a@b.c"})", "err:\"invalid args `password` for command `login`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_TRUE(dispatcher_.contains(c.command));
        const std::string answer = call(c.command, c.args);
        EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
    }
}

// The account goes only once no session is in the slot, whatever the last view still shows.
TEST_F(SettingsCommands, DeleteAccountWaitsForTheSlotToEmpty) {
    const std::string busy =
        R"(err:{"code":"busy","message":"Quittez la session avant de supprimer le compte."})";
    session::HostSessionState ended;
    ended.status = session::HostStatus::error;
    ASSERT_TRUE(state_->session_state->store(state_->session_state->begin(), ended));
    EXPECT_TRUE(
        call("delete_account", R"({"password":"p"})").starts_with(R"(err:{"code":"unauthorized")"));
    auto [tx, rx] = kt_core::Channel<host::HostTaskCommand>::unbounded();
    ASSERT_TRUE(state_->session_slot->put_host(std::move(tx)));
    EXPECT_EQ(call("delete_account", R"({"password":"p"})"), busy);
}

// Saving syncs the file to disk: it runs as a task off the calling (window) thread, which gets
// its answer when the task is done.
TEST_F(SettingsCommands, SaveRunsOffTheCallingThread) {
    std::vector<std::function<void()>> tasks;
    Dispatcher queued([&](std::function<void()> f) { tasks.push_back(std::move(f)); });
    wire_commands(
        queued, state_, [](std::string_view, std::optional<std::string_view>, std::string) {},
        SettingsEffects{});
    std::string answer;
    queued.dispatch(Call{"save_settings", *kt_json::parse(R"({"settings":{"volume":0.25}})"),
                         "main", [&](CommandResult r) {
                             answer = r ? "ok:" + r->text : "err:" + rejection_json(r.error());
                         }});
    EXPECT_TRUE(answer.empty()) << "answered on the calling thread: " << answer;
    ASSERT_EQ(tasks.size(), 1U);
    tasks.front()();
    EXPECT_TRUE(answer.starts_with("ok:")) << answer;
    EXPECT_EQ(state_->settings.current().volume, 0.25F);
}

TEST_F(SettingsCommands, SaveNormalisesStoresAndAnnounces) {
    const std::string answer =
        call("save_settings", R"({"settings":{"audioQuality":"lossy","launchAtStartup":true}})");
    ASSERT_TRUE(answer.starts_with("ok:")) << answer;
    const auto stored = state_->settings.current();
    EXPECT_EQ(stored.audio_quality, "studio"); // normalised
    EXPECT_TRUE(stored.launch_at_startup);
    EXPECT_EQ(answer.substr(3), settings::to_compact_text(stored));
    // Written to the data folder (the file always carries the current revision).
    EXPECT_EQ(settings::to_file_text(settings::load(dir_)), settings::to_file_text(stored));
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(emitted_[0].event, "settings");
    EXPECT_FALSE(emitted_[0].target);
    EXPECT_EQ(emitted_[0].payload, answer.substr(3));
    // A failing autostart change is logged and does not fail the command.
    EXPECT_EQ(autostart_, std::vector<bool>{true});
    // Unchanged: the entry is not touched again.
    call("save_settings", R"({"settings":{"launchAtStartup":true}})");
    EXPECT_EQ(autostart_.size(), 1u);
}

TEST_F(SettingsCommands, SaveRefusesBadArgumentsBeforeAnything) {
    EXPECT_EQ(
        call("save_settings", R"({"settings":{"volume":"loud"}})"),
        R"(err:"invalid args `settings` for command `save_settings`: invalid type: string \"loud\", expected f32")");
    EXPECT_EQ(
        call("save_settings", "{}"),
        R"(err:"invalid args `settings` for command `save_settings`: command save_settings missing required key settings")");
    EXPECT_TRUE(emitted_.empty());
    EXPECT_FALSE(fs::exists(dir_ / "settings.json"));
}

TEST_F(SettingsCommands, FailedSaveChangesNothing) {
    if (::geteuid() == 0) {
        // root writes into a read-only folder; make the target a folder instead.
        fs::create_directories(dir_ / "settings.json.tmp");
    } else {
        ::chmod(dir_.c_str(), 0500);
    }
    const auto before = state_->settings.current();
    const std::string answer = call("save_settings", R"({"settings":{"muted":true}})");
    EXPECT_TRUE(answer.starts_with(R"(err:{"code":"io","message":")")) << answer;
    EXPECT_EQ(state_->settings.current(), before);
    EXPECT_TRUE(emitted_.empty());
}

TEST_F(SettingsCommands, DefaultPathsFollowTheSettings) {
    // A record as loaded, not yet normalised: the path is read through the settings' own rule.
    auto loaded = settings::Settings::defaults();
    loaded.inbox_dir = "  /music/in  ";
    Dispatcher dispatcher{[](std::function<void()> f) { f(); }};
    wire_commands(
        dispatcher, std::make_shared<AppState>(dir_, loaded),
        [](std::string_view, std::optional<std::string_view>, std::string) {}, SettingsEffects{});
    const auto v = kt_json::parse(call_on(dispatcher, "default_paths", "{}").substr(3));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->find("inbox")->as_string(), "/music/in");
    EXPECT_TRUE(v->find("downloads")->is_string());
    EXPECT_TRUE(v->find("logs")->is_string());
}

} // namespace
} // namespace kt_desktop::app
