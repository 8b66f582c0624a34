// The settings file: loading with migration and normalisation, hostile files, and saving.

#include "env_guard.hpp"
#include "kt_desktop/settings/file.hpp"
#include "kt_desktop/settings/write.hpp"
#include "temp_folder.hpp"
#include "test_records.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <sys/stat.h>

namespace {

using namespace kt_desktop::settings;
namespace fs = std::filesystem;

// Settings::defaults() takes the server URL from KT_SERVER_URL, so the fixture pins it before any
// test body runs. Without that, the expected defaults would depend on the machine. Each test gets
// its own folder, so files do not carry over between tests.
class SettingsFile : public ::testing::Test {
protected:
    SettingsFile() { env_.set("KT_SERVER_URL", "https://example.test"); }
    // Goes through a real file and the public load, replacing the text of an earlier case in the
    // same test.
    Settings load_text(const std::string& text) {
        folder_.write("settings.json", text);
        return load(folder_.path());
    }
    EnvGuard env_;
    TempFolder folder_;
};

// Each step applies below its own revision. Below 1, a stored autoAccept of false is turned back
// to true; below 2, onboarding counts as done; below 3, the old local address gives way to the
// default URL. A missing revision counts as 0, so it passes through all three.
TEST_F(SettingsFile, MigrationByRevision) {
    const Settings d = Settings::defaults();
    const struct {
        const char* file;
        bool auto_accept;
        bool onboarding_done;
        const char* server_url;
    } cases[] = {
        {"{}", true, true, "https://example.test"},
        {R"({"autoAccept": false})", true, true, "https://example.test"},
        {R"({"revision": 1, "autoAccept": false})", false, true, "https://example.test"},
        {R"({"revision": 2, "autoAccept": false})", false, false, "https://example.test"},
        {R"({"revision": 7, "autoAccept": false})", false, false, "https://example.test"},
        {R"({"revision": 2, "serverUrl": " http://localhost:8080// "})", true, false,
         "https://example.test"},
        {R"({"revision": 0, "serverUrl": "http://127.0.0.1:8080"})", true, true,
         "https://example.test"},
        {R"({"revision": 3, "serverUrl": " http://localhost:8080// "})", true, false,
         " http://localhost:8080// "},
        {R"({"revision": 2, "serverUrl": "http://localhost:8081"})", true, false,
         "http://localhost:8081"},
        {R"({"revision": 2, "serverUrl": "HTTP://localhost:8080"})", true, false,
         "HTTP://localhost:8080"},
    };
    for (const auto& c : cases) {
        const Settings s = load_text(c.file);
        EXPECT_EQ(s.auto_accept, c.auto_accept) << c.file;
        EXPECT_EQ(s.onboarding_done, c.onboarding_done) << c.file;
        EXPECT_EQ(s.server_url, c.server_url) << c.file;
        // The loaded record carries 3 whatever the file said, even for a file marked 7.
        EXPECT_EQ(s.revision, 3u) << c.file;
    }
    // "{}" differs from the defaults only in onboardingDone.
    Settings expected = d;
    expected.onboarding_done = true;
    EXPECT_EQ(load_text("{}"), expected);
    // When the default is the old address itself, the old text is kept as it was.
    EnvGuard local;
    // This guard ends before the fixture's, so the fixture's URL is back in place before the
    // original environment is restored.
    local.set("KT_SERVER_URL", "http://localhost:8080");
    EXPECT_EQ(load_text(R"({"revision": 2, "serverUrl": " http://localhost:8080/ "})").server_url,
              " http://localhost:8080/ ");
}

// These texts yield nothing at all, so the result is the plain defaults with no migration applied:
// onboarding_done stays false. A file that parses but is refused over a member behaves differently
// and is covered further down.
TEST_F(SettingsFile, UnreadableFilesGiveTheDefaultsAndStayUntouched) {
    const std::string valid = to_file_text(unusual_settings());
    // The cases include a byte order mark, a valid file cut in half, one with a stray character
    // after it, invalid UTF-8, deep nesting and a 2 MiB string. The last one passes its length of
    // 12 explicitly, so that the zero byte after the 11 visible characters is part of the file.
    const std::string cases[] = {
        "",
        " \n ",
        "not json",
        "\xEF\xBB\xBF{}",
        valid.substr(0, valid.size() / 2),
        valid + "x",
        // Numbers beyond any width stop the parse itself, so nothing reads on its own.
        R"({"volume": 1e400})",
        R"({"fps": 1e999999})",
        "{\"inboxDir\": \"\xC3\x28\"}",
        "{\"x\": " + std::string(100000, '[') + "}",
        std::string(3000000, '['),
        "{\"inboxDir\": \"" + std::string(2 << 20, 'a') + "\"}",
        "5",
        std::string("{\"fps\": 30}\0", 12),
    };
    for (const std::string& text : cases) {
        // The message shows only the first 60 bytes, since some of the texts are megabytes long.
        EXPECT_EQ(load_text(text), Settings::defaults()) << text.substr(0, 60);
        // Loading must not repair or rewrite the file: the user's text has to be there byte for
        // byte afterwards, with no temporary file beside it.
        EXPECT_EQ(folder_.read("settings.json"), text);
        EXPECT_FALSE(fs::exists(folder_.path() / "settings.json.tmp"));
    }
}

// A file the reader refuses over one member keeps every other member that reads; it stays as it
// is until a save, which keeps it aside under a time-stamped name instead of overwriting it.
TEST_F(SettingsFile, ARefusedFileKeepsWhatReadsAndIsKeptAsideOnSave) {
    const Settings d = Settings::defaults();
    // Two members cannot be read: 2.5 is no whole number and the leave shortcut is no string. Each
    // falls back alone, so mute survives next to leave inside the same nested object.
    const std::string edited = R"({"revision": 3, "language": "en", "fps": 60, "maxGuests": 2.5,
        "inboxDir": "/music/inbox", "shortcuts": {"mute": "Ctrl+M", "leave": 7}})";
    const Settings s = load_text(edited);
    EXPECT_EQ(s.language, "en");
    EXPECT_EQ(s.fps, 60u);
    EXPECT_EQ(s.inbox_dir, "/music/inbox");
    EXPECT_EQ(s.max_guests, d.max_guests);
    EXPECT_EQ(s.shortcuts.mute, "Ctrl+M");
    EXPECT_EQ(s.shortcuts.leave, d.shortcuts.leave);
    EXPECT_EQ(folder_.read("settings.json"), edited);

