/*
 * Checks the desktop commands from JSON arguments to JSON answer, with the desktop replaced by
 * recording callbacks, and show_notification against a real service on a private bus. The Commands
 * fixture runs each task at once inside dispatch, so an answer is there when the call returns. Its
 * log_ holds everything opened, notified and shown, in order, which also proves what a refused
 * command did not do. The MIDI test queues tasks instead, to show that the caller is not held.
 */
#include "kt_desktop/native/app_commands.hpp"
#include "kt_json/reader.hpp"
#include "kt_test_support/child.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kt_desktop;
using namespace kt_desktop::native;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AppCommands, ClippingRule) {
    const std::string hundred(100, 'a');
    // The rows cover one character past the limit, exactly the limit, folding with blanks at both
    // ends, multi-byte characters, a cut after a counted blank, a wide blank and the empty text.
    const struct {
        std::string text;
        std::size_t limit;
        std::string shown;
    } cases[] = {
        {hundred, 64, std::string(63, 'a') + "\u2026"},
        {std::string(64, 'b'), 64, std::string(64, 'b')},
        {"  deux   mots\n\net\tplus  ", 64, "deux mots et plus"},
        // Characters, not bytes: 65 "é" are cut to 63 and "…".
        {[] {
             std::string s;
             // 65 characters are 130 bytes, so a limit counted in bytes would cut far too early.
             for (int i = 0; i < 65; ++i) {
                 s += "\u00e9";
             }
             return s;
         }(),
         64,
         [] {
             std::string s;
             for (int i = 0; i < 63; ++i) {
                 s += "\u00e9";
             }
             return s + "\u2026";
         }()},
        // A blank counts: "abc def" is 7 characters; at 6 it keeps "abc d".
        {"abc def", 6, "abc d\u2026"},
        {"abc\u3000def", 7, "abc def"},
        {"", 180, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clip_text(c.text, c.limit), c.shown) << c.text;
    }
}

