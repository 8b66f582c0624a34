/*
 * Checks the rows and their JSON with fake probes, so no result depends on the machine. Each test
 * starts from a baseline where nothing is found except an encoder, then replaces single probes and
 * looks at the row that should react. One test compares the complete JSON text; the others look at
 * statuses, keys and fragments.
 */
#include "kt_desktop/checks/system_check.hpp"

#include <gtest/gtest.h>

namespace kt_desktop::checks {
namespace {

// Every probe is set here, so a test changes only what it is about. The encoder answers with a
// hardware name, which keeps its row at "ok" until a case replaces it.
SystemProbes quiet_machine() {
    SystemProbes p;
    p.running_daw = [] { return std::optional<std::string>(); };
    p.link_alive = [] { return false; };
    p.installed_link_plugin = [] { return std::optional<std::filesystem::path>(); };
    p.encoder_probe = [] {
        return std::expected<std::string, std::string>("hevc_vaapi (Hevc 4:2:0)");
    };
    p.output_devices = [] { return std::vector<std::string>{}; };
    p.displays = [] { return std::vector<DisplayEntry>{}; };
    return p;
}

// Fixes the whole answer for the baseline, including the null DAW and the empty lists.
TEST(SystemCheckRows, QuietMachine) {
    const SystemCheck check = system_check_rows(quiet_machine());
    ASSERT_EQ(check.checks.size(), 4u);
    EXPECT_EQ(check.daw, std::nullopt);
    // Members in the answer's order, the notices in their JSON forms.
    const std::string expected =
        std::string("{\"checks\":[") +
        "{\"id\":\"daw\",\"label\":\"DAW detected\",\"status\":\"warn\","
        "\"detail\":\"Open Bitwig, Ableton Live or FL Studio.\",\"detailText\":"
        "{\"key\":\"backend.check.dawMissing\","
        "\"text\":\"Open Bitwig, Ableton Live or FL Studio.\"}}," +
        "{\"id\":\"link\",\"label\":\"Kestrune Vido plugin\",\"status\":\"ok\","
        "\"detail\":\"Not required: the DAW's sound is captured directly.\",\"detailText\":"
        "{\"key\":\"backend.check.linkMissing\","
        "\"text\":\"Not required: the DAW's sound is captured directly.\"}}," +
        "{\"id\":\"encoder\",\"label\":\"Video encoder\",\"status\":\"ok\","
        "\"detail\":\"hevc_vaapi (Hevc 4:2:0)\",\"detailText\":\"hevc_vaapi (Hevc 4:2:0)\"}," +
        "{\"id\":\"audio\",\"label\":\"Audio output\",\"status\":\"error\","
        "\"detail\":\"No output device\",\"detailText\":"
        "{\"key\":\"backend.check.noOutput\",\"text\":\"No output device\"}}]," +
        "\"daw\":null,\"audioOutputs\":[],\"displays\":[]}";
    // An exact string comparison, so a reordered, renamed or added member fails here even if the
    // JSON stays equivalent.
    EXPECT_EQ(system_check_json(check), expected);
}

// Each case changes one probe and names the row it affects, by position: 0 daw, 1 link, 2 encoder,
// 3 audio.
TEST(SystemCheckRows, RowCases) {
    struct Case {
        const char* what;
        std::function<void(SystemProbes&)> change;
        std::size_t row;
        const char* status;
        // The message key for a keyed notice, or the whole text for a plain one.
        const char* key_or_text;
    };
    const Case cases[] = {
        {"daw found",
         [](SystemProbes& p) {
             p.running_daw = [] { return std::optional<std::string>("Bitwig Studio"); };
         },
         0, "ok", "Bitwig Studio"},
        {"installed, idle",
         [](SystemProbes& p) {
             // The path is never opened; its presence alone selects the idle text. The next case
             // leaves it absent and still expects the active text, because liveness decides first.
             p.installed_link_plugin = [] { return std::optional<std::filesystem::path>("/x"); };
         },
         1, "ok", "backend.check.linkIdle"},
        {"alive outside the candidates",
         [](SystemProbes& p) { p.link_alive = [] { return true; }; }, 1, "ok",
         "backend.check.linkActive"},
        {"software encoder",
         [](SystemProbes& p) {
             // Contains "openh264", one of the two names that turn a working encoder into a
             // warning; the following case covers the other.
             p.encoder_probe = [] {
                 return std::expected<std::string, std::string>("libopenh264 (H264 4:2:0)");
             };
         },
         2, "warn", "libopenh264 (H264 4:2:0)"},
        {"software encoder without openh264",
         [](SystemProbes& p) {
             p.encoder_probe = [] {
                 return std::expected<std::string, std::string>("libx264 (H264 4:2:0)");
             };
         },
         2, "warn", "libx264 (H264 4:2:0)"},
        {"no encoder",
         [](SystemProbes& p) {
             p.encoder_probe = [] {
                 // The error text must reach the row unchanged, as a plain notice.
                 return std::expected<std::string, std::string>(std::unexpected("no display"));
             };
         },
         2, "error", "no display"},
        {"one output",
         [](SystemProbes& p) {
             p.output_devices = [] { return std::vector<std::string>{"Null Output"}; };
         },
         3, "ok", "backend.check.outputs"},
    };
    for (const Case& c : cases) {
        // A fresh baseline for each case, so changes do not add up.
        SystemProbes probes = quiet_machine();
        c.change(probes);
        // Taken by copy: the check result is a temporary that dies at the end of this statement,
        // and a reference to its row would dangle.
        const Check row = system_check_rows(probes).checks.at(c.row);
        EXPECT_EQ(row.status, c.status) << c.what;
        const auto* keyed = row.detail_text.as_keyed();
        // as_keyed gives null for a plain notice, and the row's detail is then compared instead.
        EXPECT_EQ(keyed != nullptr ? keyed->key : row.detail, c.key_or_text) << c.what;
    }
}

TEST(SystemCheckRows, OutputCountParameterAndDisplays) {
    SystemProbes probes = quiet_machine();
    probes.output_devices = [] { return std::vector<std::string>{"Null Output"}; };
    probes.displays = [] {
        // The three trailing empty initializers leave the optional fields unset, so they should
        // not appear in the JSON.
        return std::vector<DisplayEntry>{{0, "DP-1 (principal)", 1920, 1080, true, {}, {}, {}}};
    };
    const SystemCheck check = system_check_rows(probes);
    EXPECT_EQ(check.checks[3].detail, "1 device(s)");
    // The parameter is text, not a number, so it is compared with "1".
    EXPECT_EQ(check.checks[3].detail_text.as_keyed()->params.at("count"), "1");
    const std::string json = system_check_json(check);
    EXPECT_NE(json.find("\"audioOutputs\":[\"Null Output\"]"), std::string::npos);
    const std::string display = "\"displays\":[{\"index\":0,\"name\":\"DP-1 (principal)\","
                                "\"width\":1920,\"height\":1080,\"primary\":true}]";
    // The fragment closes right after "primary", which proves that no unset field is written
    // behind it.
    EXPECT_NE(json.find(display), std::string::npos) << json;
}

} // namespace
} // namespace kt_desktop::checks
