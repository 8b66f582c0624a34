// The compact text, the file text and the value snapshot of a record, against golden texts,
// and every output read back by Python's json and Node's JSON.parse.

#include "env_guard.hpp"
#include "kt_desktop/settings/read.hpp"
#include "kt_desktop/settings/write.hpp"
#include "support/cross_check.hpp"
#include "test_records.hpp"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <string>

namespace {

using namespace kt_desktop::settings;

// The path is relative, so the tests must run from the folder that holds tests/golden. A missing
// file records a failure and yields empty text, and the comparison then fails as well.
std::string golden(const char* name) {
    std::ifstream in(std::string("tests/golden/") + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fixes the server address before each test body runs. Settings::defaults() takes it from the
// environment, so without this the golden texts would depend on the machine.
class SettingsWriters : public ::testing::Test {
protected:
    SettingsWriters() { env_.set("KT_SERVER_URL", "https://example.test"); }
    EnvGuard env_;
};

TEST_F(SettingsWriters, GoldenCompactAndFileTexts) {
    const Settings d = Settings::defaults();
    EXPECT_EQ(to_compact_text(d), golden("default.compact.json"));
    EXPECT_EQ(to_file_text(d), golden("default.file.json"));

    Settings lists = d;
    lists.sample_favorites = {"/home/ana/Samples", "  spaced  ", "Été"};
    lists.disabled_file_groups = {"exe"};
    // Holds a quote, a backslash followed by the letter t, a real tab and the control character
    // 0x01: the first "t" must stay a letter after an escaped backslash, and only the tab becomes
    // an escape.
    lists.inbox_dir = "q\"b\\t\tc\x01";
    lists.volume = 0.5f;
    lists.preview_volume = 1e-7f;
    lists.shortcuts.palette = "";
    lists.revision = 9; // the file always says 3
    EXPECT_EQ(to_file_text(lists), golden("lists.file.json"));
    // The compact text, unlike the file text, keeps the record's own revision, and as its last
    // member.
    EXPECT_NE(to_compact_text(lists).find(",\"revision\":9}"), std::string::npos);
}

TEST_F(SettingsWriters, ValuesByPath) {
    Settings s = Settings::defaults();
    s.preview_volume = 0.8f;
    s.udp_port_min = 50000;
    s.udp_port_max = 50100;
    s.inbox_dir = "tab\there \"q\" back\\ é \x1f";
    const std::string compact = to_compact_text(s);
    const std::string snapshot = kt_json::to_compact(settings_to_value(s));
    // 0.8 has no exact float form. The compact text writes the short decimal that names the float,
    // while the snapshot widens it to double and so shows 0.800000011920929.
    EXPECT_NE(compact.find("\"previewVolume\":0.8,"), std::string::npos);
    EXPECT_NE(snapshot.find("\"previewVolume\":0.800000011920929,"), std::string::npos);
    EXPECT_NE(snapshot.find("\"volume\":1.0,"), std::string::npos);
    for (const std::string& text : {compact, snapshot}) {
        EXPECT_NE(text.find("\"udpPortMin\":50000"), std::string::npos);
        EXPECT_NE(text.find("\"udpPortMax\":50100"), std::string::npos);
        EXPECT_NE(text.find(R"("inboxDir":"tab\there \"q\" back\\ é \u001f")"), std::string::npos);
        EXPECT_NE(text.find("\"palette\":\"Ctrl+K\""), std::string::npos);
    }
    // Snapshot members in key order, nested records too.
    EXPECT_TRUE(snapshot.starts_with("{\"allowDirectDrop\":true,\"allowLoopback\":true,"));
    EXPECT_TRUE(snapshot.ends_with("\"volume\":1.0,\"wheelZoom\":true}"));
    EXPECT_NE(snapshot.find("\"shortcuts\":{\"display1\":"), std::string::npos);
    EXPECT_NE(snapshot.find("\"palette\":\"Ctrl+K\",\"samples\":\"Ctrl+B\"}"), std::string::npos);
    EXPECT_NE(snapshot.find("\"notifications\":{\"connection\":true,\"files\":true,"),
              std::string::npos);
    // Counts top-level members, with shortcuts and notifications as one each; adding a field to
    // the record changes this number.
    EXPECT_EQ(settings_to_value(s).as_object()->size(), 56u);

    // An empty shortcut is a value of its own: it is written as "" and neither left out nor
    // replaced by the default Ctrl+K.
    s.shortcuts.palette = "";
    EXPECT_NE(to_compact_text(s).find("\"palette\":\"\""), std::string::npos);
    // JSON has no NaN or infinity, so all three outputs keep the key and write null.
    for (float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        s.volume = bad;
        EXPECT_NE(to_compact_text(s).find("\"volume\":null,"), std::string::npos);
        EXPECT_NE(to_file_text(s).find("\"volume\": null,"), std::string::npos);
        EXPECT_TRUE(settings_to_value(s).find("volume")->is_null());
    }
}

TEST_F(SettingsWriters, BuildersReplaceAndInsert) {
    // The key already holds a string, so the call must replace it, type included; the two nested
    // records below are new keys and get inserted.
    kt_json::Object o{{"udpPortMin", "old"}};
    put_field_u16(o, "udpPortMin", 65535);
    EXPECT_EQ(o.at("udpPortMin"), kt_json::Value(65535));
    Notifications n;
    n.session_end = false;
    notifications_to_value(o, n);
    EXPECT_EQ(
        kt_json::to_compact(o.at("notifications")),
        R"({"connection":true,"files":true,"guests":true,"joinRequests":true,"sessionEnd":false,"updates":true})");
    shortcuts_to_value(o, Shortcuts::defaults());
    EXPECT_EQ(o.at("shortcuts").as_object()->size(), 8u);
}

TEST_F(SettingsWriters, OutputsReadTheSameInPythonAndNode) {
    std::vector<std::string> texts;
    // Two records in four forms give eight texts for the other parsers.
    for (const Settings& s : {Settings::defaults(), unusual_settings()}) {
        texts.push_back(to_compact_text(s));
        texts.push_back(to_file_text(s));
        texts.push_back(kt_json::to_compact(settings_to_value(s)));
        texts.push_back(kt_json::to_pretty(settings_to_value(s)));
    }
    bool skipped = false;
    for (const auto& fault : kt_json::testing::cross_check(texts, skipped)) {
        ADD_FAILURE() << fault;
    }
    // Each output also reads back into the same record here.
    const Settings u = unusual_settings();
    // Equality holds because this record's revision is 3, the number the file text always writes.
    EXPECT_EQ(*from_json_text(to_file_text(u)), u);
    // Comes last because GTEST_SKIP leaves the test at once; the checks above have run by then.
    if (skipped) {
        GTEST_SKIP() << "python3 or node is absent; checked with what is present";
    }
}

} // namespace
