/*
 * Exercises status, installation and the commands on a made-up machine: Machine builds a home, a
 * system folder path and shipped files below one temporary folder, so the copies stay away from
 * the real user's folders. Tests arrange files there, call the same functions as the program and
 * read the disk back. Elevation is replaced by callbacks, which either run the command directly or
 * return a chosen result, so no password is asked for. The last test changes HOME for the whole
 * process and puts it back at its end.
 */
#include "kt_desktop/integrations/commands.hpp"
#include "kt_desktop/integrations/integrations.hpp"
#include "kt_test_support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kt_desktop::integrations {
namespace {

namespace fs = std::filesystem;

// Named for what it holds, so that one left by a killed test tells where it came from.
class TempDir : public kt_test_support::TempDir {
public:
    TempDir() : kt_test_support::TempDir("kt-integrations") {}
};

// Creates the parent folders and replaces earlier contents, so a test can write the same path
// twice.
void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as an empty string, so a comparison with expected bytes fails instead of
// throwing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A user's folders and an installation's shipped files, all below one temporary folder.
struct Machine {
    TempDir dir;
    Environment env;

    // With shipped set to false the installed layout is still chosen, but it holds no files, which
    // is the case where every row is unavailable.
    explicit Machine(bool shipped = true) {
        const fs::path root = dir.path();
        env.folders = Folders{root / "home", root / "home" / "Documents", root / "home" / ".config",
                              root / "usr" / "lib"};
        // Documents and .config are not created: a fresh Machine therefore has no detected DAW,
        // and a test adds the folders it needs.
        fs::create_directories(env.folders.home);
        const fs::path resources = root / "opt" / "kestrune";
        // This folder must exist before integration_files is called. Otherwise the paths of the
        // source tree would come back, and the write_file calls below would overwrite real files
        // there.
        fs::create_directories(resources / "integrations");
        env.files = integration_files(resources);
        if (shipped) {
            write_file(env.files.plugin, "plugin library v2");
            write_file(env.files.bitwig, "bitwig extension");
            write_file(env.files.ableton / "__init__.py", "init");
            write_file(env.files.ableton / "bridge.py", "bridge");
            write_file(env.files.fl, "fl script");
        }
        // No ports by default, so the FL Studio hint does not depend on the MIDI devices of the
        // computer that runs the test.
        env.midi_outputs = [] { return std::vector<std::string>{}; };
    }
    fs::path clap() const { return plugin_targets(env.folders.home, true)[1]; }
    fs::path vst3() const { return plugin_targets(env.folders.home, true)[0]; }
    std::string status_of(std::string_view id) const {
        for (const IntegrationRow& row : status(env)) {
            if (row.id == id) {
                return row.status;
            }
        }
        // Differs from every real status, so a missing row shows up plainly in a failed
        // comparison.
        return "no row";
    }
};

TEST(IntegrationFiles, InstalledLayoutOnlyWhenTheFolderExists) {
    TempDir dir;
    const IntegrationFiles installed = [&] {
        fs::create_directories(dir.path() / "integrations");
        return integration_files(dir.path());
    }();
    EXPECT_EQ(installed.plugin, dir.path() / "integrations" / "kestrune_link.so");
    EXPECT_EQ(installed.fl, dir.path() / "integrations" / "fl-studio" / "device_Kestrune.py");
    // A folder that does not exist selects the build-time paths, the same ones as when no
    // resources folder is given.
    const IntegrationFiles development = integration_files(dir.path() / "elsewhere");
    EXPECT_EQ(development.plugin.filename(), "Kestrune Vido.clap");
    EXPECT_EQ(integration_files(std::nullopt).bitwig, development.bitwig);
}

// The build puts this library's own folder, named "integrations", beside the program: a program
// started from the build must still find the plug-in the build made.
TEST(IntegrationFiles, TheProgramsBuildFolderIsNoInstalledLayout) {
    const fs::path program_folder = KT_PROGRAM_BUILD_OUT;
    // Without this folder the next call would fall back to the build paths anyway, and the test
    // would pass without touching the exclusion it is about.
    ASSERT_TRUE(fs::is_directory(program_folder / "integrations"));
    const IntegrationFiles files = integration_files(program_folder);
    EXPECT_EQ(files.plugin, fs::path(KT_LINK_BUILD_OUT) / "Kestrune Vido.clap");
    EXPECT_EQ(files.fl, integration_files(std::nullopt).fl);
}

TEST(Status, RowsOfAMachineWithoutDaws) {
    Machine m;
    const auto rows = status(m.env);
    // The order is checked together with the ids, since other tests reach the targets by index, 2
    // for Ableton and 3 for FL Studio.
    ASSERT_EQ(rows.size(), 4u);
    const std::array<std::pair<const char*, bool>, 4> expected = {
        {{"plugin", true}, {"bitwig", false}, {"ableton", false}, {"fl", false}}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rows[i].id, expected[i].first);
        EXPECT_EQ(rows[i].detected, expected[i].second) << rows[i].id;
        EXPECT_EQ(rows[i].status, "missing") << rows[i].id;
        EXPECT_FALSE(rows[i].system);
    }
    EXPECT_EQ(rows[0].path, (m.env.folders.home / ".vst3").string());
    // Compares the whole text, which fixes the order of the keys and shows that accented letters
    // are written as they are.
    EXPECT_EQ(row_json(rows[1]),
              R"({"id":"bitwig","name":"Bitwig Studio","detected":false,"status":"missing",)"
              R"("path":")" +
                  (m.env.folders.documents / "Bitwig Studio" / "Extensions").string() +
                  R"(","hint":"Réglages > Contrôleurs > Ajouter > Kestrune > Kestrune Bridge.",)"
                  R"("system":false})");
    // Nothing shipped: every row is unavailable.
    Machine bare(false);
    for (const IntegrationRow& row : status(bare.env)) {
        EXPECT_EQ(row.status, "unavailable") << row.id;
    }
}

