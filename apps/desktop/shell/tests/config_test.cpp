/*
 * Pins the values read from the built-in configuration text, and checks the version fallback and
 * the colour parser on short inputs. A deliberate change to the configuration has to be repeated
 * here.
 */
#include "kt_desktop/shell/config.hpp"

#include <gtest/gtest.h>

namespace kt_desktop::shell {
namespace {

TEST(Configuration, BuiltInTextGivesTheMainWindow) {
    auto config = parse_configuration(configuration_text());
    // Stops the test on a parse error, since the lines below dereference config; the size check
    // does the same for windows[0].
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->product_name, "Kestrune");
    EXPECT_EQ(config->identifier, "app.kestrune.desktop");
    ASSERT_EQ(config->windows.size(), 1u);
    const WindowConfig& main = config->windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Kestrune");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ((std::pair{main.width, main.height}), (std::pair{1180, 760}));
    EXPECT_EQ((std::pair{main.min_width, main.min_height}), (std::pair{920, 620}));
    EXPECT_EQ(main.background, (Rgba{0x0C, 0x0C, 0x0B, 0xFF}));
    EXPECT_TRUE(main.dark);
    EXPECT_TRUE(main.center);
    EXPECT_TRUE(main.decorations);
    EXPECT_EQ(config->schemes, std::vector<std::string>{"kestrune"});
    // The configured policy leaves script-src out; it is added with the script hashes when a page
    // is served.
    EXPECT_EQ(config->csp.find("script-src"), std::string::npos);
    EXPECT_EQ(app_version(), "0.2.1");
    EXPECT_EQ(config->version, app_version());
}

// A missing or non-string version, a top level that is not an object, and broken or empty text all
// give "0.1.0".
TEST(Configuration, VersionFallback) {
    struct Case {
        std::string_view text;
        std::string_view version;
    } cases[] = {
        {R"({"version":"1.2.3"})", "1.2.3"}, {R"({"productName":"Kestrune"})", "0.1.0"},
        {R"({"version":3})", "0.1.0"},       {R"({"version":null})", "0.1.0"},
        {R"(["version","1.0.0"])", "0.1.0"}, {R"("1.0.0")", "0.1.0"},
        {R"({"version":"1.0.0")", "0.1.0"},  {"", "0.1.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version_from(c.text), c.version) << c.text;
    }
}

TEST(Configuration, Colours) {
    // Six digits imply full opacity; with eight, the last pair is alpha, so 0x80 gives 128.
    EXPECT_EQ(parse_colour("#0C0C0B"), (Rgba{12, 12, 11, 255}));
    EXPECT_EQ(parse_colour("#ff000080"), (Rgba{255, 0, 0, 128}));
    EXPECT_FALSE(parse_colour("0C0C0B"));
    EXPECT_FALSE(parse_colour("#0C0C0G"));
    EXPECT_FALSE(parse_colour("#0C0C"));
}

} // namespace
} // namespace kt_desktop::shell