// A program with its state registered, and everything it opens, notifies and shows recorded.
class Commands : public ::testing::Test {
protected:
    // Only the callbacks these tests reach are set; start_drag stays empty because StartFileDrag
    // brings its own dispatcher and services.
    void SetUp() override {
        // mkdtemp writes the chosen name into its argument, so this has to be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/kt-native-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        state_ = std::make_shared<app::AppState>(dir_, settings::Settings{});
        AppCommandServices services;
        // Reads state_ at each call, so a test can put another state in place after the commands
        // are registered.
        services.state = [this] { return state_; };
        services.actions.state = [this] { return state_; };
        // No applier, so the mute action would change nothing in this fixture.
        services.actions.applier = [] { return nullptr; };
        services.actions.bring_main_forward = [this] { log_.push_back("forward"); };
        services.actions.emit_to_main = [this](std::string_view event, std::string payload) {
            log_.push_back(std::string(event) + " " + payload);
        };
        services.has_attention = [this] { return attention_; };
        services.notify = [this](const std::string& title,
                                 const std::string& body) -> std::expected<void, std::string> {
            if (notify_fails_) {
                return std::unexpected(std::string("no notification service"));
            }
            log_.push_back("notify " + title + " / " + body);
            return {};
        };
        services.open = [this](const std::string& target) -> std::expected<void, std::string> {
            log_.push_back("open " + target);
            return {};
        };
        // Inbox is named but not created, so a test can see open_path create it.
        services.own_folders = [this] { return std::vector<fs::path>{dir_ / "Inbox"}; };
        register_app_commands(dispatcher_, std::move(services));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The answer's JSON, or the rejection's.
    std::string call(const std::string& command, const std::string& args) {
        auto parsed = kt_json::parse(args);
        // Stays in place when a command never answers, so the comparison fails with a readable
        // text.
        std::string out = "(no answer)";
        dispatcher_.dispatch(
            command::Call{command, std::move(*parsed), "main", [&](command::CommandResult r) {
                              out = r ? r->text : command::rejection_json(r.error());
                          }});
        return out;
    }

    fs::path dir_;
    std::shared_ptr<app::AppState> state_;
    // Runs async tasks on the spot, in the calling thread.
    command::Dispatcher dispatcher_{[](std::function<void()> f) { f(); }};
    std::vector<std::string> log_;
    bool attention_ = false;
    bool notify_fails_ = false;
};

// The category is one whose flag is on by default, so the first row is silent only because of the
// attention flag, and the next two only because of their category word.
TEST_F(Commands, Notify) {
    const struct {
        bool attention;
        const char* args;
        const char* answer;
    } cases[] = {
        {true, R"({"category":"files","title":"t","body":"b"})", "false"},
        {false, R"({"category":"Files","title":"t","body":"b"})", "false"},
        {false, R"({"category":"nope","title":"t","body":"b"})", "false"},
        {false, R"({"category":"files","title":"  Fichier   reçu ","body":"a\nb"})", "true"},
    };
    for (const auto& c : cases) {
        attention_ = c.attention;
        EXPECT_EQ(call("notify", c.args), c.answer) << c.args;
    }
    // A single entry for four calls: the silent ones never reached the service. The text arrives
    // with its white space folded, the line break included.
    EXPECT_EQ(log_, std::vector<std::string>{"notify Fichier reçu / a b"});

    auto s = state_->settings.current();
    s.notifications.files = false;
    // Same folder, changed settings. With only the files flag off, files falls silent while guests
    // still goes out.
    state_ = std::make_shared<app::AppState>(dir_, s);
    EXPECT_EQ(call("notify", R"({"category":"files","title":"t","body":"b"})"), "false");
    EXPECT_EQ(call("notify", R"({"category":"guests","title":"t","body":"b"})"), "true");
    // A failing service is an error with its text, unlike the plain false of a notification that
    // was held back.
    notify_fails_ = true;
    EXPECT_EQ(call("notify", R"({"category":"guests","title":"t","body":"b"})"),
              R"({"code":"notify","message":"no notification service"})");
}

TEST_F(Commands, OpenPathCreatesOnlyTheProgramsOwnFolders) {
    // The program's inbox opens even before it exists.
    EXPECT_EQ(call("open_path", R"({"path":")" + (dir_ / "Inbox").native() + R"("})"), "null");
    EXPECT_TRUE(fs::is_directory(dir_ / "Inbox"));
    // A missing file is an error, not a new empty folder.
    const auto missing = dir_ / "song.wav";
    EXPECT_EQ(call("open_path", R"({"path":")" + missing.native() + R"("})"),
              R"({"code":"open","message":")" + missing.native() +
                  R"(: No such file or directory"})");
    // The refusal must leave the disk untouched as well as give the error.
    EXPECT_FALSE(fs::exists(missing));
    // Shell metacharacters and a leading "-" reach the opener as one absolute argument.
    const auto odd = dir_ / "-a $(id); `x` & b.wav";
    std::ofstream(odd) << "x";
    const std::string odd_json = R"({"path":")" + odd.native() + R"("})";
    EXPECT_EQ(call("open_path", odd_json), "null");
    // The item is a file, so its folder is what gets opened.
    EXPECT_EQ(call("reveal_path", odd_json), "null");
    EXPECT_EQ(call("reveal_path", R"({"path":"relative/nowhere"})"),
              R"({"code":"open","message":"relative/nowhere: No such file or directory"})");
    // Three entries for five calls: neither the missing file nor the relative path reached the
    // opener. The odd name appears unquoted and unescaped.
    EXPECT_EQ(log_, (std::vector<std::string>{"open " + (dir_ / "Inbox").native(),
                                              "open " + odd.native(), "open " + dir_.native()}));
}

TEST_F(Commands, AppActionAndLegalPages) {
    // Action names are case-sensitive.
    EXPECT_EQ(call("app_action", R"({"action":"Mute"})"),
              R"({"code":"bad_action","message":"Action inconnue."})");
    EXPECT_EQ(call("app_action", R"({"action":"palette"})"), "null");
    // Without a guest session only the window part happens.
    EXPECT_EQ(log_, (std::vector<std::string>{"forward", "shortcut \"palette\""}));
    // Fullscreen concerns the guest session alone: it answers null without one and touches no
    // window, so the log keeps its two entries.
    EXPECT_EQ(call("app_action", R"({"action":"fullscreen"})"), "null");
    EXPECT_EQ(log_.size(), 2u);

    log_.clear();
    EXPECT_EQ(call("open_legal", R"({"page":"cookies","lang":"fr"})"),
              R"({"code":"bad_page","message":"Page inconnue"})");
    // Without an account client there is no server address: no URL to open.
    EXPECT_EQ(call("open_legal", R"({"page":"privacy","lang":"FR"})"),
              R"({"code":"bad_url","message":"URL invalide"})");
    // Two trailing slashes, to show that the address is joined with exactly one.
    auto api = api::Api::create("http://127.0.0.1:9//");
    ASSERT_TRUE(api.has_value());
    state_->api = std::move(*api);
    // "FR" is not "fr", so the English page is opened.
    EXPECT_EQ(call("open_legal", R"({"page":"privacy","lang":"FR"})"), "null");
    EXPECT_EQ(call("open_legal", R"({"page":"terms","lang":"fr"})"), "null");
    EXPECT_EQ(log_, (std::vector<std::string>{"open http://127.0.0.1:9/legal/privacy?lang=en",
                                              "open http://127.0.0.1:9/legal/terms?lang=fr"}));
}