TEST(Status, PluginMatrix) {
    struct Case {
        const char* what;
        std::function<void(Machine&)> arrange;
        const char* status;
    };
    // Each status follows from two copies, CLAP and VST3, compared with the shipped "plugin
    // library v2".
    const Case cases[] = {
        {"nothing present", [](Machine&) {}, "missing"},
        {"only the CLAP copy, current",
         [](Machine& m) { write_file(m.clap(), "plugin library v2"); }, "outdated"},
        {"both copies current",
         [](Machine& m) {
             write_file(m.clap(), "plugin library v2");
             write_file(m.vst3(), "plugin library v2");
         },
         "installed"},
        {"one copy a byte off",
         [](Machine& m) {
             // Both files have the right length and only the last digit of one differs, so
             // comparing sizes would not be enough.
             write_file(m.clap(), "plugin library v2");
             write_file(m.vst3(), "plugin library v1");
         },
         "outdated"},
        {"a folder in the way of the CLAP file",
         [](Machine& m) {
             // Creating a child makes the CLAP path itself a folder. It counts as absent, but the
             // VST3 copy is found, and one of two gives "outdated".
             fs::create_directories(m.clap() / "foreign");
             write_file(m.vst3(), "plugin library v2");
         },
         "outdated"},
        {"a link in place of the CLAP file",
         [](Machine& m) {
             // The target of the link holds the right bytes, yet the link is not followed. With no
             // VST3 copy either, nothing is found and the status is "missing".
             write_file(m.dir.path() / "elsewhere.clap", "plugin library v2");
             fs::create_directories(m.clap().parent_path());
             fs::create_symlink(m.dir.path() / "elsewhere.clap", m.clap());
         },
         "missing"},
    };
    for (const Case& c : cases) {
        // A new machine for each case, so that no files carry over from the one before.
        Machine m;
        c.arrange(m);
        EXPECT_EQ(m.status_of("plugin"), c.status) << c.what;
    }
}

