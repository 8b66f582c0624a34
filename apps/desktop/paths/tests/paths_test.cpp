/*
 * Checks the path functions against real environment variables and real folders: where logs, data,
 * cache and start-up entries go, how a private folder is created or refused, which log files are
 * listed and in what order, and how the start-up entry is switched. Tests that depend on the
 * environment change it through scoped guards, since it is shared by the whole process. Tests that
 * need files work in temporary folders of their own and remove them at the end. Results that can
 * fail are checked for success before their value or error text is read.
 */
#include "kestrune_lib/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace kestrune_lib::paths {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds one environment variable at a given value, or unset, until the end of the scope. The
// constructor saves the old value before it overwrites it, and the destructor writes that value
// back, or unsets the variable if it had none.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied into a string at once, because the pointer from getenv may no longer be valid
            // after the setenv or unsetenv that follows.
            old_ = old;
        }
        set(value);
    }
    ~EnvVar() { set(old_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Not a copy: the characters must live as long as the guard, as the literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

// Without HOME the logs never land in the shared temporary folder: the per-user runtime folder
// or a clear refusal.
TEST(LogsDir, FollowsTheXdgStateFolder) {
    struct Case {
        std::optional<std::string> state;
        std::optional<std::string> home;
        std::optional<std::string> runtime;
        std::optional<fs::path> expected;
    };
    // The order of choice is the state folder, then HOME, then the runtime folder. An empty or
    // relative value counts as unset: "relative/state" with HOME "/h" gives the path under
    // "/h/.local/state". The last two rows leave no absolute path at all and expect the error.
    const Case cases[] = {
        {"/s", "/h", "/r", "/s/Kestrune/logs"},
        {std::nullopt, "/h", "/r", "/h/.local/state/Kestrune/logs"},
        {"", "/h", std::nullopt, "/h/.local/state/Kestrune/logs"},
        {"relative/state", "/h", std::nullopt, "/h/.local/state/Kestrune/logs"},
        {std::nullopt, std::nullopt, "/r", "/r/Kestrune/logs"},
        {std::nullopt, "", "relative", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EnvVar state("XDG_STATE_HOME", c.state);
        EnvVar home("HOME", c.home);
        EnvVar runtime("XDG_RUNTIME_DIR", c.runtime);
        const auto got = logs_dir();
        const std::string label = c.state.value_or("(unset)") + " " + c.home.value_or("(unset)") +
                                  " " + c.runtime.value_or("(unset)");
        if (!c.expected) {
            ASSERT_FALSE(got) << label;
            EXPECT_EQ(got.error(), "no private folder for the logs: none of XDG_STATE_HOME, HOME "
                                   "and XDG_RUNTIME_DIR is an absolute path");
            continue;
        }
        ASSERT_TRUE(got) << label;
        EXPECT_EQ(*got, *c.expected) << label;
    }
}

// Gives each test a new, uniquely named folder, so the modes and links it makes cannot collide
// with those of another test or run.
class PrivateDirTest : public testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "kt-paths-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `templ`
        // holds the real name only after the call.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Reads the mode of the path itself without following a link, and keeps only the permission
    // bits.
    static fs::perms mode(const fs::path& p) {
        return fs::symlink_status(p).permissions() & fs::perms::mask;
    }
    fs::path dir_;
};

TEST_F(PrivateDirTest, CreatesEveryMissingStepPrivate) {
    const fs::path logs = dir_ / "state" / "Kestrune" / "logs";
    ASSERT_TRUE(make_private_dir(logs));
    // The parents are checked too: a result where only the last folder is private would fail here.
    for (const fs::path& p : {dir_ / "state", dir_ / "state" / "Kestrune", logs}) {
        EXPECT_EQ(mode(p), fs::perms::owner_all) << p;
    }
    // An older folder left readable by others is made private.
    fs::permissions(logs, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                              fs::perms::others_exec);
    ASSERT_TRUE(make_private_dir(logs));
    EXPECT_EQ(mode(logs), fs::perms::owner_all);
}

// Another user can plant a link where a fallback folder would go: it is refused, not followed.
TEST_F(PrivateDirTest, RefusesALinkOrAFile) {
    fs::create_directory(dir_ / "elsewhere");
    // Set explicitly because the umask would narrow the mode at creation. The wide-open mode is
    // what lets the later check notice a change made through the link.
    fs::permissions(dir_ / "elsewhere", fs::perms::all);
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "logs");
    auto linked = make_private_dir(dir_ / "logs");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(),
              (dir_ / "logs").string() + " is a link or not a folder; refusing to use it");
    EXPECT_EQ(mode(dir_ / "elsewhere"), fs::perms::all);
    std::ofstream(dir_ / "file") << "x";
    EXPECT_FALSE(make_private_dir(dir_ / "file"));
    // A relative path is refused as well, before any question of a link or a file.
    EXPECT_FALSE(make_private_dir("relative/logs"));
}