TEST_F(Commands, StartFileDrag) {
    // The names hold a blank and a percent sign, both of which must be escaped in a URI.
    const auto a = dir_ / "a b.wav";
    const auto b = dir_ / "50%.mid";
    // Needs a folder of its own, so that c.wav exists and fails only for its different parent.
    fs::create_directories(dir_ / "other");
    const auto c = dir_ / "other" / "c.wav";
    for (const auto& p : {a, b, c}) {
        std::ofstream(p) << "x";
    }
    const auto json = [](std::vector<fs::path> paths) {
        std::string out = R"({"paths":[)";
        for (std::size_t i = 0; i < paths.size(); ++i) {
            out += (i ? ",\"" : "\"") + paths[i].native() + "\"";
        }
        return out + "]}";
    };
    // What the drag on the event loop answers, or nothing when the job is dropped unrun.
    std::optional<std::expected<bool, std::string>> outcome;
    std::vector<std::string> dragged;
    StartDrag start = [&](std::vector<std::string> uris,
                          std::function<void(std::expected<bool, std::string>)> done) {
        dragged = uris;
        // With no outcome set, done goes out of scope uncalled, just as when the event loop drops
        // the job.
        if (outcome) {
            done(*outcome);
        }
    };
    // The task runs inline, so the handler waits for its answer in this very thread; the stub has
    // to settle or drop the callback before it returns.
    command::Dispatcher dispatcher([](std::function<void()> f) { f(); });
    AppCommandServices services;
    // A generic lambda passes both arguments on by move. No copy of done may stay behind, or the
    // dropped case would wait for ever.
    services.start_drag = [&](auto uris, auto done) { start(std::move(uris), std::move(done)); };
    register_app_commands(dispatcher, std::move(services));
    const auto call = [&](const std::string& args) {
        std::string out;
        dispatcher.dispatch(command::Call{
            "start_file_drag", *kt_json::parse(args), "main", [&](command::CommandResult r) {
                out = r ? r->text : command::rejection_json(r.error());
            }});
        return out;
    };
    const std::string drag_error = R"({"code":"drag","message":")";
    // The outcome column is used only where the paths pass the checks. In the last three rows it
    // is set to false, yet the answer is an error, because the drag is refused before it starts.
    const struct {
        std::string args;
        std::optional<std::expected<bool, std::string>> outcome;
        std::string answer;
    } cases[] = {
        {json({a, b}), false, R"("dropped")"},
        {json({a}), true, R"("cancelled")"},
        {json({a}), std::unexpected(std::string("drag failed: pointer grab broken")),
         drag_error + R"(drag failed: pointer grab broken"})"},
        {json({a}), std::nullopt, drag_error + R"(channel closed"})"},
        {R"({"paths":[]})", false, drag_error + R"(no file"})"},
        {json({a, dir_ / "gone.wav"}), false,
         drag_error + (dir_ / "gone.wav").native() + R"(: introuvable"})"},
        {json({a, c}), false, drag_error + R"(files must share a folder"})"},
    };
    for (const auto& c : cases) {
        outcome = c.outcome;
        // Cleared for each row, so the check after the loop speaks of the last one, the files from
        // two folders.
        dragged.clear();
        EXPECT_EQ(call(c.args), c.answer) << c.args;
    }
    // Only checked paths start a drag, as URIs.
    EXPECT_TRUE(dragged.empty());
    // The loop's last row left a refusal behind, so one valid drag is run again to look at the
    // URIs and their order.
    outcome = false;
    call(json({a, b}));
    EXPECT_EQ(dragged, (std::vector<std::string>{"file://" + dir_.native() + "/a%20b.wav",
                                                 "file://" + dir_.native() + "/50%25.mid"}));
}

