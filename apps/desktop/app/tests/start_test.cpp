/*
 * Checks two start-up decisions: whether an argument list asks for a minimized start, and which
 * data folder the environment leads to, which the second test edits process-wide.
 */
#include "kt_desktop/app/start.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace kt_desktop::app {
namespace {

TEST(Start, MinimizedOnlyForTheExactArgument) {
    struct Case {
        std::vector<const char*> args;
        bool minimized;
    } cases[] = {
        {{"kestrune"}, false},
        {{"kestrune", "--minimized"}, true},
        {{"kestrune", "kestrune://join/ABC-123", "--minimized"}, true},
        {{"--minimized"}, true}, // the program path counts too
        {{"kestrune", "--Minimized"}, false},
        {{"kestrune", "--minimized=1"}, false},
        {{"kestrune", "--minimized "}, false},
    };
    for (const auto& c : cases) {
        // back() needs a non-empty list, so a new row must hold at least one argument.
        EXPECT_EQ(started_minimized(c.args), c.minimized) << c.args.back();
    }
}

TEST(Start, DataFolderFallsBackToTheTemporaryFolder) {
    const char* home = std::getenv("HOME");
    // Copied because changing the environment can invalidate the pointer from getenv.
    const std::string saved_home = home ? home : "";
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(choose_data_dir("app.kestrune.desktop"),
              std::filesystem::temp_directory_path() / "Kestrune");
    ::setenv("HOME", "/h", 1);
    // XDG_DATA_HOME is still unset, so HOME alone decides the base folder.
    EXPECT_EQ(choose_data_dir("app.kestrune.desktop"), "/h/.local/share/app.kestrune.desktop");
    if (home) {
        ::setenv("HOME", saved_home.c_str(), 1);
    }
}

} // namespace
} // namespace kt_desktop::app
