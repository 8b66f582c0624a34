// Reading the settings file's text: forms, keys, kinds and the refusal texts word for word.

#include "kt_desktop/settings/read.hpp"
#include "test_records.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

using namespace kt_desktop::settings;

// The reader gives a missing revision as 0, where the defaults hold 3. That 0 is what later tells
// load to migrate; from_json_text does not migrate, so the other members keep their defaults.
Settings defaults_rev0() {
    Settings s = Settings::defaults();
    s.revision = 0;
    return s;
}

// The error is streamed only when the check fails, so it is read only when there is one. After a
// failure an empty record is returned, and the remaining checks still run.
Settings read_ok(const std::string& text) {
    auto s = from_json_text(text);
    EXPECT_TRUE(s) << text << " -> " << s.error().message;
    return s ? *s : Settings();
}

TEST(SettingsText, WhatIsGivenAndWhatIsMissing) {
    EXPECT_EQ(read_ok("{}"), defaults_rev0());
    // An array gives the members by position, so an empty one leaves all of them missing.
    EXPECT_EQ(read_ok(" [ ] "), defaults_rev0());
    EXPECT_EQ(read_ok(R"({"revision": 3})"), Settings::defaults());
    EXPECT_EQ(read_ok(R"({"FPS": 10, "Fps": 11})").fps, 60u); // other cases are unknown keys
    EXPECT_EQ(read_ok(R"({"theme": 1, "theme": [2]})"), defaults_rev0()); // unknown, repeated
    EXPECT_EQ(read_ok(R"({"f\u0070s": 30})").fps, 30u); // escapes decoded before matching
    EXPECT_EQ(read_ok(R"({"audioDevice": null})").audio_device, std::nullopt);
    EXPECT_EQ(read_ok(R"({"audioDevice": "Out"})").audio_device, "Out");
    EXPECT_EQ(read_ok(R"({"fps": 60})").fps, 60u);
    EXPECT_EQ(read_ok(R"({"volume": 1})").volume, 1.0f);
    EXPECT_EQ(read_ok(R"({"volume": -0.5})").volume, -0.5f);
    // 1e39 fits a double but is above the largest float, about 3.4e38, so it becomes infinity and
    // is not refused. 1e400 does not even fit a double and is refused further down.
    EXPECT_EQ(read_ok(R"({"volume": 1e39})").volume, std::numeric_limits<float>::infinity());
    // Negative zero compares equal to zero, so only the sign bit can show that it was kept.
    EXPECT_TRUE(std::signbit(read_ok(R"({"volume": -0})").volume));
    EXPECT_TRUE(read_ok(R"({"sampleFavorites": []})").sample_favorites.empty());
    EXPECT_EQ(read_ok(R"({"disabledFileGroups": ["a", "", "a"]})").disabled_file_groups,
              (std::vector<std::string>{"a", "", "a"}));
    // Values under unknown keys are skipped without being converted. That is why 1e400 passes
    // here, and why the inner "fps" is not taken for the member of that name.
    EXPECT_EQ(read_ok(R"({"x": [{"a": [[{}], 1e400]}, -0], "y": {"z": {"fps": "?"}}})"),
              defaults_rev0());

    Shortcuts mute_only = Shortcuts::defaults();
    // Any text will do, since shortcuts are not checked at this stage. The key "Mute" differs in
    // case, so its number is ignored.
    mute_only.mute = "anything";
    EXPECT_EQ(read_ok(R"({"shortcuts": {"mute": "anything", "Mute": 1}})").shortcuts, mute_only);
    Notifications files_off;
    files_off.files = false;
    EXPECT_EQ(read_ok(R"({"notifications": {"files": false}})").notifications, files_off);
    Notifications first_off;
    first_off.join_requests = false;
    EXPECT_EQ(read_ok(R"({"notifications": [false]})").notifications, first_off);
    EXPECT_EQ(read_ok(R"({"shortcuts": [], "notifications": {}})"), defaults_rev0());

    // Every member but revision: revision 0, everything else as given.
    std::string no_revision = to_compact_text(unusual_settings());
    // The revision is the last member in the compact text, so erasing from its comma to the end
    // also removes the closing brace; it is put back below. A member added after it in the table
    // would be lost here too.
    no_revision.erase(no_revision.find(",\"revision\":3"));
    Settings expected_rev0 = unusual_settings();
    expected_rev0.revision = 0;
    EXPECT_EQ(read_ok(no_revision + "}"), expected_rev0);

    const Settings all = unusual_settings();
    // One record in all three forms: by position, compact and as written to the file. A member
    // that reader and writer treat differently shows up here.
    EXPECT_EQ(read_ok(array_form(all)), all);
    EXPECT_EQ(read_ok(to_compact_text(all)), all);
    EXPECT_EQ(read_ok(to_file_text(all)), all);
    Settings three = defaults_rev0();
    three.server_url = "s";
    three.audio_device = std::nullopt;
    three.buffer_mode = "b";
    // A short array fills the first members and leaves the rest at their defaults; the null in
    // second place means no audio device.
    EXPECT_EQ(read_ok(R"(["s", null, "b"])"), three);
}

