// Reading the interface's settings argument: kinds and widths only, keys in byte order, and the
// rejection texts word for word.

#include "kt_desktop/settings/read.hpp"
#include "test_records.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

using namespace kt_desktop::settings;

// Every rejection starts with this text, which names the argument and the command passed to parse
// below. The cases then list only the reason.
const std::string kPrefix = "invalid args `settings` for command `save_settings`: ";

// Puts the text under the "settings" key next to an unrelated one, which must be ignored. The JSON
// is parsed into a value tree first, so syntax faults do not reach the reader under test.
std::expected<Settings, std::string> parse_text(const std::string& settings_json) {
    auto args = kt_json::parse("{\"settings\": " + settings_json + ", \"other\": 1}");
    EXPECT_TRUE(args) << settings_json;
    return parse("save_settings", "settings", &*args);
}

// Reports a rejection with its text and carries on with an empty record.
Settings ok(const std::string& settings_json) {
    auto s = parse_text(settings_json);
    EXPECT_TRUE(s) << settings_json << " -> " << s.error();
    return s ? *s : Settings();
}

// A missing revision reads as 0 here as well, and no migration follows.
Settings defaults_at_rev0() {
    Settings s = Settings::defaults();
    s.revision = 0;
    return s;
}

TEST(SettingsArgument, AcceptedForms) {
    EXPECT_EQ(ok("{}"), defaults_at_rev0());
    EXPECT_EQ(ok("[]"), defaults_at_rev0());
    Settings half = defaults_at_rev0();
    half.volume = 0.5f;
    EXPECT_EQ(ok(R"({"volume": 0.5})"), half);
    EXPECT_EQ(ok(R"({"revision": 3})"), Settings::defaults());
    EXPECT_EQ(ok(R"({"fps": 60})").fps, 60u);
    EXPECT_EQ(ok(R"({"fps": 0})").fps, 0u); // ranges are not checked here
    // The largest number that fits u16; one more is refused below.
    EXPECT_EQ(ok(R"({"udpPortMin": 65535})").udp_port_min, 65535);
    EXPECT_EQ(ok(R"({"volume": 2})").volume, 2.0f);
    EXPECT_EQ(ok(R"({"volume": -3})").volume, -3.0f);
    EXPECT_EQ(ok(R"({"volume": 1e39})").volume, std::numeric_limits<float>::infinity());
    EXPECT_EQ(ok(R"({"audioDevice": null})").audio_device, std::nullopt);
    // The first key is unknown and the second differs from the real one in case, so the wrong
    // kinds under both do no harm.
    EXPECT_EQ(ok(R"({"theme": {"x": null}, "ServerUrl": 5})"), defaults_at_rev0());
    Settings three = defaults_at_rev0();
    three.server_url = "u";
    three.audio_device = "d";
    three.buffer_mode = "reactive";
    // By position, in the same member order as the text form; the members after the third stay at
    // their defaults.
    EXPECT_EQ(ok(R"(["u", "d", "reactive"])"), three);
    Notifications first_off;
    first_off.join_requests = false;
    EXPECT_EQ(ok(R"({"notifications": [false]})").notifications, first_off);
    Shortcuts mute_only = Shortcuts::defaults();
    mute_only.mute = "Ctrl+M";
    EXPECT_EQ(ok(R"({"shortcuts": {"mute": "Ctrl+M"}})").shortcuts, mute_only);
    const Settings all = unusual_settings();
    EXPECT_EQ(ok(array_form(all)), all);
    // Checks the streamed text against this reader, while the line after next does the same for
    // the value tree. Both writers have to stay in step with it.
    EXPECT_EQ(ok(to_compact_text(all)), all);
    // The snapshot's widened floats narrow back to the same 32-bit values.
    EXPECT_EQ(ok(kt_json::to_compact(settings_to_value(all))), all);
}

