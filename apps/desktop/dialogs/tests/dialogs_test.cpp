/*
 * Drives the choosers made by gtk_dialogs() on a virtual X display and checks what picking,
 * cancelling and saving hand back; two more tests cover usable_start and the registered commands
 * without GTK. A dialog test gives with_user two callables: one asks on a worker thread, the other
 * plays the user from a GTK timer while the test's thread turns the main context. That split is
 * needed because the asking call blocks until the dialog is answered. GtkScreen sets up the
 * display before the first test, and its flag makes the dialog tests skip when that failed.
 */
#include "kt_desktop/dialogs/dialogs.hpp"
#include "kt_test_support/temp_dir.hpp"
#include "kt_test_support/xvfb.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

namespace kt_desktop::dialogs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Named for what it holds, so that one left by a killed test tells where it came from.
class TempDir : public kt_test_support::TempDir {
public:
    TempDir() : kt_test_support::TempDir("kt-dialogs") {}
};

// One X server and GTK for the whole program: GTK cannot be set up twice.
class GtkScreen : public ::testing::Environment {
public:
    // An empty server name means Xvfb did not start; ready then stays false and the dialog tests
    // skip instead of failing.
    void SetUp() override {
        xvfb_ = std::make_unique<kt_test_support::XvfbServer>(1024, 768);
        if (xvfb_->name().empty()) {
            return;
        }
        ::setenv("DISPLAY", xvfb_->name().c_str(), 1);
        ::setenv("GTK_USE_PORTAL", "0", 1);
        // No session bus here: settings the chooser saves stay in memory.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        // The variables above must be set by now, since GTK opens the display while it
        // initialises. Unlike gtk_init, this call reports a missing display instead of ending the
        // program.
        ready = gtk_init_check(nullptr, nullptr);
    }
    void TearDown() override { xvfb_.reset(); }
    // Static, so that the fixture can read it without holding the environment object.
    static inline bool ready = false;

private:
    std::unique_ptr<kt_test_support::XvfbServer> xvfb_;
};

// Finds a chooser that is on screen, or null; hidden ones do not count, and with several visible
// the last in GTK's list wins.
GtkFileChooserDialog* open_chooser() {
    GtkFileChooserDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
            gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            found = GTK_FILE_CHOOSER_DIALOG(item->data);
        }
    }
    // Frees the list cells alone; the windows in it still belong to GTK.
    g_list_free(windows);
    return found;
}

// The chooser's list of files: the tree view among its widgets, internal ones included.
GtkTreeView* find_file_list(GtkWidget* widget) {
    // A tree view that is not mapped is passed over, so the search goes on to the one the user
    // would see.
    if (GTK_IS_TREE_VIEW(widget) && gtk_widget_get_mapped(widget)) {
        return GTK_TREE_VIEW(widget);
    }
    if (!GTK_IS_CONTAINER(widget)) {
        return nullptr;
    }
    GtkTreeView* found = nullptr;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
            auto** out = static_cast<GtkTreeView**>(data);
            // The walk over the children cannot be stopped early, so once a list is found the
            // remaining children are skipped here.
            if (*out == nullptr) {
                *out = find_file_list(child);
            }
        },
        &found);
    return found;
}

// The user: once a chooser shows (the dialog runs its own loop, so this is a timer of GTK's
// main context, not code after the call), wait a few ticks for it to load, then answer; again
// while the chooser keeps itself open (it does while the folder it is asked about still loads).
struct User {
    // Gives the GTK response to send, or 0 to be called again on a later tick.
    std::function<int(GtkFileChooserDialog*)> answer;
    int ticks = 0;
    int answers = 0;
    // Set by with_user once its deadline has passed; from then on the tick cancels the dialog.
    // Both run on one thread, so no lock is needed.
    bool give_up = false;

    static gboolean tick(gpointer data) {
        auto* user = static_cast<User*>(data);
        GtkFileChooserDialog* dialog = open_chooser();
        // Ticks count only while a chooser shows. With a 20 ms timer the answer is asked for on
        // ticks 10, 20, 30 and so on, about 200 ms apart.
        if (dialog == nullptr || ++user->ticks % 10 != 0) {
            return G_SOURCE_CONTINUE;
        }
        if (user->give_up) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return G_SOURCE_CONTINUE;
        }
        // 0: the user is not done with the dialog yet.
        if (const int response = user->answer(dialog); response != 0) {
            ++user->answers;
            gtk_dialog_response(GTK_DIALOG(dialog), response);
        }
        // The source stays installed until with_user removes it by its id.
        return G_SOURCE_CONTINUE;
    }
};

