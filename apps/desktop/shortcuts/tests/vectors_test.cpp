// The combination grammar's shared cases: the interface's parser reads the same file, so the
// two sides cannot drift apart on what a combination text means.

#include "kt_desktop/shortcuts.hpp"
#include "kt_json/reader.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

namespace {

using namespace kt_desktop::shortcuts;
namespace fs = std::filesystem;

// Runs each shared case under both platforms' rules, so one host covers both.
TEST(ShortcutVectors, GrammarAndCanonicalForm) {
    const char* root = std::getenv("KT_SOURCE_DIR");
    // Without the variable, the path depends on the directory the test is started from.
    const fs::path file = fs::path(root != nullptr ? root : "../../..") / "tests" / "vectors" /
                          "shortcuts" / "grammar.json";
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto doc = kt_json::parse(text);
    ASSERT_TRUE(doc) << file << ": " << doc.error().message;
    const kt_json::Value* cases = doc->find("cases");
    ASSERT_TRUE(cases && cases->as_array());
    int checked = 0;
    for (const kt_json::Value& c : *cases->as_array()) {
        const std::string& combo = *c.find("text")->as_string();
        for (const auto platform : {Platform::windows, Platform::linux}) {
            const kt_json::Value* canonical = c.find("canonical");
            // A "linux" member replaces "canonical" for that platform whenever it is present, even
            // when it is null, which marks a combination refused only there.
            if (const kt_json::Value* own = c.find("linux"); own && platform == Platform::linux) {
                canonical = own;
            }
            const auto parsed = parse_shortcut(combo, platform);
            // Counted once per platform, so each case adds two.
            ++checked;
            // A null canonical form means that the parser must refuse the text.
            if (canonical->is_null()) {
                EXPECT_FALSE(parsed) << combo;
                continue;
            }
            ASSERT_TRUE(parsed) << combo;
            EXPECT_EQ(format_shortcut(*parsed), *canonical->as_string()) << combo;
        }
    }
    // Keeps an empty or shortened list from passing unnoticed: at least 21 cases are needed.
    EXPECT_GT(checked, 40);
}

} // namespace