TEST(SettingsText, RefusalsWordForWord) {
    // Numbers are sorted by how they are written before their width is checked. 60.0, 6e1 and -0
    // are floating point and so the wrong type for u32, as is 99999999999999999999, which is too
    // big for a 64-bit integer. 65536 and 4294967296 are integers, each one above its width, and
    // give an invalid value instead. In the array forms a surplus element is reported as trailing
    // characters, but a lone comma as a trailing comma.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {R"({"fps": 1, "fps": 2})", "duplicate field `fps`"},
        {R"({"audioDevice": null, "audioDevice": "x"})", "duplicate field `audioDevice`"},
        {R"({"shortcuts": {"mute": "a", "mute": "b"}})", "duplicate field `mute`"},
        {R"({"inboxDir": null})", "invalid type: null, expected a string"},
        {R"({"shortcuts": null})", "invalid type: null, expected struct Shortcuts"},
        {R"({"notifications": "on"})",
         "invalid type: string \"on\", expected struct Notifications"},
        {R"({"fps": 60.0})", "invalid type: floating point `60.0`, expected u32"},
        {R"({"fps": 6e1})", "invalid type: floating point `60.0`, expected u32"},
        {R"({"fps": -0})", "invalid type: floating point `-0.0`, expected u32"},
        {R"({"fps": 99999999999999999999})", "invalid type: floating point `1e+20`, expected u32"},
        {R"({"fps": "60"})", "invalid type: string \"60\", expected u32"},
        {R"({"maxGuests": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"udpPortMin": 65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"udpPortMin": -1})", "invalid value: integer `-1`, expected u16"},
        {R"({"volume": 1e400})", "number out of range"},
        {R"({"volume": "loud"})", "invalid type: string \"loud\", expected f32"},
        {R"({"muted": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"audioDevice": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"sampleFavorites": "a"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"sampleFavorites": ["a", 1]})", "invalid type: integer `1`, expected a string"},
        {R"({"sampleFavorites": ["a", {"b": 1}]})", "invalid type: map, expected a string"},
        {R"({"shortcuts": ["1","2","3","4","5","6","7","8","9"]})", "trailing characters"},
        {R"({"notifications": [true,true,true,true,true,true,true]})", "trailing characters"},
        {array_form(Settings::defaults(), ",1"), "trailing characters"},
        {array_form(Settings::defaults(), ","), "trailing comma"},
        {R"({"fps": 1,})", "trailing comma"},
        {R"({"x": [1,]})", "trailing comma"},
        // The first fault in the text wins, even over a later syntax fault.
        {R"({"fps": "x", "volume": [1,]})", "invalid type: string \"x\", expected u32"},
        {"\xEF\xBB\xBF{}", "expected value"},
        {"{} /* note */", "trailing characters"},
        {"// note\n{}", "expected value"},
        {"{} {}", "trailing characters"},
        {"{\"fps\": 30", "EOF while parsing an object"},
        {"", "EOF while parsing a value"},
        {"5", "invalid type: integer `5`, expected struct Settings"},
        {"null", "invalid type: null, expected struct Settings"},
        {"\"{}\"", "invalid type: string \"{}\", expected struct Settings"},
        {"{1: 2}", "key must be a string"},
        {"{\"fps\" 2}", "expected `:`"},
        {"{\"x\": " + std::string(200, '[') + std::string(200, ']') + "}",
         "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto s = from_json_text(c.text);
        // Must be fatal: reading error() from a result that holds a value is undefined.
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().message, c.message) << c.text;
    }
}

} // namespace
