// The guests' "input" lane on the worker with a recording input service: only a newer number moves
// the pointer, positions are placed over the target area from the guest's display (narrowed by its
// crop), and what cannot be read or placed is dropped.

#include "fakes.hpp"

#include <gtest/gtest.h>

namespace kt_session::host::test {
namespace {

namespace pm = kt_proto::pointer_motion;
namespace te = kt_transport::event;

std::vector<std::uint8_t> lane_message(std::uint32_t seq, const kt_proto::PointerMotion& motion) {
    kt_proto::Bytes out;
    kt_proto::encode(seq, out);
    kt_proto::encode(motion, out);
    return out;
}

// The pointer calls the input service received since the last call.
std::vector<std::string> pointer_calls(Fixture& f) {
    std::lock_guard lock(f.rest->mutex);
    std::vector<std::string> out;
    for (const auto& line : f.rest->log) {
        if (line.starts_with("pointer ")) {
            out.push_back(line);
        }
    }
    f.rest->log.clear();
    return out;
}

struct LaneCase {
    const char* what;
    std::uint32_t seq;
    kt_proto::PointerMotion motion;
    const char* applied; // the call after "pointer <guest> "; none: dropped
};

// Displays of the fakes: 0 is 1920 × 1080 at the origin, 1 is 1280 × 1024 at x 1920; the
// target area is 3200 × 1080, so a pixel p becomes (p × 65535 + 1599) / 3199 across.
void run(Fixture& f, std::uint32_t id, std::span<const LaneCase> cases) {
    for (const auto& c : cases) {
        f.peer(id, te::LaneData{lane_message(c.seq, c.motion), Lane::Input});
        const auto calls = pointer_calls(f);
        if (c.applied == nullptr) {
            EXPECT_TRUE(calls.empty()) << c.what;
            continue;
        }
        EXPECT_EQ(calls, (std::vector<std::string>{fmt::format("pointer {} {}", id, c.applied)}))
            << c.what;
    }
}

TEST(InputLane, OnlyANewerNumberMovesThePointer) {
    Fixture f;
    const std::uint32_t id = f.add_ready();
    const LaneCase cases[] = {
        {"the first number is taken, whatever it is", 7, pm::Absolute{0, 0}, "at 0 0 true"},
        {"the same number again", 7, pm::Absolute{100, 100}, nullptr},
        {"an older one", 6, pm::Absolute{100, 100}, nullptr},
        // 1919 of 3199 across; the bottom row of the 1080.
        {"a newer one, numbers skipped", 9, pm::Absolute{65535, 65535}, "at 39313 65535 true"},
        {"late arrival", 8, pm::Absolute{0, 0}, nullptr},
        // Display 1's left edge is pixel 1920.
        {"on a named display", 10, pm::AbsoluteOn{1, 0, 0}, "at 39333 0 true"},
        {"on a display the host does not have", 11, pm::AbsoluteOn{7, 0, 0}, nullptr},
        // The message was dropped for its display, not for its number: 11 stays taken.
        {"its number is still used", 11, pm::Absolute{0, 0}, nullptr},
        // Deltas are not placed: -5 goes as its 16-bit pattern.
        {"relative", 12, pm::Relative{-5, 7}, "relative 65531 7 true"},
    };
    run(f, id, cases);
}

TEST(InputLane, NumbersCompareAcrossTheWrap) {
    Fixture f;
    const std::uint32_t id = f.add_ready();
    const LaneCase cases[] = {
        {"near the top", 0xFFFFFFFE, pm::Relative{1, 1}, "relative 1 1 true"},
        {"the last number", 0xFFFFFFFF, pm::Relative{2, 2}, "relative 2 2 true"},
        {"wrapped to 0: newer", 0, pm::Relative{3, 3}, "relative 3 3 true"},
        {"the last number again: older", 0xFFFFFFFF, pm::Relative{4, 4}, nullptr},
        // 0x7FFFFFFF ahead is newer; 0x80000000 ahead is as far behind, so older.
        {"just under half the range ahead", 0x7FFFFFFF, pm::Relative{5, 5}, "relative 5 5 true"},
        {"half the range ahead", 0xFFFFFFFF, pm::Relative{6, 6}, nullptr},
    };
    run(f, id, cases);
}

TEST(InputLane, UnreadableDataIsDroppedWithoutTakingANumber) {
    Fixture f;
    const std::uint32_t id = f.add_ready();
    const std::vector<std::vector<std::uint8_t>> unreadable = {
        {},
        {5},          // a number without motion
        {5, 3, 0, 0}, // motion kind 3 does not exist
        {5, 0, 1},    // absolute without its y
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80},
    };
    for (const auto& bytes : unreadable) {
        f.peer(id, te::LaneData{bytes, Lane::Input});
    }
    EXPECT_TRUE(pointer_calls(f).empty());
    const LaneCase after[] = {{"number 1 is still new", 1, pm::Absolute{0, 0}, "at 0 0 true"}};
    run(f, id, after);
}

TEST(InputLane, TheGuestsControlRightGoesWithItsPointer) {
    Fixture f;
    const std::uint32_t id = f.add_ready();
    f.s().guests.at(id).rights.control = false;
    const LaneCase cases[] = {{"no control right", 1, pm::Relative{1, 1}, "relative 1 1 false"}};
    run(f, id, cases);
}

TEST(InputLane, ARejoinStartsTheNumbersAgain) {
    Fixture f;
    const std::uint32_t id = f.add_ready();
    const LaneCase before[] = {{"old connection", 500, pm::Relative{1, 1}, "relative 1 1 true"}};
    run(f, id, before);
    ASSERT_TRUE(rejoin_guest(f.s(), id).has_value());
    const LaneCase after[] = {{"new connection", 1, pm::Relative{2, 2}, "relative 2 2 true"}};
    run(f, id, after);
}

TEST(InputLane, DataOfAnOldConnectionOrARemovedGuestIsDropped) {
    Fixture f;
    const std::uint32_t id = f.add_ready();
    const std::uint64_t old = f.s().guests.at(id).connection;
    ASSERT_TRUE(rejoin_guest(f.s(), id).has_value());
    handle_peer_event(f.s(),
                      {id, old, te::LaneData{lane_message(1, pm::Relative{1, 1}), Lane::Input}});
    const std::uint64_t current = f.s().guests.at(id).connection;
    remove_guest(f.s(), id, "bye");
    handle_peer_event(
        f.s(), {id, current, te::LaneData{lane_message(2, pm::Relative{1, 1}), Lane::Input}});
    EXPECT_TRUE(pointer_calls(f).empty());
}

TEST(InputLane, PositionsLandInTheCroppedRectangle) {
    Fixture f;
    const std::uint32_t id = f.add_ready();
    // Display 0 narrowed to pixels 480..1439 across and 270..809 down.
    f.ctrl(id, cm::ZoomRegion{kt_proto::Rect16{16384, 16384, 32768, 32768}});
    const LaneCase cases[] = {
        // 480 of 3199 across, 270 of 1079 down.
        {"top left of the crop", 1, pm::Absolute{0, 0}, "at 9833 16399 true"},
        // 480 + 959 = 1439 across, 270 + 539 = 809 down.
        {"bottom right of the crop", 2, pm::Absolute{65535, 65535}, "at 29479 49136 true"},
        // Display 1 has no crop: its own left edge.
        {"another display, uncropped", 3, pm::AbsoluteOn{1, 0, 0}, "at 39333 0 true"},
    };
    run(f, id, cases);
    f.ctrl(id, cm::ZoomRegion{std::nullopt});
    const LaneCase whole[] = {{"crop removed", 4, pm::Absolute{0, 0}, "at 0 0 true"}};
    run(f, id, whole);
}

// The real display side with encode threads that end at once: what guests watch is its decision.
std::unique_ptr<DisplayStreams> streams_on_fake_displays(std::function<Instant()> now) {
    HostVideoDeps deps;
    deps.epoch = now();
    deps.open = [](auto, auto,
                   auto) -> std::expected<std::unique_ptr<EncodePipeline>, kt_video::VideoError> {
        return std::unexpected(kt_video::VideoError::message("not used"));
    };
    deps.start_thread = [](EncodeStart) { return kt_core::spawn("test-encode", [] {}); };
    return display_streams_on(
        std::move(deps),
        [] {
            return std::vector<kt_video::DisplayInfo>{{0, 0, 0, 1920, 1080, true, "A"},
                                                      {1, 1920, 0, 1280, 1024, false, "B"}};
        },
        std::move(now));
}

TEST(InputLane, AGuestsPointsAndCropFollowTheDisplayItChose) {
    Fixture f(Fixture::defaults(), streams_on_fake_displays);
    const std::uint32_t id = f.add_ready();
    f.ctrl(id, cm::SelectDisplay{1});
    const LaneCase chosen[] = {
        {"on display B, not named", 1, pm::Absolute{0, 0}, "at 39333 0 true"}};
    run(f, id, chosen);
    f.ctrl(id, cm::ZoomRegion{kt_proto::Rect16{0, 0, 0, 0}});
    EXPECT_EQ(f.s().crops, (DisplayCrops{{1, kt_proto::Rect16{0, 0, 0, 0}}}));
    // Back to the host's display through a watch list whose focus is A.
    f.ctrl(id, cm::WatchDisplays{{1, 0}, 0});
    const LaneCase back[] = {{"on display A again", 2, pm::Absolute{0, 0}, "at 0 0 true"}};
    run(f, id, back);
}

} // namespace
} // namespace kt_session::host::test