TEST(Install, PluginForThisUserThenCurrent) {
    Machine m;
    // An older file is already in place, so the install has to replace one copy and create the
    // other along with its folders.
    write_file(m.clap(), "old");
    auto row = install_integration(m.env, "plugin");
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->status, "installed");
    EXPECT_EQ(read_file(m.clap()), "plugin library v2");
    EXPECT_EQ(read_file(m.vst3()), "plugin library v2");
    EXPECT_EQ(m.vst3().parent_path().filename(), "x86_64-linux");
    // The temporary file was renamed, not copied, so nothing of it may remain beside the plug-in.
    EXPECT_FALSE(fs::exists(m.clap().parent_path() / "Kestrune Vido.kt-tmp"));
    // The Ableton scripts land in the default User Library.
    auto ableton = install_integration(m.env, "ableton");
    ASSERT_TRUE(ableton) << ableton.error();
    EXPECT_EQ(read_file(m.env.folders.documents / "Ableton" / "User Library" / "Remote Scripts" /
                        "Kestrune" / "bridge.py"),
              "bridge");
}

TEST(Install, Refusals) {
    struct Case {
        const char* what;
        std::function<void(Machine&)> arrange;
        std::string id;
        // A function and not a string, because the expected text contains paths that exist only
        // once the case's Machine is built.
        std::function<std::string(const Machine&)> message;
    };
    // Covers refusals at different stages: the lookup of the id, the reading of the source, the
    // check for links and the final rename.
    const Case cases[] = {
        {"unknown id, space kept", [](Machine&) {}, "plugin ",
         [](const Machine&) { return std::string("Intégration inconnue : plugin "); }},
        {"shipped file missing", [](Machine& m) { fs::remove(m.env.files.fl); }, "fl",
         [](const Machine& m) {
             return "Fichier manquant dans l'installation (" + m.env.files.fl.string() +
                    ") : No such file or directory";
         }},
        {"a link leading the plug-in folder elsewhere",
         [](Machine& m) {
             // The user's .clap folder is a link to "outside". The CLAP file is the first copy of
             // the plug-in target, so the refusal comes before anything is written.
             fs::create_directories(m.dir.path() / "outside");
             fs::create_symlink(m.dir.path() / "outside", m.env.folders.home / ".clap");
         },
         "plugin", [](const Machine&) { return std::string("chemin invalide"); }},
        {"a folder in the way", [](Machine& m) { fs::create_directories(m.clap() / "foreign"); },
         "plugin",
         [](const Machine& m) {
             // Renaming a file onto a folder fails with EISDIR, which is not among the codes
             // reported as a file in use, so the system's own text appears.
             return "Installation impossible (" + m.clap().string() + ") : Is a directory";
         }},
    };
    for (const Case& c : cases) {
        Machine m;
        c.arrange(m);
        auto row = install_integration(m.env, c.id);
        ASSERT_FALSE(row) << c.what;
        EXPECT_EQ(row.error(), c.message(m)) << c.what;
        const fs::path outside = m.dir.path() / "outside";
        // The folder exists in the link case only, where it must have stayed empty: nothing was
        // copied through the link.
        EXPECT_TRUE(!fs::exists(outside) || fs::is_empty(outside)) << c.what;
        // A failed rename has to remove the temporary file as well.
        EXPECT_FALSE(fs::exists(m.clap().parent_path() / "Kestrune Vido.kt-tmp")) << c.what;
    }
}

TEST(Ableton, UserLibraryFromTheNewestPreferences) {
    Machine m;
    const fs::path prefs = m.env.folders.app_data / "Ableton";
    // The escaped "&amp;" and "&apos;" must come back as plain characters in the path, giving
    // "Live & Co's".
    const std::string cfg = "<Ableton><UserLibrary><ProjectPath Value=\"" +
                            (m.dir.path() / "Live &amp; Co&apos;s").string() +
                            "\" /></UserLibrary></Ableton>";
    // Stored as UTF-16, as Live writes it.
    std::string utf16;
    // Adding a zero byte after each character is valid UTF-16LE only because the text is ASCII.
    for (char c : cfg) {
        utf16 += c;
        utf16 += '\0';
    }
    write_file(prefs / "Live 12.0" / "Preferences" / "Library.cfg", utf16);
    write_file(prefs / "Live 11.0" / "Preferences" / "Library.cfg",
               "<UserLibrary><ProjectPath Value=\"/old\"/></UserLibrary>");
    // Two files written one right after the other could carry the same time, and folder order is
    // not defined. A day's difference makes the choice of Live 12.0 certain.
    fs::last_write_time(prefs / "Live 11.0" / "Preferences" / "Library.cfg",
                        fs::file_time_type::clock::now() - std::chrono::hours(24));
    const auto targets = integration_targets(m.env);
    EXPECT_EQ(targets[2].path, m.dir.path() / "Live & Co's" / "Remote Scripts" / "Kestrune");
    // The library folder does not exist yet: the Ableton folder holding the preferences is enough
    // for detection.
    EXPECT_TRUE(targets[2].detected);
    // A blank value falls back to the default.
    write_file(prefs / "Live 12.0" / "Preferences" / "Library.cfg",
               "<UserLibrary><ProjectPath Value=\"  \"/></UserLibrary>");
    // The rewritten file is still the newest, so its blank value leads to the default and not to
    // "/old" from the older preferences. It is plain text this time, which covers the branch
    // without conversion.
    EXPECT_EQ(integration_targets(m.env)[2].path,
              m.env.folders.documents / "Ableton" / "User Library" / "Remote Scripts" / "Kestrune");
}

