/*
 * These tests check the text of the desktop entry that ties the link scheme to a program, then the
 * files that registering writes. The first works on strings alone, while the second sends all
 * output to a temporary home through the XDG variables.
 */
#include "kt_desktop/deeplink/scheme_registration.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace {

using namespace kt_desktop::deeplink;

// Searching for the line break before the key keeps "TryExec=" from matching. In "[D]\nExec=k
// %u\n" the match is at 3 and the next break at 13, so 13 - 3 - 1 = 9 characters come back:
// "Exec=k %u". The entry must hold such a line after its first one.
std::string exec_line(const std::string& entry) {
    const auto at = entry.find("\nExec=");
    return entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
}

// A percent sign starts a field code in an Exec line, so a literal one is doubled. A space, a
// dollar sign or a backquote puts the path in quotes, and the last two also get a backslash.
TEST(SchemeRegistration, ExecLineNamesTheProgram) {
    const struct {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/opt/kestrune/kestrune", "Exec=/opt/kestrune/kestrune %u"},
        {"/home/a b/kestrune", R"(Exec="/home/a b/kestrune" %u)"},
        {"/x/100%/k", "Exec=/x/100%%/k %u"},
        {"/x/$HOME`id`/k", R"(Exec="/x/\$HOME\`id\`/k" %u)"},
    };
    for (const auto& c : cases) {
        const std::string entry = desktop_entry_for(c.program);
        EXPECT_EQ(exec_line(entry), c.exec);
        EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/kestrune;\n"), std::string::npos);
    }
}

TEST(SchemeRegistration, WritesTheEntryAndTheDefaultHandler) {
    char pattern[] = "/tmp/kt-scheme-XXXXXX";
    // mkdtemp writes the final name into the array, so the path is read from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path home = pattern;
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ASSERT_TRUE(register_scheme("/opt/kestrune/kestrune").has_value());
    std::ifstream entry(home / "data/applications/kestrune.desktop");
    // The written file must match the generated entry byte for byte; a missing file reads as empty
    // and fails here.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(entry), {}),
              desktop_entry_for("/opt/kestrune/kestrune"));
    std::ifstream defaults(home / "config/mimeapps.list");
    const std::string text(std::istreambuf_iterator<char>(defaults), {});
    EXPECT_NE(text.find("x-scheme-handler/kestrune=kestrune.desktop"), std::string::npos) << text;
    std::filesystem::remove_all(home);
}

} // namespace
