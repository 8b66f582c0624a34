/*
 * Checks the settings that depend on the process environment, namely the server address and the
 * two receiving folders, plus the mapping from quality name to level. Variables are set through an
 * EnvGuard in a scope of its own, and the functions under test are called while that guard is
 * alive.
 */
#include "env_guard.hpp"
#include "kt_desktop/settings/record.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace kt_desktop::settings;
namespace fs = std::filesystem;

TEST(SettingsRecord, ServerUrlFromTheEnvironment) {
    // Read with the variable unset, so the fallback cases below compare with the built-in address
    // without spelling it out.
    const std::string builtin = [] {
        EnvGuard env;
        env.set("KT_SERVER_URL", std::nullopt);
        return server_url();
    }();
    EXPECT_TRUE(builtin.starts_with("https://"));
    EXPECT_FALSE(builtin.ends_with("/"));
    // Blanks are trimmed before trailing slashes count: the first case loses its outer spaces and
    // both slashes, while "/" trims to nothing and falls back. The byte \xff is not valid UTF-8,
    // so that address is dropped whole.
    const struct {
        const char* env;
        std::string expected;
    } cases[] = {
        {"  http://10.0.0.2:9000//  ", "http://10.0.0.2:9000"},
        {"\u00a0http://x.test/\u3000", "http://x.test"},
        {"/", builtin},
        {" \t ", builtin},
        {"", builtin},
        {"http://bad\xff", builtin},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("KT_SERVER_URL", c.env);
        EXPECT_EQ(server_url(), c.expected) << c.env;
        EXPECT_EQ(Settings::defaults().server_url, c.expected) << c.env;
    }
}

TEST(SettingsRecord, AudioQualityLevel) {
    // The match is exact: a capital letter or a trailing space already gives level 0.
    const std::pair<const char*, int> cases[] = {{"studio", 1}, {"eco", 2}, {"auto", 0},
                                                 {"Studio", 0}, {"", 0},    {"eco ", 0}};
    for (const auto& [quality, level] : cases) {
        Settings s;
        s.quality = quality;
        EXPECT_EQ(audio_quality_level(s), level) << quality;
    }
}

TEST(SettingsRecord, EffectiveFoldersFollowXdgDirectories) {
    const fs::path tmp =
        fs::temp_directory_path() / ("kt-settings-dirs-" + std::to_string(getpid()));
    fs::create_directories(tmp / "config");
    Settings s;
    {
        EnvGuard env;
        env.set("HOME", "/home/ana").set("XDG_CONFIG_HOME", (tmp / "config").string());
        s.inbox_dir = "  /data/in box \t";
        EXPECT_EQ(default_inbox_dir(s), fs::path("/data/in box"));
        // U+3000 counts as blank, so from here to the end the record names no inbox.
        s.inbox_dir = " \u3000 ";
        // No user-dirs.dirs: the home folder's Documents.
        EXPECT_EQ(default_inbox_dir(s), fs::path("/home/ana/Documents/Kestrune/Inbox"));
        EXPECT_EQ(default_downloads_dir(s), fs::path("/home/ana/Documents/Kestrune/Reçus"));
        // The unnamed stream closes at the end of the statement, so the next call reads the
        // complete file.
        std::ofstream(tmp / "config" / "user-dirs.dirs")
            << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
        EXPECT_EQ(default_inbox_dir(s), fs::path("/home/ana/Docs/Kestrune/Inbox"));
        std::ofstream(tmp / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
        EXPECT_EQ(default_downloads_dir(s), fs::path("/srv/docs/Kestrune/Reçus"));
    }
    {
        EnvGuard env;
        // Without HOME the base is TMPDIR, with no Documents level.
        env.set("HOME", std::nullopt).set("TMPDIR", "/var/tmp");
        EXPECT_EQ(default_inbox_dir(s), fs::path("/var/tmp/Kestrune/Inbox"));
    }
    fs::remove_all(tmp);
}

} // namespace
