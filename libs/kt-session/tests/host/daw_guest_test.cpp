// A guest's DAW command values bounded before the bridge.

#include "host/daw_guest.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace kt_session::host {
namespace {

namespace dc = kt_proto::daw_command;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(GuestDawCommand, ValuesAreBoundedOrTheCommandDropped) {
    struct Case {
        const char* name;
        kt_proto::DawCommand in;
        std::optional<kt_proto::DawCommand> out; // none: dropped
    };
    // A finite number outside its range is pulled to the nearest bound, so 1e300 becomes tempo 999
    // and pan -9 becomes -1. NaN and the infinities drop the whole command: a tempo of -kInf does
    // not become 20. A track index is never clamped, since that would address another track; 4096
    // still passes and 70000 drops even a valid volume.
    const std::vector<Case> cases = {
        {"tempo in range", dc::SetTempo{128}, dc::SetTempo{128}},
        {"tempo too low", dc::SetTempo{-5}, dc::SetTempo{20}},
        {"tempo too high", dc::SetTempo{1e300}, dc::SetTempo{999}},
        {"tempo NaN", dc::SetTempo{kNaN}, std::nullopt},
        {"tempo infinite", dc::SetTempo{-kInf}, std::nullopt},
        {"position negative", dc::SetPosition{-3}, dc::SetPosition{0}},
        {"position infinite", dc::SetPosition{kInf}, std::nullopt},
        {"volume above 1", dc::SetVolume{3, 7.5F}, dc::SetVolume{3, 1}},
        {"volume below 0", dc::SetVolume{3, -1}, dc::SetVolume{3, 0}},
        {"volume NaN", dc::SetVolume{3, static_cast<float>(kNaN)}, std::nullopt},
        {"pan", dc::SetPan{0, -9}, dc::SetPan{0, -1}},
        {"last track", dc::SetMute{4'096, true}, dc::SetMute{4'096, true}},
        {"absurd track", dc::SelectTrack{0xFFFF'FFFF}, std::nullopt},
        {"absurd track on a volume", dc::SetVolume{70'000, 0.5F}, std::nullopt},
        {"no values", dc::Play{}, dc::Play{}},
    };
    for (const auto& c : cases) {
        // The clamp edits its argument in place, and the cases are const.
        auto command = c.in;
        const bool kept = clamp_guest_daw_command(command);
        EXPECT_EQ(kept, c.out.has_value()) << c.name;
        // EXPECT_EQ lets the loop go on after a mismatch, so both sides are tested before c.out is
        // dereferenced. The value left in a dropped command is not checked.
        if (kept && c.out) {
            EXPECT_EQ(command, *c.out) << c.name;
        }
    }
}

} // namespace
} // namespace kt_session::host