// A folder owned by someone else (the root folder stands in; tests do not run as root).
TEST_F(PrivateDirTest, RefusesAFolderOfAnotherUser) {
    // For root, "/" would be its own folder, so the refusal under test could not occur.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "running as root";
    }
    auto got = make_private_dir("/");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "/ belongs to another user (uid 0); refusing to use it");
}

class LogFilesTest : public testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "kt-paths-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Creates a one-byte file and sets its write time afterwards, since writing would itself
    // update the time. A name with a subfolder needs that folder to exist already, because opening
    // a file does not create it.
    fs::path touch(const std::string& name, fs::file_time_type written) {
        const fs::path path = dir_ / name;
        std::ofstream(path) << "x";
        fs::last_write_time(path, written);
        return path;
    }

    fs::path dir_;
};

TEST_F(LogFilesTest, KeepsOnlyLogFilesNewestFirst) {
    const auto t = fs::file_time_type::clock::now();
    const fs::path older = touch("kestrune.2026-01-01.log", t - 48h);
    const fs::path newer = touch("kestrune.2026-01-03.log", t);
    // Both files get exactly the same time, so their order can come only from the path comparison.
    const fs::path tie_low = touch("kestrune.a.log", t - 24h);
    const fs::path tie_high = touch("kestrune.b.log", t - 24h);
    // These near misses fail on the ending, the prefix and its capital letter. They carry the
    // newest time, so one let through by mistake would show up near the head of the list.
    touch("kestrune.2026-01-02.log.gz", t);
    touch("other.2026-01-02.log", t);
    touch("Kestrune.2026-01-02.log", t);
    // The name matches but the entry is a folder, so it must be left out; the file in "sub" shows
    // that the listing does not descend.
    fs::create_directory(dir_ / "kestrune.dir.log");
    fs::create_directory(dir_ / "sub");
    touch("sub/kestrune.2026-01-04.log", t);

    const std::vector<fs::path> expected = {newer, tie_high, tie_low, older};
    EXPECT_EQ(list_log_files(dir_), expected);
}

TEST_F(LogFilesTest, MissingFolderIsEmpty) {
    EXPECT_TRUE(list_log_files(dir_ / "absent").empty());
    // A regular file given as the folder also yields an empty list, even though its own name would
    // match.
    EXPECT_TRUE(list_log_files(touch("kestrune.x.log", fs::file_time_type::clock::now())).empty());
}

