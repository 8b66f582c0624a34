/*
 * Checks the two helpers that need no real machine: choosing a DAW from a list of process names,
 * and building the plug-in search paths from a home folder.
 */
#include "kt_desktop/checks/probes.hpp"

#include <gtest/gtest.h>

namespace kt_desktop::checks {
namespace {

TEST(DawFromProcesses, FirstSupportedDawInSnapshotOrderWins) {
    // Two of the lists name two DAWs each, in opposite orders, so a fixed preference for one DAW
    // would fail one of them. Others vary letter case, and an empty name and an empty list must
    // both give nothing.
    const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
        {{"bash", "Ableton Live 12 Suite.exe"}, "Ableton Live"},
        {{"ableton live 11 lite.exe"}, "Ableton Live"},
        {{"FL64.EXE"}, "FL Studio"},
        {{"fl studio 2024.exe"}, std::nullopt},
        {{"BitwigStudio", "FL64.exe"}, "Bitwig Studio"},
        {{"fl.exe", "bitwig-studio"}, "FL Studio"},
        {{"bash", "ardour-8.4.0"}, "Ardour"},
        {{"reaper"}, "REAPER"},
        {{""}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& [names, expected] : cases) {
        // The last name labels a failure; back() on an empty list would be undefined, hence the
        // test.
        EXPECT_EQ(daw_from_processes(names), expected) << (names.empty() ? "" : names.back());
    }
}

TEST(LinkPluginCandidates, PerUserFirstThenAllUsers) {
    EXPECT_EQ(link_plugin_candidates("/home/u"),
              (std::vector<std::filesystem::path>{
                  "/home/u/.vst3/Kestrune Vido.vst3", "/home/u/.clap/Kestrune Vido.clap",
                  "/usr/lib/vst3/Kestrune Vido.vst3", "/usr/lib/clap/Kestrune Vido.clap"}));
    // A relative or missing HOME names no per-user folder.
    EXPECT_EQ(link_plugin_candidates("relative").size(), 2u);
    // Two entries remain, the folders for all users, and the null pointer must not be read on the
    // way.
    EXPECT_EQ(link_plugin_candidates(nullptr).size(), 2u);
}

} // namespace
} // namespace kt_desktop::checks