    // The first save meets a file that the reader refuses, so the old text must move aside before
    // the new one takes its name.
    ASSERT_TRUE(save(s, folder_.path()).has_value());
    EXPECT_EQ(load(folder_.path()), s);
    std::vector<std::string> aside;
    for (const auto& item : fs::directory_iterator(folder_.path())) {
        const std::string name = item.path().filename().string();
        if (name.starts_with("settings.json.refused-")) {
            aside.push_back(name);
        }
    }
    // Stop here if the count is wrong, because front() on an empty vector is undefined.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(folder_.read(aside.front()), edited);

    // The file now reads: the next save replaces it and keeps nothing more aside.
    ASSERT_TRUE(save(s, folder_.path()).has_value());
    // Two entries in all: settings.json and the one file set aside by the first save.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator{}), 2);
}

// Here the text parses as JSON but does not fit the record. Even when no member can be used, the
// migration from revision 0 still runs, which is why the expected record has onboarding_done set,
// unlike the plain defaults given for unreadable text.
TEST_F(SettingsFile, ARefusedFileGivesTheMembersThatReadOnTheirOwn) {
    Settings revision0 = Settings::defaults();
    revision0.onboarding_done = true; // a file without a revision is migrated from 0
    Settings fps60 = revision0;
    fps60.fps = 60;
    // The last text is an array with a single number of 56 digits. It is within the range of a
    // double, so the parse succeeds, but the first member is a string and cannot take it.
    const struct {
        std::string text;
        Settings expected;
    } cases[] = {
        {R"({"fps": "60"})", revision0},
        {R"({"fps": 60, "maxGuests": -1})", fps60},
        {"[1,2]", revision0},
        {"[" + std::string(56, '1') + "]", revision0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_text(c.text), c.expected) << c.text.substr(0, 60);
        EXPECT_EQ(folder_.read("settings.json"), c.text);
    }
}

