// Guest cursors on the worker with its input thread: a guest's motion moves only its own pointer,
// its click drives the real cursor, and the worker's tick puts the cursor back once the guest is
// idle; switching guest cursors off in the middle of a drag leaves the cursor where the drag is.

#include "fakes.hpp"
#include "host/input_service.hpp"
#include "input_guest.hpp"

#include <gtest/gtest.h>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
namespace te = kt_transport::event;
using Kind = RecordedInput::Kind;

// The fakes' worker with its input served by the injection thread into a recording sink.
struct GestureEngine {
    std::shared_ptr<std::pair<std::mutex, std::vector<RecordedInput>>> recorded =
        std::make_shared<std::pair<std::mutex, std::vector<RecordedInput>>>();
    Fixture f{
        config(), [this](HostServices& s) {
            s.input = input_service_on(
                [list = recorded]() -> std::expected<std::unique_ptr<InputSink>, std::string> {
                    return std::make_unique<RecordingInputSink>(list);
                },
                std::make_unique<FakeActivity>(std::make_shared<NeighbourCalls>()), false);
        }};
    HostState* state = f.state.get();
    InputGuest guest;

    static HostConfig config() {
        auto c = Fixture::defaults();
        c.guest_cursors = true;
        return c;
    }

    GestureEngine() {
        guest.id = f.add();
        guest.connection = state->guests.at(guest.id).connection;
        f.peer(guest.id, te::Connected{});
        f.ctrl(guest.id, cm::Hello{2, "G", "1.0"});
        on_tick(*state, state->now()); // the gate follows the guest
    }
    ~GestureEngine() { end_session(*state); }

    void send(std::vector<kt_proto::RtMessage> messages) {
        for (auto& b : guest.tick(std::move(messages))) {
            ASSERT_TRUE(state->services.input->input_sender().send(std::move(b)));
        }
    }
    std::vector<RecordedInput> taken() {
        std::lock_guard lock(recorded->first);
        return std::exchange(recorded->second, {});
    }
    // Ticks the worker until the sink has received `n` entries (or 30 s have passed).
    std::vector<RecordedInput> wait_for(std::size_t n) {
        std::vector<RecordedInput> out;
        eventually(
            [&] {
                on_tick(*state, state->now());
                auto more = taken();
                out.insert(out.end(), more.begin(), more.end());
                return out.size() >= n;
            },
            30s);
        return out;
    }
    std::optional<std::pair<std::uint16_t, std::uint16_t>> virtual_pointer() {
        std::lock_guard lock(state->input->mutex);
        auto& vps = state->input->filter.virtual_pointers;
        auto it = vps.find(guest.id);
        return it == vps.end() ? std::nullopt : std::optional(it->second);
    }
};

TEST(GuestCursorsEngine, AClickDrivesTheCursorAndTheIdleGestureGivesItBack) {
    GestureEngine f;
    // The guest watches display 0, 1920 × 1080 at the origin: 32768 is pixel 960 (and 540).
    f.send({f.guest.move(32768, 32768)});
    ASSERT_TRUE(eventually([&] { return f.virtual_pointer().has_value(); }, 30s));
    EXPECT_TRUE(f.taken().empty()) << "motion alone moves only the guest's pointer";

    f.send({f.guest.button(true, 32768, 32768), f.guest.button(false, 32768, 32768)});
    // The press moves the cursor there first; after the release, idle, the tick puts the cursor
    // back where the recording sink had it (its origin).
    const auto entries = f.wait_for(4);
    ASSERT_EQ(entries.size(), 4U);
    EXPECT_EQ(entries[0], (RecordedInput{Kind::MoveTo, 960, 540, {}}));
    EXPECT_EQ(entries[1], (RecordedInput{Kind::Button, 0, 1, {}}));
    EXPECT_EQ(entries[2], (RecordedInput{Kind::Button, 0, 0, {}}));
    EXPECT_EQ(entries[3], (RecordedInput{Kind::MoveToPixel, 0, 0, {}}));
    std::lock_guard lock(f.state->input->mutex);
    EXPECT_FALSE(f.state->input->filter.gesture.active());
}

TEST(GuestCursorsEngine, SwitchingOffDuringADragLeavesTheCursorThere) {
    GestureEngine f;
    f.send({f.guest.button(true, 0, 0)});
    ASSERT_EQ(f.wait_for(1).size(), 1U);
    handle_command(*f.state, HostCommand{host_command::SetGuestCursors{false}});
    EXPECT_FALSE(f.virtual_pointer());
    // The release now goes straight through, where the cursor is.
    f.send({f.guest.button(false, 0, 0)});
    const auto entries = f.wait_for(1);
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0], (RecordedInput{Kind::Button, 0, 0, {}}));
    std::lock_guard lock(f.state->input->mutex);
    EXPECT_FALSE(f.state->input->filter.gesture.active());
}

} // namespace
} // namespace kt_session::host::test
