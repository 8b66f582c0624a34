// The number ranges the settings file keeps, as the shared vectors give them: the interface
// rounds and clamps to the same results before it saves, and reads the same file.

#include "kt_desktop/settings/file.hpp"
#include "kt_desktop/settings/read.hpp"
#include "kt_desktop/settings/write.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>

namespace {

using namespace kt_desktop::settings;
namespace fs = std::filesystem;

// Finds the shared cases under KT_SOURCE_DIR, or three levels above the working directory when
// that is unset. A file that cannot be opened gives empty text, which is not JSON, so it shows up
// as a parse failure here; the tests then assert on the member they need before going on.
kt_json::Value vectors() {
    const char* root = std::getenv("KT_SOURCE_DIR");
    const fs::path file = fs::path(root != nullptr ? root : "../../..") / "tests" / "vectors" /
                          "settings-numbers" / "cases.json";
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto doc = kt_json::parse(text);
    EXPECT_TRUE(doc) << file << ": " << (doc ? "" : doc.error().message);
    return doc ? std::move(*doc) : kt_json::Value();
}

// The JSON value keeps non-negative integers, negative integers and doubles as separate types.
// Bringing them all to double lets 1 and 1.0 compare equal; an absent member or a value that is no
// number gives nothing.
std::optional<double> number(const kt_json::Value* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    if (const auto* u = v->as_uint()) {
        return static_cast<double>(*u);
    }
    if (const auto* n = v->as_neg_int()) {
        return static_cast<double>(*n);
    }
    if (const auto* d = v->as_double()) {
        return *d;
    }
    return std::nullopt;
}

// The record read from `members`, normalised, and read back from the file text it writes.
std::optional<kt_json::Value> saved(const std::string& members) {
    // `members` is pasted between the braces as raw JSON, so a test names just the keys it is
    // about.
    auto read = from_json_text("{" + members + "}");
    if (!read) {
        return std::nullopt;
    }
    // Parsing the written text as plain JSON shows what the file itself would hold, without the
    // settings reader altering it again.
    auto back = kt_json::parse(to_file_text(normalize(*read)));
    EXPECT_TRUE(back);
    return back ? std::optional(std::move(*back)) : std::nullopt;
}

TEST(SettingsNumberVectors, EachKeyIsKeptInItsRange) {
    const kt_json::Value doc = vectors();
    const kt_json::Value* cases = doc.find("cases");
    ASSERT_TRUE(cases && cases->as_array());
    int checked = 0;
    for (const kt_json::Value& c : *cases->as_array()) {
        const std::string key = *c.find("key")->as_string();
        const std::string value = kt_json::to_compact(*c.find("value"));
        const kt_json::Value* fraction = c.find("fraction");
        const auto file = saved("\"" + key + "\":" + value);
        // A fraction in a whole-number key is refused outright: the interface rounds it first.
        if (fraction != nullptr && fraction->as_bool() && *fraction->as_bool()) {
            EXPECT_FALSE(file) << key << " " << value << " should be refused";
            continue;
        }
        ASSERT_TRUE(file) << key << " " << value;
        EXPECT_EQ(number(file->find(key)), number(c.find("normalised"))) << key << " " << value;
        ++checked;
    }
    // Refused cases are not counted, so at least 11 kept values must have been compared; an empty
    // case list cannot pass.
    EXPECT_GT(checked, 10);
}

TEST(SettingsNumberVectors, FixedPortsHoldOnlyInOrderFrom1024) {
    const kt_json::Value doc = vectors();
    const kt_json::Value* ports = doc.find("ports");
    ASSERT_TRUE(ports && ports->as_array());
    for (const kt_json::Value& p : *ports->as_array()) {
        const std::string min = kt_json::to_compact(*p.find("min"));
        const std::string max = kt_json::to_compact(*p.find("max"));
        // Both ports go into one record because they are judged as a pair: each one's result can
        // depend on the other.
        const auto file = saved("\"udpPortMin\":" + min + ",\"udpPortMax\":" + max);
        ASSERT_TRUE(file) << min << ".." << max;
        // The expected pair is an array, the lower port at index 0 and the upper at index 1.
        const auto& want = *p.find("normalised")->as_array();
        EXPECT_EQ(number(file->find("udpPortMin")), number(&want.at(0))) << min << ".." << max;
        EXPECT_EQ(number(file->find("udpPortMax")), number(&want.at(1))) << min << ".." << max;
    }
}

} // namespace