// Runs `ask` on a thread as a command's task would, and plays the user on GTK's thread.
template <typename T>
T with_user(std::function<T()> ask, std::function<int(GtkFileChooserDialog*)> answer) {
    // The timer holds this object's address, so the source has to be removed before the function
    // returns.
    User user{std::move(answer)};
    const guint timer = g_timeout_add(20, User::tick, &user);
    auto result = std::async(std::launch::async, std::move(ask));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The loop goes on after the deadline as well: the asking thread must finish before the future
    // can be read or destroyed, and the cancel sent through give_up is what lets it.
    while (result.wait_for(0ms) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline && !user.give_up) {
            ADD_FAILURE() << "the dialog did not take the answer";
            user.give_up = true;
        }
        // FALSE keeps the iteration from blocking, so the future and the deadline are looked at on
        // each turn.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(2ms);
    }
    g_source_remove(timer);
    EXPECT_GE(user.answers, 1) << "no dialog showed";
    return result.get();
}

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!GtkScreen::ready) {
            GTEST_SKIP() << "no X server for GTK (Xvfb)";
        }
    }
    // Built with the fixture, before SetUp runs, hence also when GTK is not ready and the test is
    // skipped.
    std::shared_ptr<kt_desktop::dialogs::Dialogs> dialogs_ = gtk_dialogs();
    TempDir dir_;
};

// The upper-case extension of Loop.FLAC checks that the filter ignores case; notes.txt has to stay
// hidden, which leaves two files.
TEST_F(Dialogs, PickFilesOffersTheSampleFilterAndAnswersTheChoice) {
    for (const char* name : {"kick.wav", "Loop.FLAC", "notes.txt"}) {
        std::ofstream(dir_.path() / name) << "x";
    }
    std::string title;
    std::string filter;
    bool multiple = false;
    guint selected = 0;
    // The user needs three calls. Step 0 changes the folder, the second call finds step at 2 and
    // selects the rows, and the third reads the selection and accepts; a chooser that stays open
    // is simply accepted again.
    auto chosen = with_user<std::vector<fs::path>>(
        [&] {
            return dialogs_->pick_files(
                {"Choisir des samples", Filter{"Samples", sample_extensions()}});
        },
        [&, step = 0](GtkFileChooserDialog* dialog) mutable {
            title = gtk_window_get_title(GTK_WINDOW(dialog));
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            filter = gtk_file_filter_get_name(gtk_file_chooser_get_filter(chooser));
            // Into the folder first; the files are picked once it has loaded.
            if (step++ == 0) {
                gtk_file_chooser_set_current_folder(chooser, dir_.path().c_str());
                return 0;
            }
            // Select every row the list shows, as Ctrl+A would: the filter hides notes.txt.
            if (step == 2) {
                GtkTreeView* list = find_file_list(GTK_WIDGET(dialog));
                // Without a list the dialog is cancelled, so the expectations below fail at once
                // instead of after the deadline.
                if (list == nullptr) {
                    return static_cast<int>(GTK_RESPONSE_CANCEL);
                }
                gtk_tree_selection_select_all(gtk_tree_view_get_selection(list));
                return 0;
            }
            multiple = gtk_file_chooser_get_select_multiple(chooser);
            // The caller owns both the list and its strings, so each name is freed along with the
            // list.
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            selected = g_slist_length(names);
            g_slist_free_full(names, g_free);
            return static_cast<int>(GTK_RESPONSE_ACCEPT);
        });
    EXPECT_EQ(title, "Choisir des samples");
    EXPECT_TRUE(multiple);
    EXPECT_EQ(selected, 2u);
    EXPECT_EQ(filter, "Samples");
    // Sorting makes the comparison independent of the chooser's order; upper case sorts first, so
    // "Loop.FLAC" comes before "kick.wav".
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(chosen, (std::vector<fs::path>{dir_.path() / "Loop.FLAC", dir_.path() / "kick.wav"}));
}

// Covers both ways out: the cancel response, and the delete event GTK sends when the window is
// closed.
TEST_F(Dialogs, CancelChoosesNothing) {
    auto chosen = with_user<std::vector<fs::path>>(
        [&] {
            return dialogs_->pick_files({"t", Filter{"f", {"wav"}}});
        },
        [](GtkFileChooserDialog*) { return GTK_RESPONSE_CANCEL; });
    EXPECT_TRUE(chosen.empty());
    auto folder = with_user<std::optional<fs::path>>(
        [&] {
            return dialogs_->pick_folder({"t", std::nullopt});
        },
        [](GtkFileChooserDialog*) { return GTK_RESPONSE_DELETE_EVENT; });
    EXPECT_FALSE(folder);
}