TEST_F(SettingsFile, MissingFileOrFolder) {
    EXPECT_EQ(load(folder_.path()), Settings::defaults());
    EXPECT_EQ(load(folder_.path() / "no" / "such"), Settings::defaults());
    // Loading from a missing place must not create the folder or a file.
    EXPECT_TRUE(fs::is_empty(folder_.path()));
    fs::create_directory(folder_.path() / "settings.json"); // a folder in the file's place
    EXPECT_EQ(load(folder_.path()), Settings::defaults());
    // The name has to be free again, or mkfifo would fail because it exists.
    fs::remove(folder_.path() / "settings.json");
    // Opening a pipe for reading normally waits for a writer, so a load that did a plain blocking
    // open would hang here instead of returning the defaults.
    ASSERT_EQ(mkfifo((folder_.path() / "settings.json").c_str(), 0600), 0); // nobody writes
    EXPECT_EQ(load(folder_.path()), Settings::defaults());
}

// Every case starts from fresh defaults, changes one thing and checks the normalised result, so
// the cases cannot affect each other. The lambdas capture nothing, which lets them convert to the
// plain function pointers in the table.
TEST(SettingsNormalize, EveryRule) {
    using Edit = void (*)(Settings&);
    using Check = bool (*)(const Settings&);
    // Finite numbers out of range go to the nearest bound: fps 500 becomes 120 and 0 becomes 24.
    // NaN and minus infinity have no sensible nearest bound and give the default instead, so a
    // volume of -inf ends at 1.0 while -3 ends at 0.0. A bitrate of 0 is kept although the upper
    // bound is 400. Names are matched exactly, so "EN" and "tight " fall back while "fr" stays. An
    // unknown bufferMode is left alone.
    const struct {
        const char* name;
        Edit edit;
        Check check;
    } cases[] = {
        {"volume above", [](Settings& s) { s.volume = 7; },
         [](const Settings& s) { return s.volume == 1.0f; }},
        {"volume below", [](Settings& s) { s.volume = -3; },
         [](const Settings& s) { return s.volume == 0.0f; }},
        {"volume NaN", [](Settings& s) { s.volume = std::nanf(""); },
         [](const Settings& s) { return s.volume == 1.0f; }},
        {"volume -inf", [](Settings& s) { s.volume = -INFINITY; },
         [](const Settings& s) { return s.volume == 1.0f; }},
        {"volume kept", [](Settings& s) { s.volume = 0.25f; },
         [](const Settings& s) { return s.volume == 0.25f; }},
        {"preview NaN", [](Settings& s) { s.preview_volume = std::nanf(""); },
         [](const Settings& s) { return s.preview_volume == 0.8f; }},
        {"preview above", [](Settings& s) { s.preview_volume = 2; },
         [](const Settings& s) { return s.preview_volume == 1.0f; }},
        {"fps 0", [](Settings& s) { s.fps = 0; }, [](const Settings& s) { return s.fps == 24; }},
        {"fps 500", [](Settings& s) { s.fps = 500; },
         [](const Settings& s) { return s.fps == 120; }},
        {"bitrate 0 kept", [](Settings& s) { s.max_bitrate_mbps = 0; },
         [](const Settings& s) { return s.max_bitrate_mbps == 0; }},
        {"bitrate 401", [](Settings& s) { s.max_bitrate_mbps = 401; },
         [](const Settings& s) { return s.max_bitrate_mbps == 400; }},
        {"midi delay", [](Settings& s) { s.midi_delay_ms = 51; },
         [](const Settings& s) { return s.midi_delay_ms == 50; }},
        {"file 0", [](Settings& s) { s.max_file_mb = 0; },
         [](const Settings& s) { return s.max_file_mb == 1; }},
        {"file big", [](Settings& s) { s.max_file_mb = 16385; },
         [](const Settings& s) { return s.max_file_mb == 16384; }},
        {"guests 0", [](Settings& s) { s.max_guests = 0; },
         [](const Settings& s) { return s.max_guests == 1; }},
        {"guests 9", [](Settings& s) { s.max_guests = 9; },
         [](const Settings& s) { return s.max_guests == 8; }},
        {"grace low", [](Settings& s) { s.override_grace_ms = 199; },
         [](const Settings& s) { return s.override_grace_ms == 200; }},
        {"grace high", [](Settings& s) { s.override_grace_ms = 10001; },
         [](const Settings& s) { return s.override_grace_ms == 10000; }},
        {"retention", [](Settings& s) { s.inbox_retention_days = 4000; },
         [](const Settings& s) { return s.inbox_retention_days == 3650; }},
        {"role Host", [](Settings& s) { s.primary_role = "Host"; },
         [](const Settings& s) { return s.primary_role.empty(); }},
        {"role both", [](Settings& s) { s.primary_role = "both"; },
         [](const Settings& s) { return s.primary_role == "both"; }},
        {"language EN", [](Settings& s) { s.language = "EN"; },
         [](const Settings& s) { return s.language == "auto"; }},
        {"language fr", [](Settings& s) { s.language = "fr"; },
         [](const Settings& s) { return s.language == "fr"; }},
        {"audio quality", [](Settings& s) { s.audio_quality = ""; },
         [](const Settings& s) { return s.audio_quality == "studio"; }},
        {"audio standard", [](Settings& s) { s.audio_quality = "standard"; },
         [](const Settings& s) { return s.audio_quality == "standard"; }},
        {"midi timing", [](Settings& s) { s.midi_timing = "tight "; },
         [](const Settings& s) { return s.midi_timing == "stable"; }},
        {"sharpening", [](Settings& s) { s.sharpening = "max"; },
         [](const Settings& s) { return s.sharpening == "light"; }},
        {"display mode", [](Settings& s) { s.display_mode = "Windows"; },
         [](const Settings& s) { return s.display_mode == "tabs"; }},
        {"inbox layout", [](Settings& s) { s.inbox_layout = "session"; },
         [](const Settings& s) { return s.inbox_layout == "session"; }},
        {"inbox layout bad", [](Settings& s) { s.inbox_layout = "x"; },
         [](const Settings& s) { return s.inbox_layout == "guest"; }},
        {"encoder kept", [](Settings& s) { s.encoder = "hevc_nvenc"; },
         [](const Settings& s) { return s.encoder == "hevc_nvenc"; }},
        {"encoder VAAPI kept", [](Settings& s) { s.encoder = "hevc_vaapi"; },
         [](const Settings& s) { return s.encoder == "hevc_vaapi"; }},
        {"encoder bad", [](Settings& s) { s.encoder = "x264"; },
         [](const Settings& s) { return s.encoder == "auto"; }},
        {"bufferMode untouched", [](Settings& s) { s.buffer_mode = "odd"; },
         [](const Settings& s) { return s.buffer_mode == "odd"; }},
        {"ports low",
         [](Settings& s) {
             // The lowest port accepted is 1024. One bad end discards the whole range, so the
             // valid 2000 is cleared to 0 as well.
             s.udp_port_min = 1023;
             s.udp_port_max = 2000;
         },
         [](const Settings& s) { return s.udp_port_min == 0 && s.udp_port_max == 0; }},
        {"ports reversed",
         [](Settings& s) {
             // The lower end is valid by itself; the pair is dropped because the upper end lies
             // below it.
             s.udp_port_min = 1024;
             s.udp_port_max = 1023;
         },
         [](const Settings& s) { return s.udp_port_min == 0 && s.udp_port_max == 0; }},
        {"ports equal",
         [](Settings& s) {
             // Equal ends are a valid range of one port.
             s.udp_port_min = 1024;
             s.udp_port_max = 1024;
         },
         [](const Settings& s) { return s.udp_port_min == 1024 && s.udp_port_max == 1024; }},
        {"favourites",
         [](Settings& s) {
             // Blank entries go, including one made of the wide space U+3000. Duplicates are found
             // without regard to case, beyond ASCII too, and the first spelling wins: "/A" stays
             // and "/a" goes, "/ÉTÉ" stays and "/été" goes. Blanks around a kept entry are not
             // trimmed.
             s.sample_favorites = {"/A", " ", "/a", " /b ", "\u3000", "/ÉTÉ", "/été", ""};
         },
         [](const Settings& s) {
             return s.sample_favorites == std::vector<std::string>{"/A", " /b ", "/ÉTÉ"};
         }},
        {"favourites blanks count",
         [](Settings& s) {
             // Outer blanks take part in the comparison, so these two are different entries.
             s.sample_favorites = {"x", " x"};
         },
         [](const Settings& s) { return s.sample_favorites.size() == 2; }},
        {"favourites 70",
         [](Settings& s) {
             // The entries run from /f0 to /f69. The cut is made at the end, so the first 64
             // remain and the last of them is /f63.
             for (int i = 0; i < 70; ++i) {
                 s.sample_favorites.push_back("/f" + std::to_string(i));
             }
         },
         [](const Settings& s) {
             return s.sample_favorites.size() == 64 && s.sample_favorites.back() == "/f63";
         }},
        {"shortcuts",
         [](Settings& s) {
             // The blank exit_fullscreen comes out as Ctrl+Shift+F12. The fullscreen entry names
             // those same keys in lower case and comes out as Ctrl+Shift+F11, so the two do not
             // share a combination. Alt+Tab is not accepted for mute.
             s.shortcuts.exit_fullscreen = " ";
             s.shortcuts.fullscreen = "ctrl+shift+f12";
             s.shortcuts.mute = "Alt+Tab";
         },
         [](const Settings& s) {
             return s.shortcuts.exit_fullscreen == "Ctrl+Shift+F12" &&
                    s.shortcuts.fullscreen == "Ctrl+Shift+F11" &&
                    s.shortcuts.mute == "Ctrl+Shift+F10";
         }},
    };
    for (const auto& c : cases) {
        Settings s = Settings::defaults();
        c.edit(s);
        EXPECT_TRUE(c.check(normalize(s))) << c.name;
    }
    // Normalising must leave valid records unchanged. This also binds unusual_settings: each value
    // in it has to lie within the rules above, or this check and the round trips built on it fail.
    EXPECT_EQ(normalize(Settings::defaults()), Settings::defaults());
    EXPECT_EQ(normalize(unusual_settings()), unusual_settings());
}

