#include "kt_desktop/host/host_events.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kt_desktop::host {
namespace {

namespace ev = kt_session::host::host_event;
using session::HostSessionState;

struct Host {
    HostSessionState state;
    GuestBook book;
    Host() { book.default_permissions = {true, true, false, false}; }
    EventEffect on(kt_session::host::HostEvent e, std::uint64_t now = 1000) {
        return apply_host_event(state, book, e, now);
    }
};

TEST(HostEvents, GuestLifeFromHelloToRemoval) {
    Host h;
    session::GuestRow admitted;
    admitted.pid = 7;
    admitted.name = "Ana";
    h.state.guests.push_back(admitted);
    h.book.guest_pids = {{41, 7}, {52, 9}};

    EXPECT_TRUE(h.on(ev::GuestHello{1, 7, "Ana B"}).publish);
    ASSERT_EQ(h.state.guests.size(), 1u);
    EXPECT_TRUE(h.state.guests[0].connected);
    EXPECT_TRUE(h.state.guests[0].relayed);
    EXPECT_EQ(h.state.guests[0].name, "Ana B");

    h.on(ev::ControlRequested{7, "Ana B"});
    h.on(ev::ControlRequested{7, "Ana B"});
    EXPECT_EQ(h.state.control_requests.size(), 1u);

    h.state.guests[0].stats = session::SessionStats{};
    h.on(ev::LinkLost{7});
    EXPECT_FALSE(h.state.guests[0].connected);
    EXPECT_TRUE(h.state.guests[0].reconnecting);
    EXPECT_FALSE(h.state.guests[0].stats.has_value());
    EXPECT_TRUE(h.state.control_requests.empty());

    h.on(ev::GuestHello{0, 7, "Ana B"});
    EXPECT_EQ(h.state.guests.size(), 1u);
    EXPECT_TRUE(h.state.guests[0].connected);
    EXPECT_FALSE(h.state.guests[0].reconnecting);
    EXPECT_FALSE(h.state.guests[0].stats.has_value());

    EXPECT_TRUE(h.on(ev::GuestRemoved{7}).publish);
    EXPECT_TRUE(h.state.guests.empty());
    EXPECT_EQ(h.book.guest_pids, (std::map<GuestId, std::uint32_t>{{52, 9}}));
}

TEST(HostEvents, HelloWithoutRowAddsOneWithTheDefaults) {
    Host h;
    h.on(ev::GuestHello{0, 3, "Bo"});
    ASSERT_EQ(h.state.guests.size(), 1u);
    EXPECT_EQ(h.state.guests[0].pid, 3u);
    EXPECT_TRUE(h.state.guests[0].permissions.files);
    EXPECT_FALSE(h.state.guests[0].permissions.midi);
}

TEST(HostEvents, ControlHolderClearsItsRequest) {
    Host h;
    h.state.control_requests = {{"Ana", 7}, {"Bo", 8}};
    h.on(ev::ControlChanged{8, true});
    EXPECT_EQ(h.state.holder, 8u);
    EXPECT_TRUE(h.state.host_override);
    ASSERT_EQ(h.state.control_requests.size(), 1u);
    EXPECT_EQ(h.state.control_requests[0].pid, 7u);
}

TEST(HostEvents, ReceivedFilesWaitForTheTick) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("kt-host-events-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "kick.wav";
    std::ofstream(path) << "12345";

    Host h;
    session::GuestRow ana;
    ana.pid = 7;
    ana.name = "Ana";
    h.state.guests.push_back(ana);

    const EventEffect stored = h.on(ev::FileReceived{7, "kick.wav", path.string()}, 5);
    EXPECT_FALSE(stored.publish);
    EXPECT_TRUE(stored.dirty);
    h.on(ev::FileFailed{9, "snare.wav", "too large"}, 6);
    h.on(ev::FileReceived{7, "kick.wav", (dir / "gone.wav").string()}, 7);
    ASSERT_EQ(h.state.files.size(), 3u);
    EXPECT_EQ(h.state.files[0].guest, "Ana");
    EXPECT_EQ(h.state.files[0].size, 5u);
    EXPECT_EQ(h.state.files[0].at, 5u);
    EXPECT_EQ(h.state.files[1].guest, ""); // no row for that guest
    EXPECT_EQ(h.state.files[1].reason, "too large");
    EXPECT_FALSE(h.state.files[1].path.has_value());
    EXPECT_FALSE(h.state.files[2].size.has_value()); // the file could not be read

    // A drop into the DAW marks only the newest row of that name, and only when it worked.
    h.on(ev::DropOutcome{0, 7, "kick.wav"});
    EXPECT_EQ(h.state.files[2].status, "stored");
    EXPECT_TRUE(h.on(ev::DropOutcome{1, 7, "kick.wav"}).publish);
    EXPECT_EQ(h.state.files[0].status, "stored");
    EXPECT_EQ(h.state.files[2].status, "dropped");
    std::filesystem::remove_all(dir);
}

TEST(HostEvents, RepeatedValuesAreNotPublishedAgain) {
    Host h;
    session::GuestRow ana;
    ana.pid = 7;
    h.state.guests.push_back(ana);
    h.state.daw_only = true;
    h.state.daw_visible = true;

    EXPECT_FALSE(h.on(ev::DawState{true, true}).publish);
    EXPECT_TRUE(h.on(ev::DawState{true, false}).publish);
    EXPECT_FALSE(h.state.daw_visible);

    EXPECT_TRUE(h.on(ev::TierChanged{1, 7, 0}).publish);
    EXPECT_TRUE(h.state.guests[0].video_reduced);
    EXPECT_FALSE(h.on(ev::TierChanged{1, 7, 0}).publish);
    EXPECT_FALSE(h.on(ev::TierChanged{1, 99, 0}).publish);

    EXPECT_TRUE(h.on(ev::GuestMidiActivity{7}, 4242).publish);
    EXPECT_EQ(h.state.guests[0].midi_at, 4242u);
}

TEST(HostEvents, EngineNoticesKeepTheNewestFive) {
    Host h;
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(h.on(ev::HostNotice{"n" + std::to_string(i)}).publish);
    }
    ASSERT_EQ(h.state.notices.size(), 5u);
    EXPECT_EQ(*h.state.notices.front().as_plain(), "n1");
}

} // namespace
} // namespace kt_desktop::host