TEST(Folders, FollowTheXdgBaseFolders) {
    struct Case {
        std::optional<std::string> xdg; // XDG_DATA_HOME, XDG_CACHE_HOME and XDG_CONFIG_HOME alike
        std::optional<std::string> home;
        std::optional<std::string> runtime;
        std::optional<fs::path> data;
        std::optional<fs::path> cache;
        std::optional<fs::path> autostart;
    } cases[] = {
        {"/x", "/h", "/r", "/x/app.kestrune.desktop", "/x/Kestrune/samples",
         "/x/autostart/kestrune.desktop"},
        {std::nullopt, "/h", "/r", "/h/.local/share/app.kestrune.desktop",
         "/h/.cache/Kestrune/samples", "/h/.config/autostart/kestrune.desktop"},
        {"relative", "/h", std::nullopt, "/h/.local/share/app.kestrune.desktop",
         "/h/.cache/Kestrune/samples", "/h/.config/autostart/kestrune.desktop"},
        // Never the shared temporary folder.
        {std::nullopt, std::nullopt, "/r", std::nullopt, "/r/Kestrune/samples", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // Each row runs under its own five guards, which restore the variables before the next row
    // sets them. With only the runtime folder left, the cache still has a place, while the data
    // folder and the start-up entry have none.
    for (const auto& c : cases) {
        EnvVar data("XDG_DATA_HOME", c.xdg);
        EnvVar cache("XDG_CACHE_HOME", c.xdg);
        EnvVar config("XDG_CONFIG_HOME", c.xdg);
        EnvVar home("HOME", c.home);
        EnvVar runtime("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(app_data_dir("app.kestrune.desktop"), c.data) << c.xdg.value_or("-");
        EXPECT_EQ(sample_cache_dir(), c.cache) << c.xdg.value_or("-");
        EXPECT_EQ(autostart_entry_path(), c.autostart) << c.xdg.value_or("-");
    }
    EnvVar home("HOME", "/h");
    EnvVar data("XDG_DATA_HOME", std::nullopt);
    EnvVar config("XDG_CONFIG_HOME", std::nullopt);
    const auto k = known_folders();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->documents, "/h/Documents");
    EXPECT_EQ(k->local_app_data, "/h/.local/share");
    EXPECT_EQ(k->app_data, "/h/.config");
}

// Without a home folder there is nowhere of the user's own to install into: the system's
// temporary folder is shared with every other user, who could have put files there first.
TEST(Folders, KnownFoldersWithoutAHomeAreAnError) {
    // Unset, empty and relative are three separate ways of having no usable home, and they must
    // all give the same error.
    for (const std::optional<std::string>& home :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative")}) {
        EnvVar unset("HOME", home);
        // Absolute base folders are set on purpose: they do not make up for the missing home.
        EnvVar data("XDG_DATA_HOME", "/x/data");
        EnvVar config("XDG_CONFIG_HOME", "/x/config");
        const auto k = known_folders();
        // The streamed `k->documents` is evaluated only when the assertion fails, which is when
        // `k` does hold a value.
        ASSERT_FALSE(k) << home.value_or("(unset)") << ": " << k->documents;
        EXPECT_EQ(k.error(), "no home folder: HOME is not set to an absolute path");
    }
}

TEST(Autostart, EntryQuotesTheProgramAndStartsMinimised) {
    EXPECT_EQ(autostart_entry_text("/opt/My Apps/kestrune"),
              "[Desktop Entry]\nType=Application\nName=Kestrune\n"
              "Exec=\"/opt/My Apps/kestrune\" --minimized\nX-GNOME-Autostart-enabled=true\n");
    // Characters the Exec key gives a meaning to inside quotes are escaped.
    EXPECT_NE(autostart_entry_text("/a\"b$c").find(R"(Exec="/a\"b\$c" --minimized)"),
              std::string::npos);
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
    const fs::path dir = fs::temp_directory_path() / ("kt-autostart-" + std::to_string(getpid()));
    fs::remove_all(dir);
    const fs::path entry = dir / "autostart" / "kestrune.desktop";
    ASSERT_TRUE(set_launch_at_startup(true, "/usr/bin/kestrune", entry));
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), autostart_entry_text("/usr/bin/kestrune"));
    // No file with the ".tmp" suffix may be left beside the finished entry.
    EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
    ASSERT_TRUE(set_launch_at_startup(false, "/usr/bin/kestrune", entry));
    EXPECT_FALSE(fs::exists(entry));
    // Removing an entry that does not exist succeeds.
    EXPECT_TRUE(set_launch_at_startup(false, "/usr/bin/kestrune", entry));
    // A folder that cannot be made is reported.
    std::ofstream(dir / "file") << "x";
    auto r =
        set_launch_at_startup(true, "/usr/bin/kestrune", dir / "file" / "autostart" / "k.desktop");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
    // An entry that cannot be removed (here a folder with something in it, as root ignores
    // permissions) is no success: the program would still start at login.
    fs::create_directories(entry / "inside");
    auto kept = set_launch_at_startup(false, "/usr/bin/kestrune", entry);
    EXPECT_FALSE(kept);
    // The content must survive: the failed switch-off may not delete a whole tree to get its way.
    EXPECT_TRUE(fs::exists(entry / "inside"));
    fs::remove_all(dir);
}

} // namespace
} // namespace kestrune_lib::paths
