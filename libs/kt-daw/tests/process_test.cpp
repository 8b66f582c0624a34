#include "kt_daw/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kt_daw {
namespace {

using Pids = std::vector<std::uint32_t>;

TEST(Process, ExecutableNameRules) {
    struct Case {
        const char* name;
        std::optional<DawKind> kind;
        bool plugin_host;
    };
    const Case cases[] = {
        {"Bitwig Studio.exe", DawKind::Bitwig, false},
        {"BitwigPluginHost-X64-SSE41.exe", DawKind::Bitwig, true},
        {"bitwig-studio", DawKind::Bitwig, false},
        {"Ableton Live 12 Suite.exe", DawKind::AbletonLive, false},
        {"ABLETON LIVE", DawKind::AbletonLive, false},
        {"Live.exe", DawKind::AbletonLive, false},
        {"Live", std::nullopt, false},
        {"AbletonLive.exe", std::nullopt, false},
        {"FL64.exe", DawKind::FlStudio, false},
        {"fl.exe", DawKind::FlStudio, false},
        {"FL Studio.exe", DawKind::FlStudio, false},
        {"FLStudio.exe", std::nullopt, false},
        {"ilbridge.exe", DawKind::FlStudio, true},
        {"ILBridge64.exe", DawKind::FlStudio, true},
        {"Ableton Plugin Host.exe", std::nullopt, true},
        {"some-pluginhost", std::nullopt, true},
        {"jBridger.exe", std::nullopt, true},
        {"vstbridge", std::nullopt, true},
        {"32 BitBridge", std::nullopt, true},
        {"host", std::nullopt, false},
        {"", std::nullopt, false},
        // The DAWs built for Linux, under the names their packages run.
        {"ardour8", DawKind::Other, false},
        {"ardour-8.4.0", DawKind::Other, false},
        {"Mixbus10", DawKind::Other, false},
        {"reaper", DawKind::Other, false},
        {"reaper_host64", std::nullopt, false},
        {"qtractor", DawKind::Other, false},
        {"lmms", DawKind::Other, false},
        {"renoise-3.4.3", DawKind::Other, false},
        {"zrythm", DawKind::Other, false},
        {"rosegarden", DawKind::Other, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(daw_kind_from_exe(c.name), c.kind) << c.name;
        EXPECT_EQ(is_plugin_host_process(c.name), c.plugin_host) << c.name;
    }
}

TEST(Process, KnownDawsByExecutableAndWindowClass) {
    struct Case {
        const char* text;
        std::optional<std::string_view> by_exe;
        std::optional<std::string_view> by_class;
    };
    const Case cases[] = {
        {"Bitwig Studio", "Bitwig Studio", "Bitwig Studio"},
        {"com.bitwig.BitwigStudio", std::nullopt, "Bitwig Studio"},
        {"FL64.exe", "FL Studio", "FL Studio"},
        {"Ardour", "Ardour", "Ardour"},
        {"REAPER", "REAPER", "REAPER"},
        {"Qtractor", "Qtractor", "Qtractor"},
        {"lmms", "LMMS", "LMMS"},
        {"Renoise", "Renoise", "Renoise"},
        {"org.zrythm.Zrythm", std::nullopt, "Zrythm"},
        {"Rosegarden", "Rosegarden", "Rosegarden"},
        {"Kestrune", std::nullopt, std::nullopt},
        {"org.gnome.Terminal", std::nullopt, std::nullopt},
        {"com.example.", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    auto name = [](std::optional<KnownDaw> d) { return d ? std::optional(d->name) : std::nullopt; };
    for (const Case& c : cases) {
        EXPECT_EQ(name(known_daw_from_exe(c.text)), c.by_exe) << c.text;
        EXPECT_EQ(name(known_daw_from_window_class(c.text)), c.by_class) << c.text;
    }
}

TEST(Process, DawSetFollowsPluginNamedDescendants) {
    const std::vector<ProcessEntry> procs = {
        {1, 0, "init"},
        {10, 1, "Bitwig Studio"},
        {11, 10, "MyVST-scanner"}, // joins: "vst", any case
        {12, 11, "worker"},        // its child without a marking word stays out
        {13, 11, "clap-runner"},   // but one with a marking word joins
        {14, 10, "crashpad"},      // another child of the DAW stays out
        {15, 14, "sandbox"},       // and so do its descendants, whatever their names
        {16, 14, "vstbridge"},     // unless they are plug-in hosts themselves
        {20, 1, "kestrune-host"},  // our own process never joins
        {21, 20, "plugin"},
    };
    const auto set = collect_daw_processes(procs, 20);
    EXPECT_EQ(Pids(set.begin(), set.end()), (Pids{10, 11, 13, 16}));
    EXPECT_TRUE(collect_daw_processes({{5, 1, "vim"}, {6, 5, "plugin"}}, 0).empty());
}

TEST(Process, MainProcessAndItsTree) {
    struct Case {
        const char* name;
        std::vector<ProcessEntry> procs;
        std::optional<DawProcessTree> tree;
    };
    const Case cases[] = {
        {"no DAW", {{1, 0, "init"}, {2, 1, "bash"}}, std::nullopt},
        {"a launcher with the same prefix is the root",
         {{1, 0, "init"},
          {30, 1, "Bitwig Studio Launcher"},
          {31, 30, "Bitwig Studio"},
          {32, 31, "BitwigPluginHost"},
          {33, 30, "helper"}},
         DawProcessTree{{30, 31, 33, 32}, 30, DawKind::Bitwig}},
        {"a plug-in host alone is the main process",
         {{1, 0, "init"}, {40, 1, "BitwigPluginHost64"}, {41, 40, "x"}},
         DawProcessTree{{40, 41}, 40, DawKind::Bitwig}},
        {"the DAW wins over an earlier orphaned audio engine",
         {{50, 1, "Bitwig AudioEngine"}, {60, 1, "Bitwig Studio"}},
         DawProcessTree{{60}, 60, DawKind::Bitwig}},
        {"a parent cycle ends the climb",
         {{70, 71, "FL64.exe"}, {71, 70, "fl.exe"}},
         DawProcessTree{{70, 71}, 70, DawKind::FlStudio}},
        {"a process that is its own parent",
         {{80, 80, "Live.exe"}},
         DawProcessTree{{80}, 80, DawKind::AbletonLive}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_daw_process(c.procs), c.tree) << c.name;
    }
}

TEST(Process, NamesFromTheCommandLine) {
    struct Case {
        std::string cmdline;
        const char* comm;
        const char* name;
    };
    const Case cases[] = {
        {std::string("/opt/bitwig-studio/BitwigStudio\0--x\0", 35), "BitwigStudio\n",
         "BitwigStudio"},
        {std::string("C:\\Program Files\\Image-Line\\FL Studio\\FL64.exe\0", 47), "FL64.exe\n",
         "FL64.exe"},
        {"", "kworker/0:1\n", "kworker/0:1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exe_name_from(c.cmdline, c.comm), c.name);
    }
}

TEST(Process, SnapshotSeesThisProcessAndItsParent) {
    const auto procs = snapshot_processes();
    const auto self = std::find_if(procs.begin(), procs.end(), [](const ProcessEntry& p) {
        return p.pid == static_cast<std::uint32_t>(getpid());
    });
    ASSERT_NE(self, procs.end());
    EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(getppid()));
    EXPECT_EQ(self->exe_name, "kt_daw_tests");
}

} // namespace
} // namespace kt_daw
