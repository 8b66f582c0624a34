/*
 * Installs the built plug-in into a temporary home and runs the scan script on the resulting VST3
 * bundle, which checks the bundle's layout with a real scanner.
 */
#include "kt_desktop/integrations/integrations.hpp"
#include "kt_test_support/child.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kt_desktop::integrations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ArdourScan, FindsThePluginWhereItWasInstalled) {
    // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change.
    std::string pattern = (fs::temp_directory_path() / "kt-ardour-home-XXXXXX").string();
    const fs::path home = ::mkdtemp(pattern.data());
    Environment env;
    env.folders = Folders{home, home / "Documents", home / ".config", home / "usr-lib"};
    env.files.plugin = KT_LINK_PLUGIN;
    auto row = install_integration(env, "plugin");
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->status, "installed");
    auto scan = kt_test_support::run_command(
        {"bash", KT_ARDOUR_SCAN, (home / ".vst3" / "Kestrune Vido.vst3").string()}, 120s);
    // Removed before the checks on the scan, which may end the test early.
    fs::remove_all(home);
    ASSERT_TRUE(scan) << scan.error();
    if (scan->status.code == 77) {
        GTEST_SKIP() << "Ardour's VST3 scanner is not installed";
    }
    EXPECT_EQ(scan->status.code, 0) << scan->output;
}

} // namespace
} // namespace kt_desktop::integrations