TEST(FlStudio, HintFollowsTheMidiPorts) {
    Machine m;
    EXPECT_TRUE(integration_targets(m.env)[3].hint.starts_with("Créez d'abord"));
    // The matching port comes second and in capitals, so the search must go through the whole list
    // and ignore case.
    m.env.midi_outputs = [] { return std::vector<std::string>{"Midi Through", "KESTRUNE 1"}; };
    EXPECT_TRUE(integration_targets(m.env)[3].hint.starts_with("Options > MIDI"));
}

// The elevation a desktop would do through pkexec, done here by running the command directly
// (the test runs as the owner of the all-users folder it made).
std::expected<int, std::string> run_directly(const std::vector<std::string>& argv) {
    // posix_spawn takes pointers to non-const characters, so the strings are copied from the const
    // argument first.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (std::string& a : copy) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // No PATH search here, unlike in pkexec: the first argument must be a full path, as
    // /usr/bin/install is.
    if (int e = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ); e != 0) {
        return std::unexpected(std::string(std::strerror(e)));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Follows the same convention as pkexec: the exit code, or 128 for a child ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(AllUsers, InstalledThroughTheElevatedCommand) {
    Machine m;
    // A quote in a path is only a character of an argument.
    m.env.folders.system = m.dir.path() / "it's all users";
    // Keeps each command line, so the test can check how many commands were asked for and with
    // which destination.
    std::vector<std::vector<std::string>> seen;
    auto row = install_all_users(m.env, [&](const std::vector<std::string>& argv) {
        seen.push_back(argv);
        return run_directly(argv);
    });
    ASSERT_TRUE(row) << row.error();
    EXPECT_TRUE(row->system);
    EXPECT_EQ(row->status, "missing"); // the per-user copies are not touched
    // One command per file, the VST3 binary first, with the destination as the last argument.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].back(), plugin_targets(m.env.folders.system, false)[0].string());
    EXPECT_EQ(read_file(plugin_targets(m.env.folders.system, false)[1]), "plugin library v2");
}

TEST(AllUsers, RefusalsAndMissingPlugin) {
    Machine m;
    auto declined = install_all_users(m.env, [](const std::vector<std::string>&) {
        // Any exit code other than zero counts as declined; the command did run, so this is not
        // the "introuvable" error tested below.
        return std::expected<int, std::string>(126);
    });
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error(), "Installation pour tous les utilisateurs annulée ou refusée.");
    // The refusal came before anything was made, so not even the system folder exists.
    EXPECT_FALSE(fs::exists(m.env.folders.system));
    auto absent = install_all_users(m.env, [](const std::vector<std::string>&) {
        return std::expected<int, std::string>(std::unexpected(std::string("No such file")));
    });
    EXPECT_EQ(absent.error(), "pkexec introuvable : No such file");
    fs::remove(m.env.files.plugin);
    // run_directly would really install if it were called, but the check of the shipped plug-in
    // comes first.
    auto no_plugin = install_all_users(m.env, run_directly);
    EXPECT_EQ(no_plugin.error(), "Plugin absent de l'installation.");
}

