#include "kt_desktop/session_state/session_slot.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kt_desktop::session {
namespace {

struct HostCmd {
    std::string what;
};
struct GuestCmd {
    std::string what;
};
using Slot = SessionSlot<HostCmd, GuestCmd>;

TEST(SessionSlot, CommandsReachOnlyTheirKindOfSession) {
    Slot slot;
    EXPECT_EQ(slot.send_host({"kick"}).error(), no_host_session());
    EXPECT_EQ(slot.send_guest({"leave"}).error(), no_guest_session());

    auto [tx, rx] = kt_core::Channel<HostCmd>::unbounded();
    ASSERT_TRUE(slot.put_host(tx));
    EXPECT_FALSE(slot.put_host(tx));
    auto [gtx, grx] = kt_core::Channel<GuestCmd>::unbounded();
    EXPECT_EQ(slot.put_guest(gtx).error().code, "busy");

    EXPECT_TRUE(slot.send_host({"kick"}).has_value());
    EXPECT_EQ(slot.send_guest({"leave"}).error(), no_guest_session());
    EXPECT_EQ(rx.try_recv()->what, "kick");
}

TEST(SessionSlot, EndedTaskAnswersEnded) {
    Slot slot;
    auto [tx, rx] = kt_core::Channel<GuestCmd>::unbounded();
    ASSERT_TRUE(slot.put_guest(std::move(tx)).has_value());
    { auto gone = std::move(rx); }
    EXPECT_EQ(slot.send_guest({"leave"}).error(), session_ended());
    EXPECT_TRUE(slot.holds_session());
}

TEST(SessionSlot, HostStopLeavesAGuestSessionAlone) {
    Slot slot;
    auto [gtx, grx] = kt_core::Channel<GuestCmd>::unbounded();
    ASSERT_TRUE(slot.put_guest(std::move(gtx)).has_value());
    EXPECT_EQ(slot.stop_host({"stop"}).error(), no_host_session());
    // The guest session still runs and still takes its commands.
    EXPECT_TRUE(slot.send_guest({"leave"}).has_value());
    EXPECT_EQ(grx.try_recv()->what, "leave");

    Slot host_slot;
    auto [tx, rx] = kt_core::Channel<HostCmd>::unbounded();
    ASSERT_TRUE(host_slot.put_host(std::move(tx)));
    EXPECT_TRUE(host_slot.stop_host({"stop"}).has_value());
    EXPECT_EQ(rx.try_recv()->what, "stop");
    EXPECT_FALSE(host_slot.holds_session());
}

TEST(SessionSlot, NewGuestSessionHandsBackTheOldOne) {
    Slot slot;
    auto [a, arx] = kt_core::Channel<GuestCmd>::unbounded();
    auto [b, brx] = kt_core::Channel<GuestCmd>::unbounded();
    ASSERT_TRUE(slot.put_guest(std::move(a)).has_value());
    auto old = slot.put_guest(std::move(b));
    ASSERT_TRUE(old.has_value() && old->has_value());
    ASSERT_TRUE((*old)->send({"leave"}).has_value());
    EXPECT_EQ(arx.try_recv()->what, "leave");
    ASSERT_TRUE(slot.send_guest({"ping"}).has_value());
    EXPECT_EQ(brx.try_recv()->what, "ping");
}

} // namespace
} // namespace kt_desktop::session