// A private session bus with a notification service that records what it is asked to show.
class NotificationService {
public:
    // Starts the bus, points this process at it, then starts the service on it. A step that fails
    // leaves ready_ false, and the test reports it through ready().
    explicit NotificationService(bool markup) {
        char pattern[] = "/tmp/kt-notify-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        kt_test_support::ChildOptions bus_options;
        // --nofork keeps the daemon as a direct child, and --print-address=1 writes its address to
        // standard output, where the next step reads it.
        bus_options.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
        bus_options.pipe_stdin = false;
        if (auto bus = kt_test_support::ChildProcess::spawn(std::move(bus_options))) {
            bus_.emplace(std::move(*bus));
        } else {
            return;
        }
        // The address has to be in the environment before the service starts, which finds the bus
        // through it, and before this process first connects to a session bus.
        const auto address = bus_->read_line(10s);
        if (!address || address->empty()) {
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        kt_test_support::ChildOptions server_options;
        server_options.argv = {"/usr/bin/python3", KT_NOTIFICATION_SERVER,
                               (dir_ / "record.jsonl").native(), markup ? "markup" : "plain"};
        server_options.pipe_stdin = false;
        if (auto server = kt_test_support::ChildProcess::spawn(std::move(server_options))) {
            server_.emplace(std::move(*server));
            // Waiting for this line keeps a notification from being sent before the service can
            // take it.
            ready_ = server_->read_line(20s) == "ready";
        }
    }
    ~NotificationService() { fs::remove_all(dir_); }
    bool ready() const { return ready_; }
    // Reads the whole file at each call, one JSON object per line in order of arrival; a file not
    // yet written gives an empty string.
    std::string record() const {
        std::ifstream in(dir_ / "record.jsonl");
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    fs::path dir_;
    std::optional<kt_test_support::ChildProcess> bus_;
    // Members are destroyed in reverse order, so the service goes before the bus it is connected
    // to.
    std::optional<kt_test_support::ChildProcess> server_;
    bool ready_ = false;
};

// The port list may wait seconds for a JACK server: it is answered from a task of its own, so
// the calling thread (the main loop, which draws the windows) is never held.
TEST(AppCommands, MidiPortsAnswerFromTheirOwnTask) {
    // Keeps the tasks instead of running them, so the test decides when the work happens.
    std::vector<std::function<void()>> tasks;
    command::Dispatcher dispatcher([&](std::function<void()> f) { tasks.push_back(std::move(f)); });
    // Empty services are enough, since the MIDI handler captures none of them.
    register_app_commands(dispatcher, AppCommandServices{});
    std::optional<std::string> answer;
    dispatcher.dispatch(
        command::Call{"midi_ports", *kt_json::parse("{}"), "main", [&](command::CommandResult r) {
                          answer = r ? r->text : command::rejection_json(r.error());
                      }});
    // dispatch has returned with no answer and exactly one waiting task: the port list was not
    // read in the calling thread.
    EXPECT_FALSE(answer.has_value());
    ASSERT_EQ(tasks.size(), 1u);
    // Runs the task by hand, after which the answer must be there.
    tasks.front()();
    ASSERT_TRUE(answer.has_value());
    const auto v = kt_json::parse(*answer);
    ASSERT_TRUE(v) << *answer;
    // Only the shape is checked, as the ports depend on the machine; one without MIDI passes with
    // two empty arrays.
    for (const char* key : {"inputs", "outputs"}) {
        const auto* list = v->find(key);
        EXPECT_TRUE(list != nullptr && list->is_array()) << key << ": " << *answer;
    }
}

// One test: the process keeps its first session-bus connection. Guest and file names reach the
// body, so a service that reads markup there must see them as text, not as tags or entities.
TEST(Notifications, ReachTheSessionsServiceWithNamesAsText) {
    // A machine without the daemon skips the test; once it is there, a service that does not start
    // is a failure.
    if (!kt_test_support::on_path("dbus-daemon")) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    // The service runs in its markup mode, so show_notification takes the branch that escapes the
    // body.
    NotificationService service(true);
    ASSERT_TRUE(service.ready());
    ASSERT_TRUE(show_notification("Nouvel invité", "Alice demande à rejoindre").has_value());
    ASSERT_TRUE(
        show_notification("<b>Fichier</b>", "<a href=\"x\">kick</a> & \"snare\".wav").has_value());
    EXPECT_EQ(service.record(),
              "{\"app\": \"Kestrune\", \"summary\": \"Nouvel invit\\u00e9\", \"body\": "
              "\"Alice demande \\u00e0 rejoindre\"}\n"
              "{\"app\": \"Kestrune\", \"summary\": \"<b>Fichier</b>\", \"body\": "
              "\"&lt;a href=&quot;x&quot;&gt;kick&lt;/a&gt; &amp; &quot;snare&quot;.wav\"}\n");
}

} // namespace
