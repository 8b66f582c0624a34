/*
 * Implements the dialogs with GTK 3's file chooser. A request arrives on a worker thread, is
 * posted as a job to the default main context, and the worker sleeps until the job returns its
 * paths. The job builds the chooser, runs it modally and destroys it, so no widget is touched off
 * GTK's thread. Requests are captured by reference, which works because the caller stays blocked
 * for the whole job.
 */
#include "kt_desktop/dialogs/dialogs.hpp"

#include <functional>
#include <future>
#include <gtk/gtk.h>

namespace kt_desktop::dialogs {

namespace fs = std::filesystem;

namespace {

// Runs `job` on the thread that runs the default main context (GTK's) and waits for its answer.
// Always through a source of that context: g_main_context_invoke would run the job on this
// thread whenever the context happens to be free, and GTK belongs to one thread.
template <typename T>
T on_main_thread(std::function<T()> job) {
    // The task lives on this stack and the source holds only a bare pointer to it, so the function
    // must not return before the job has run.
    std::packaged_task<T()> task(std::move(job));
    std::future<T> answer = task.get_future();
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::packaged_task<T()>*>(data))();
            // The source must fire once only: a packaged task throws when it is called a second
            // time.
            return G_SOURCE_REMOVE;
        },
        &task, nullptr);
    g_source_attach(source, g_main_context_default());
    // The context holds its own reference once the source is attached; this drops ours.
    g_source_unref(source);
    // Also rethrows here whatever the job threw. Called on the main context's own thread, this
    // would wait forever, since the job could never start.
    return answer.get();
}

void add_filter(GtkFileChooser* chooser, const Filter& filter) {
    // The new filter has a floating reference, which the chooser takes over when it is added, so
    // there is nothing to release here.
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
        // File names differ in letter case from one machine to the next: match both.
        std::string pattern = "*.";
        for (char c : extension) {
            // Only ASCII letters get a pair; digits stay as they are. "mp3" becomes "*.[mM][pP]3".
            if (c >= 'a' && c <= 'z') {
                pattern += '[';
                pattern += c;
                pattern += static_cast<char>(c - 'a' + 'A');
                pattern += ']';
            } else {
                pattern += c;
            }
        }
        gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
}

// Takes over the caller's reference to `file` and releases it. The result is empty for a null file
// or one without a local path, such as some remote locations.
std::optional<fs::path> path_of(GFile* file) {
    if (file == nullptr) {
        return std::nullopt;
    }
    gchar* path = g_file_get_path(file);
    g_object_unref(file);
    if (path == nullptr) {
        return std::nullopt;
    }
    fs::path out(path);
    g_free(path);
    return out;
}

// Shows the chooser until the user answers; nothing is chosen unless accepted.
std::vector<fs::path> run(GtkWidget* dialog) {
    std::vector<fs::path> chosen;
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // Runs a nested main loop, so other events are still served meanwhile. Closing the window
    // counts as not accepting.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(chooser);
        for (GSList* item = files; item != nullptr; item = item->next) {
            // Files without a local path are left out, so even an accepted dialog can return
            // nothing.
            if (auto path = path_of(G_FILE(item->data))) {
                chosen.push_back(std::move(*path));
            }
        }
        // Frees only the list cells; path_of has already released each file.
        g_slist_free(files);
    }
    // GTK keeps its own reference to a top-level window, so it must be destroyed explicitly,
    // whatever the answer was.
    gtk_widget_destroy(dialog);
    return chosen;
}

GtkWidget* make_dialog(const std::string& title, GtkFileChooserAction action, const char* accept) {
    // Buttons are pairs of label and response, closed by a null pointer. An underscore marks the
    // next letter as the keyboard shortcut.
    return gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "_Annuler",
                                       GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
}

class GtkDialogs final : public Dialogs {
public:
    std::optional<fs::path> pick_folder(const FolderRequest& request) override {
        return first(on_main_thread<std::vector<fs::path>>([&] {
            GtkWidget* dialog =
                make_dialog(request.title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choisir");
            if (request.start) {
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog),
                                                    request.start->c_str());
            }
            return run(dialog);
        }));
    }

    std::vector<fs::path> pick_files(const FilesRequest& request) override {
        return on_main_thread<std::vector<fs::path>>([&] {
            GtkWidget* dialog = make_dialog(request.title, GTK_FILE_CHOOSER_ACTION_OPEN, "_Ouvrir");
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
            add_filter(GTK_FILE_CHOOSER(dialog), request.filter);
            return run(dialog);
        });
    }

    std::optional<fs::path> save_file(const SaveRequest& request) override {
        return first(on_main_thread<std::vector<fs::path>>([&] {
            GtkWidget* dialog =
                make_dialog(request.title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Enregistrer");
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            // Makes the chooser ask before it accepts the name of an existing file.
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            gtk_file_chooser_set_current_folder(chooser, request.folder.c_str());
            // Only a suggestion, which the user can edit. The filter limits what is listed and
            // adds no extension to the name.
            gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
            add_filter(chooser, request.filter);
            return run(dialog);
        }));
    }

private:
    // Reduces the list to the single answer of a one-file dialog. The list is taken by value, so
    // its first path can be moved out.
    static std::optional<fs::path> first(std::vector<fs::path> chosen) {
        if (chosen.empty()) {
            return std::nullopt;
        }
        return std::move(chosen.front());
    }
};

} // namespace

std::optional<fs::path> downloads_folder() {
    // GLib owns this string, so it is copied into the path and not freed.
    const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (folder == nullptr) {
        return std::nullopt;
    }
    return fs::path(folder);
}

std::shared_ptr<Dialogs> gtk_dialogs() {
    return std::make_shared<GtkDialogs>();
}

} // namespace kt_desktop::dialogs
