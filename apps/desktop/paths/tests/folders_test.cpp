/*
 * Checks which folders the path functions derive from the environment, and how the login start-up
 * entry is written, quoted and removed. The folder test sets the variables through scoped guards
 * that put the old values back, because the environment is shared by the whole process. The
 * start-up test works on real files in a folder of its own and passes the entry's path in
 * explicitly, so the user's own autostart folder is not touched.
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

// Sets or unsets one environment variable for the length of a scope, then restores what was there.
// An empty optional means unset, which is kept distinct from set to an empty string, both for the
// new value and for the saved one.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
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
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // guard; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Folders, FollowTheXdgBaseFolders) {
    const fs::path temp = fs::temp_directory_path();
    struct Case {
        std::optional<std::string> xdg; // XDG_DATA_HOME, XDG_CACHE_HOME and XDG_CONFIG_HOME alike
        std::optional<std::string> home;
        std::optional<fs::path> data;
        fs::path cache;
        fs::path autostart;
    } cases[] = {
        {"/x", "/h", "/x/app.kestrune.desktop", "/x/Kestrune/samples",
         "/x/autostart/kestrune.desktop"},
        {std::nullopt, "/h", "/h/.local/share/app.kestrune.desktop", "/h/.cache/Kestrune/samples",
         "/h/.config/autostart/kestrune.desktop"},
        {"relative", "/h", "/h/.local/share/app.kestrune.desktop", "/h/.cache/Kestrune/samples",
         "/h/.config/autostart/kestrune.desktop"},
        {std::nullopt, std::nullopt, std::nullopt, temp / "Kestrune/samples",
         temp / "autostart/kestrune.desktop"},
    };
    for (const auto& c : cases) {
        // The guards end with each pass, so a row starts from the original environment and not
        // from the row before.
        EnvVar data("XDG_DATA_HOME", c.xdg);
        EnvVar cache("XDG_CACHE_HOME", c.xdg);
        EnvVar config("XDG_CONFIG_HOME", c.xdg);
        EnvVar home("HOME", c.home);
        EXPECT_EQ(app_data_dir("app.kestrune.desktop"), c.data) << c.xdg.value_or("-");
        EXPECT_EQ(sample_cache_dir(), c.cache) << c.xdg.value_or("-");
        EXPECT_EQ(autostart_entry_path(), c.autostart) << c.xdg.value_or("-");
    }
    // The loop's guards are gone by now, so HOME and both base folders are set afresh.
    EnvVar home("HOME", "/h");
    EnvVar data("XDG_DATA_HOME", std::nullopt);
    EnvVar config("XDG_CONFIG_HOME", std::nullopt);
    const KnownFolders k = known_folders();
    EXPECT_EQ(k.documents, "/h/Documents");
    EXPECT_EQ(k.local_app_data, "/h/.local/share");
    EXPECT_EQ(k.app_data, "/h/.config");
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
    // The process id keeps simultaneous runs apart; the removal that follows clears what an
    // earlier run with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("kt-autostart-" + std::to_string(getpid()));
    fs::remove_all(dir);
    const fs::path entry = dir / "autostart" / "kestrune.desktop";
    ASSERT_TRUE(set_launch_at_startup(true, "/usr/bin/kestrune", entry));
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), autostart_entry_text("/usr/bin/kestrune"));
    EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
    ASSERT_TRUE(set_launch_at_startup(false, "/usr/bin/kestrune", entry));
    EXPECT_FALSE(fs::exists(entry));
    // Removing an entry that does not exist succeeds.
    EXPECT_TRUE(set_launch_at_startup(false, "/usr/bin/kestrune", entry));
    // A folder that cannot be made is reported.
    std::ofstream(dir / "file") << "x";
    // "file" is a regular file, so no folder can be created beneath it, whatever rights the test
    // runs with.
    auto r =
        set_launch_at_startup(true, "/usr/bin/kestrune", dir / "file" / "autostart" / "k.desktop");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
    fs::remove_all(dir);
}

} // namespace
} // namespace kestrune_lib::paths