TEST_F(Dialogs, PickFolderOpensAtTheStartFolder) {
    fs::create_directories(dir_.path() / "Projets");
    std::string shown;
    auto folder = with_user<std::optional<fs::path>>(
        [&] {
            return dialogs_->pick_folder({"Dossier", dir_.path() / "Projets"});
        },
        [&](GtkFileChooserDialog* dialog) {
            // The user does not navigate here, so the folder read back can only come from the
            // request. The string is the caller's to free and may be null.
            gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
            shown = current != nullptr ? current : "";
            g_free(current);
            return GTK_RESPONSE_ACCEPT;
        });
    EXPECT_EQ(shown, (dir_.path() / "Projets").string());
    EXPECT_EQ(folder, dir_.path() / "Projets");
}

// Accepts without typing, so the returned path must be the proposed name joined to the requested
// folder.
TEST_F(Dialogs, SaveProposesTheNameInTheFolder) {
    std::string proposed;
    auto path = with_user<std::optional<fs::path>>(
        [&] {
            return dialogs_->save_file(
                {"Exporter", dir_.path(), "kestrune-rapport.zip", Filter{"Zip", {"zip"}}});
        },
        [&](GtkFileChooserDialog* dialog) {
            gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
            proposed = name != nullptr ? name : "";
            g_free(name);
            return GTK_RESPONSE_ACCEPT;
        });
    EXPECT_EQ(proposed, "kestrune-rapport.zip");
    EXPECT_EQ(path, dir_.path() / "kestrune-rapport.zip");
}

TEST(UsableStart, OnlyAnExistingFolderAsGiven) {
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    // The link leads to an existing folder and is still expected to be refused.
    fs::create_directory_symlink(dir.path(), dir.path() / "link");
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false},
        {"", false},
        {"   ", false},
        {dir.path().string(), true},
        {dir.path().string() + " ", false}, // the trailing space is part of the path
        {(dir.path() / "file").string(), false},
        {(dir.path() / "link").string(), false},
        {(dir.path() / "missing").string(), false},
    };
    for (const auto& [start, usable] : cases) {
        EXPECT_EQ(usable_start(start).has_value(), usable) << start.value_or("(none)");
    }
    // Pins the length of the extension list; adding or dropping an extension means changing this
    // number too.
    EXPECT_EQ(sample_extensions().size(), 42u);
}

// The recorder stands in for the dialogs and counts the pick calls, so a refused call can be told
// from one that reached a dialog.
TEST(Commands, ArgumentsAreCheckedBeforeAnyDialog) {
    struct Recorder final : kt_desktop::dialogs::Dialogs {
        std::optional<fs::path> pick_folder(const FolderRequest&) override {
            ++opened;
            return std::nullopt;
        }
        std::vector<fs::path> pick_files(const FilesRequest& r) override {
            ++opened;
            last_filter = r.filter.name;
            return {};
        }
        std::optional<fs::path> save_file(const SaveRequest&) override { return std::nullopt; }
        int opened = 0;
        std::string last_filter;
    };
    auto recorder = std::make_shared<Recorder>();
    // Runs each task at once on this thread, so the answer callback has run by the time dispatch
    // returns and `call` can read it.
    command::Dispatcher dispatcher([](std::function<void()> task) { task(); });
    register_dialog_commands(dispatcher, recorder);
    auto call = [&](std::string name, kt_json::Value args) {
        std::optional<command::CommandResult> answer;
        dispatcher.dispatch(command::Call{std::move(name), std::move(args), "main",
                                          [&](command::CommandResult r) { answer = r; }});
        return *answer;
    };
    // One call lacks its title and the other gives a number as start; both must fail with the
    // counter still at 0.
    EXPECT_FALSE(call("pick_files", kt_json::Object{}));
    EXPECT_FALSE(call("pick_folder", kt_json::Object{{"title", "t"}, {"start", 3}}));
    EXPECT_EQ(recorder->opened, 0);
    auto files = call("pick_files", kt_json::Object{{"title", "t"}});
    ASSERT_TRUE(files);
    EXPECT_EQ(files->text, "[]");
    EXPECT_EQ(recorder->last_filter, "Samples, MIDI and presets");
    // A null start is accepted as no start. The recorder's empty results come back as the JSON
    // texts "[]" and "null".
    auto folder = call("pick_folder", kt_json::Object{{"title", "t"}, {"start", nullptr}});
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->text, "null");
}

} // namespace
} // namespace kt_desktop::dialogs

// GoogleTest takes ownership of the environment, which has to be registered before the tests run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kt_desktop::dialogs::GtkScreen);
    return RUN_ALL_TESTS();
}
