// The system check on this machine's real services: an X server of the test's own (Xvfb), with
// and without a PulseAudio daemon whose only output is a null sink.

#include "kt_desktop/checks/probes.hpp"
#include "kt_test_support/pulse.hpp"
#include "kt_test_support/xvfb.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace kt_desktop::checks {
namespace {

const Check& row(const SystemCheck& check, std::string_view id) {
    for (const Check& c : check.checks) {
        if (c.id == id) {
            return c;
        }
    }
    static const Check none;
    ADD_FAILURE() << "no row " << id;
    return none;
}

TEST(SystemCheckOnThisMachine, WithAndWithoutAnAudioOutput) {
    kt_test_support::XvfbServer x(1280, 720);
    if (x.name().empty()) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    ::setenv("DISPLAY", x.name().c_str(), 1);
    // No audio server to reach: nowhere to play.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    // The process list is the test's own: a DAW running beside the test must not change a row.
    std::vector<std::string> processes{"bash", "kestrune"};
    const SystemProbes probes = system_probes([&processes] { return processes; });
    const SystemCheck without = system_check_rows(probes);
    EXPECT_EQ(row(without, "audio").status, "error");
    EXPECT_EQ(row(without, "audio").detail, "No output device");
    EXPECT_TRUE(without.audio_outputs.empty());
    // The X screen's one monitor, as the display list names it.
    ASSERT_EQ(without.displays.size(), 1u);
    EXPECT_EQ(without.displays[0].width, 1280u);
    EXPECT_EQ(without.displays[0].height, 720u);
    EXPECT_TRUE(without.displays[0].primary);
    // An encoder opens on the X screen (software or hardware); the row says which, or why not.
    const Check& encoder = row(without, "encoder");
    EXPECT_NE(encoder.detail, "");
    if (encoder.status != "error") {
        EXPECT_NE(encoder.detail.find(" ("), std::string::npos) << encoder.detail;
    }
    if (encoder.detail.starts_with("libx264 ")) {
        EXPECT_EQ(encoder.status, "warn");
    }
    // Nothing in the list is a DAW.
    EXPECT_EQ(row(without, "daw").status, "warn");
    // A DAW joins the list: the row names it.
    processes.push_back("BitwigStudio");
    const SystemCheck daw = system_check_rows(probes);
    EXPECT_EQ(row(daw, "daw").status, "ok");
    EXPECT_EQ(daw.daw, "Bitwig Studio");

    kt_test_support::PulseServer pulse;
    if (!pulse.running()) {
        GTEST_SKIP() << "PulseAudio: " << pulse.error();
    }
    pulse.use_in_this_process();
    const SystemCheck with = system_check_rows(probes);
    EXPECT_EQ(row(with, "audio").status, "ok");
    EXPECT_EQ(row(with, "audio").detail_text.as_keyed()->params.at("count"),
              std::to_string(with.audio_outputs.size()));
    EXPECT_NE(std::find(with.audio_outputs.begin(), with.audio_outputs.end(), "Kestrune-Null"),
              with.audio_outputs.end());
}

} // namespace
} // namespace kt_desktop::checks