TEST(SettingsArgument, RejectionsWordForWord) {
    // Keys are visited in byte order, so for {"volume": "x", "fps": "y"} the fault in fps is
    // reported, although the text reader would stop at volume. Surplus elements are reported with
    // the full length: the record has 56 members, so one more gives 57, while the 8 shortcuts give
    // 9 and the 6 notifications give 7. The smallest 64-bit integer still counts as an integer and
    // is quoted in full.
    const struct {
        std::string json;
        const char* reason;
    } cases[] = {
        {R"({"fps": 60.0})", "invalid type: floating point `60.0`, expected u32"},
        {R"({"fps": 6e1})", "invalid type: floating point `60.0`, expected u32"},
        {R"({"fps": -0})", "invalid type: floating point `-0.0`, expected u32"},
        {R"({"udpPortMin": 65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"udpPortMin": -1})", "invalid value: integer `-1`, expected u16"},
        {R"({"maxFileMb": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"maxFileMb": -9223372036854775808})",
         "invalid value: integer `-9223372036854775808`, expected u32"},
        {R"({"inboxDir": null})", "invalid type: null, expected a string"},
        {R"({"muted": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"muted": "true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"disabledFileGroups": "exe"})", "invalid type: string \"exe\", expected a sequence"},
        {R"({"disabledFileGroups": ["exe", 1]})", "invalid type: integer `1`, expected a string"},
        {R"({"volume": "x", "fps": "y"})", "invalid type: string \"y\", expected u32"},
        {R"({"volume": null})", "invalid type: null, expected f32"},
        {array_form(Settings::defaults(), ",true"),
         "invalid length 57, expected fewer elements in array"},
        {R"(["u", 5])", "invalid type: integer `5`, expected a string"},
        {R"({"notifications": [true,true,true,true,true,true,true]})",
         "invalid length 7, expected fewer elements in array"},
        {R"({"shortcuts": ["a","b","c","d","e","f","g","h","i"]})",
         "invalid length 9, expected fewer elements in array"},
        {R"({"shortcuts": 1})", "invalid type: integer `1`, expected struct Shortcuts"},
        {R"("settings")", "invalid type: string \"settings\", expected struct Settings"},
        {"5", "invalid type: integer `5`, expected struct Settings"},
        {"true", "invalid type: boolean `true`, expected struct Settings"},
        {"null", "invalid type: null, expected struct Settings"},
        {"1.5", "invalid type: floating point `1.5`, expected struct Settings"},
    };
    for (const auto& c : cases) {
        auto s = parse_text(c.json);
        ASSERT_FALSE(s) << c.json;
        EXPECT_EQ(s.error(), kPrefix + c.reason) << c.json;
    }
    // A bad element within the first 56 wins over the length.
    std::string long_bad = array_form(Settings::defaults(), ",1");
    // Turns the 60 of fps into 6.5 in an array that is also one element too long. Both faults are
    // present, and the element must be the one reported.
    long_bad.replace(long_bad.find(",60,"), 4, ",6.5,");
    EXPECT_EQ(parse_text(long_bad).error(),
              kPrefix + "invalid type: floating point `6.5`, expected u32");
}

TEST(SettingsArgument, MissingArgumentAndByteBodies) {
    const std::string missing = kPrefix + "command save_settings missing required key settings";
    // An object without the key, a key in the wrong case, an array and null all count as a missing
    // argument; parse must not fail differently because the arguments are no object.
    for (const char* args : {"{}", "{\"Settings\": {}}", "[{}]", "null"}) {
        auto v = kt_json::parse(args);
        EXPECT_EQ(parse("save_settings", "settings", &*v).error(), missing) << args;
    }
    // A null pointer stands for a call whose body was raw bytes, so there is no value to search
    // and the reason differs from a missing key.
    EXPECT_EQ(parse("save_settings", "settings", nullptr).error(),
              kPrefix + "command save_settings expected a value for key settings but the IPC "
                        "call used a bytes payload");
}

} // namespace