TEST(Commands, StatusAndInstallThroughTheDispatcher) {
    Machine m;
    // This executor runs each task at once on the calling thread, so the answer is there when
    // dispatch returns; `call` relies on that when it dereferences it.
    command::Dispatcher dispatcher([](std::function<void()> task) { task(); });
    auto services = std::make_shared<IntegrationServices>();
    // Captures the machine by reference and copies its environment at each call, so m must outlive
    // the dispatcher's use of the services.
    services->environment = [&m] { return m.env; };
    register_integration_commands(dispatcher, services);
    auto call = [&](std::string name, kt_json::Value args) {
        std::optional<command::CommandResult> answer;
        dispatcher.dispatch(command::Call{std::move(name), std::move(args), "main",
                                          [&](command::CommandResult r) { answer = r; }});
        return *answer;
    };
    auto installed = call("integrations_install", kt_json::Object{{"id", "bitwig"}});
    ASSERT_TRUE(installed);
    // The row comes from a status taken after the copy, so this text also shows that the file
    // reached the disk.
    EXPECT_NE(installed->text.find(R"("status":"installed")"), std::string::npos);
    auto unknown = call("integrations_install", kt_json::Object{{"id", "cubase"}});
    ASSERT_FALSE(unknown);
    // The error carries the code "install" and the library's message unchanged, including the id
    // that was asked for.
    EXPECT_EQ(std::get<command::CommandError>(unknown.error()),
              (command::CommandError{"install", "Intégration inconnue : cubase"}));
    auto rows = call("integrations_status", kt_json::Object{});
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->text.starts_with(R"([{"id":"plugin")"));
}

// Without an absolute HOME the per-user folders would be relative to wherever the program was
// started: every command refuses instead of installing scripts a DAW then runs.
TEST(Commands, WithoutAHomeFolderEveryCommandRefuses) {
    const char* saved = std::getenv("HOME");
    // Copied into a string at once, since changing the environment may invalidate the pointer from
    // getenv.
    const std::optional<std::string> home =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        const char* what;
        std::optional<std::string> home;
    };
    // nullopt means that the variable is removed, which differs from setting it to an empty
    // string; both must be refused.
    const Case cases[] = {{"unset", std::nullopt}, {"empty", ""}, {"relative", "home/lea"}};
    const command::CommandError refusal{
        "install", "Dossier personnel introuvable : HOME n'est pas un chemin absolu."};
    command::Dispatcher dispatcher([](std::function<void()> task) { task(); });
    auto services = std::make_shared<IntegrationServices>();
    // Asks for the folders at each call, so a change of HOME takes effect without registering the
    // commands again.
    services->environment = []() -> std::expected<Environment, std::string> {
        auto folders = folders_of_this_user();
        if (!folders) {
            return std::unexpected(folders.error());
        }
        return Environment{*folders, {}, {}};
    };
    services->elevate = [](const std::vector<std::string>&) {
        // Reaching this callback is itself the failure: the refusal must come before any command
        // is run with more rights.
        ADD_FAILURE() << "nothing may be elevated";
        return std::expected<int, std::string>(1);
    };
    register_integration_commands(dispatcher, services);
    for (const Case& c : cases) {
        if (c.home) {
            ::setenv("HOME", c.home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        EXPECT_EQ(folders_of_this_user().error(), refusal.message) << c.what;
        for (const char* name :
             {"integrations_status", "integrations_install", "integrations_install_system"}) {
            std::optional<command::CommandResult> answer;
            dispatcher.dispatch(command::Call{name, kt_json::Object{{"id", "bitwig"}}, "main",
                                              [&](command::CommandResult r) { answer = r; }});
            // Checks first that an answer arrived and that it is an error, as the next line reads
            // that error.
            ASSERT_TRUE(answer && !*answer) << c.what << ", " << name;
            EXPECT_EQ(std::get<command::CommandError>(answer->error()), refusal)
                << c.what << ", " << name;
        }
    }
    ::setenv("HOME", "/home/lea", 1);
    // The counterpart: an absolute HOME is accepted as it is. The folder need not exist, since
    // only the first character is tested.
    const auto folders = folders_of_this_user();
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->home, "/home/lea");
    // Restores the variable, or its absence, for the tests that run later in this process.
    if (home) {
        ::setenv("HOME", home->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

} // namespace
} // namespace kt_desktop::integrations