// A hostile or corrupted file may list any number of favourites; the load runs on the UI thread.
// Only the first 64 kept entries matter, so the work must not grow with the square of the list:
// 140,000 distinct entries took 16 s (minutes under the sanitizers) when every entry was
// compared with all kept before it. No clock decides here: a quadratic load runs into the test's
// time limit.
TEST_F(SettingsFile, AHugeFavouriteListKeepsTheFirst64) {
    // Four lower-case letters or digits name each entry, so that 140,000 distinct ones fit in a
    // file the loader accepts (7 bytes each, under 1 MiB).
    const auto name = [](int i) {
        // Writes the number in base 36, filling the four places from the right: 63 is 1 * 36 + 27,
        // which gives "001r". Four places allow 1,679,616 names, far more than needed. Upper-case
        // letters would not do, because duplicates are found without regard to case.
        static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        std::string out(4, '0');
        for (int k = 3; k >= 0; --k, i /= 36) {
            out[k] = kDigits[i % 36];
        }
        return out;
    };
    std::string text = R"({"sampleFavorites":[)";
    constexpr int kEntries = 140'000;
    for (int i = 0; i < kEntries; ++i) {
        text += (i == 0 ? "\"" : ",\"") + name(i) + "\"";
    }
    text += "]}";
    // The text comes to 980,021 bytes. If someone raises the count past the size limit, this stops
    // the test before the load returns defaults for a reason unrelated to the list.
    ASSERT_LT(text.size(), 1u << 20);
    const Settings s = load_text(text);
    ASSERT_EQ(s.sample_favorites.size(), 64u);
    // Order is kept, so the last survivor is the 64th name in the file.
    EXPECT_EQ(s.sample_favorites.back(), name(63));
}

TEST_F(SettingsFile, SaveWritesThePrettyFormThroughTheTemporaryName) {
    // Neither folder exists yet; save has to create both.
    const fs::path nested = folder_.path() / "a" / "b";
    Settings s = unusual_settings();
    // An outdated revision shows that the current one is written whatever the record holds.
    s.revision = 1;
    s.volume = 3; // not normalised by save
    ASSERT_TRUE(save(s, nested));
    EXPECT_EQ(TempFolder::read_at(nested / "settings.json"), to_file_text(s));
    EXPECT_FALSE(fs::exists(nested / "settings.json.tmp"));
    // The value goes to disk as it was, above the valid range, and with a decimal part although it
    // is whole.
    EXPECT_NE(TempFolder::read_at(nested / "settings.json").find("\"volume\": 3.0,"),
              std::string::npos);
    const Settings back = load(nested);
    // The clamp to 1.0 happens on the way back in. As the file says revision 3, no migration
    // changes the record, so it must equal the normalised original apart from the revision.
    EXPECT_EQ(back.volume, 1.0f);
    EXPECT_EQ(back.revision, 3u);
    Settings expected = normalize(s);
    expected.revision = 3;
    EXPECT_EQ(back, expected);
    struct stat st {};
    ASSERT_EQ(stat((nested / "settings.json").c_str(), &st), 0);
    // The mask leaves out the file type bits; only the owner may read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The counterpart to the test above: load has already clamped the value, so saving the loaded
// record puts the valid number on disk. The two leading spaces in the search text are the
// indentation of the file form.
TEST_F(SettingsFile, LoadedVolumeAboveOneIsSavedAsOne) {
    const Settings loaded = load_text(R"({"revision": 3, "volume": 4})");
    EXPECT_EQ(loaded.volume, 1.0f);
    ASSERT_TRUE(save(loaded, folder_.path()));
    EXPECT_NE(folder_.read("settings.json").find("\n  \"volume\": 1.0,\n"), std::string::npos);
}

TEST_F(SettingsFile, SaveFailuresReportTheSystemError) {
    // A regular file stands where a folder is needed, so creating "sub" under it fails. On Linux
    // that error is number 20, and the message must carry both the system's text and the number.
    folder_.write("blocker", "x");
    auto no_folder = save(Settings::defaults(), folder_.path() / "blocker" / "sub");
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().display().ends_with(" (os error 20)"))
        << no_folder.error().display();
    EXPECT_EQ(no_folder.error().display(), "Not a directory (os error 20)");

    // A non-empty folder in the file's place: the rename fails, the new text stays in the
    // temporary file, and the old "file" is left alone.
    fs::create_directories(folder_.path() / "settings.json" / "keep");
    auto renamed = save(Settings::defaults(), folder_.path());
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(fs::is_directory(folder_.path() / "settings.json" / "keep"));
    EXPECT_EQ(folder_.read("settings.json.tmp"), to_file_text(Settings::defaults()));
}

} // namespace
