// The whole guest engine on its thread, against a host transport: in this process for the
// control lane, the session thread's scheduling and the goodbye, and a scripted host in a second
// process that streams H.264 and HEVC made by ffmpeg.

#include "fakes.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/thread_class.hpp"
#include "lines.hpp"
#include "loopback.hpp"
#include "stream_files.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <kt_rt/mmcss.hpp>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace kt_session::guest::testing {
namespace {

using namespace std::chrono_literals;
namespace cm = kt_proto::cm;
namespace ev = kt_transport::event;
using kt_transport::Lane;

GuestConfig loopback_guest() {
    GuestConfig config;
    config.transport = loopback_config();
    return config;
}

// Windows that record what they were given; their event channels stay open with the test.
struct Windows {
    std::mutex lock;
    std::vector<std::shared_ptr<FakeWindow>> opened;
    std::vector<kt_core::Sender<WindowEvent>> senders;

    StreamWindowFactory factory() {
        return [this](const StreamWindowConfig&) -> std::expected<SpawnedWindow, std::string> {
            auto [tx, rx] = kt_core::Channel<WindowEvent>::unbounded();
            auto window = std::make_shared<FakeWindow>();
            std::lock_guard g(lock);
            opened.push_back(window);
            senders.push_back(std::move(tx));
            return SpawnedWindow{window, std::move(rx)};
        };
    }
};

// The decoder probe's two messages and the once-a-second receiver report: sent whenever their
// time comes, before or after the greeting or a goodbye, so a test of the conversation's order
// leaves them out.
bool is_probe_message(const kt_proto::ControlMessage& m) {
    return m.index() == 41 || m.index() == 57 ||
           std::holds_alternative<cm::ReceiverReport>(
               static_cast<const kt_proto::ControlMessage::Variant&>(m));
}

// The next control message on the host's side, skipping other events (and, with
// `skip_probe`, the messages sent on their own time).
std::optional<kt_proto::ControlMessage> next_ctrl(kt_transport::TransportHandle& host,
                                                  kt_core::Duration wait = 5s,
                                                  bool skip_probe = false) {
    const auto until = kt_core::Clock::now() + wait;
    while (auto event = host.events().recv_deadline(until)) {
        if (auto* data = std::get_if<ev::LaneData>(&*event); data && data->lane == Lane::Ctrl) {
            if (auto m = kt_proto::decode_control_message(data->data)) {
                if (skip_probe && is_probe_message(*m)) {
                    continue;
                }
                return *m;
            }
        }
    }
    return std::nullopt;
}

template <typename E>
std::optional<E> next_event(const kt_core::Receiver<GuestEvent>& events,
                            std::vector<std::size_t>* seen = nullptr, kt_core::Duration wait = 5s) {
    const auto until = kt_core::Clock::now() + wait;
    while (auto event = events.recv_deadline(until)) {
        if (seen != nullptr) {
            seen->push_back(event_number(*event));
        }
        if (auto* e = std::get_if<E>(&*event)) {
            return *e;
        }
    }
    return std::nullopt;
}

// How the kernel schedules a thread of this process: its policy, real-time priority and nice.
using Scheduling = kt_test_support::ThreadClass;
using kt_test_support::thread_class_of;

// The thread of this process whose name starts with `name` (the kernel keeps 15 bytes of it).
std::optional<pid_t> thread_named(std::string_view name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (!text.empty() && name.starts_with(text)) {
            return std::stoi(task.path().filename().string());
        }
    }
    return std::nullopt;
}

// What joining the "Audio" class gives a thread here, whatever this process may do.
Scheduling audio_class() {
    Scheduling s;
    std::thread([&s] {
        const auto registration = kt_rt::join_mmcss("Audio", false);
        s = thread_class_of(gettid());
    }).join();
    return s;
}

TEST(GuestSession, AnOfferThatIsNotSdpStartsNothing) {
    auto started = start_guest_session(loopback_guest(), "hello, I am not SDP");
    ASSERT_FALSE(started);
    EXPECT_FALSE(started.error().empty());
}

TEST(GuestSession, GreetsPongsReleasesControlAndSaysGoodbyeLast) {
    auto host = kt_transport::Transport::offer(loopback_config());
    ASSERT_TRUE(host) << host.error().display();
    Windows windows;
    auto started =
        start_guest_session(loopback_guest(), host->sdp, GuestServices{windows.factory(), {}, {}});
    ASSERT_TRUE(started) << started.error();
    host->handle.accept_answer(started->answer);
    auto events = started->handle.events();

    std::vector<std::size_t> greeting;
    while (greeting.empty() || greeting.back() != 53) {
        auto m = next_ctrl(host->handle, 5s, true);
        ASSERT_TRUE(m) << "greeting incomplete";
        greeting.push_back(m->index());
    }
    EXPECT_EQ(greeting, (std::vector<std::size_t>{55, 0, 52, 50, 53}));

    host->handle.send(Lane::Ctrl, kt_proto::encode_control_message(
                                      cm::Welcome{4, "Studio", true, false, false, false, {}}));
    host->handle.send(Lane::Ctrl, kt_proto::encode_control_message(cm::ControlState{4, false}));
    host->handle.send(Lane::Ctrl, kt_proto::encode_control_message(cm::Ping{99}));
    auto welcome = next_event<ge::Welcome>(events);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->guest_id, 4U);
    // The session thread feeds the sound output: it runs before ordinary busy threads.
    const auto session_thread = thread_named("kt-guest-session");
    ASSERT_TRUE(session_thread);
    EXPECT_EQ(thread_class_of(*session_thread), audio_class());
    auto control = next_event<ge::ControlState>(events);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->i_hold, 1);
    auto pong = next_ctrl(host->handle, 5s, true);
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, kt_proto::ControlMessage(cm::Pong{99}));
    {
        std::lock_guard g(windows.lock);
        ASSERT_EQ(windows.opened.size(), 1U);
        EXPECT_EQ(windows.opened[0]->title, "Kestrune — Studio");
    }

    // Dropping the handle: the held input is released, then "left", then Ended last.
    { StartedGuest gone = std::move(*started); }
    auto released = next_ctrl(host->handle, 5s, true);
    ASSERT_TRUE(released);
    EXPECT_EQ(*released, kt_proto::ControlMessage(cm::ReleaseAll{}));
    auto bye = next_ctrl(host->handle, 5s, true);
    ASSERT_TRUE(bye);
    EXPECT_EQ(*bye, kt_proto::ControlMessage(cm::Bye{"left"}));
    auto ended = next_event<ge::Ended>(events);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "Vous avez quitté la session");
    EXPECT_EQ(events.try_recv().error(), kt_core::RecvError::Disconnected);
}

// A re-join hands the running session a new connection: the new host is greeted again, and the
// session reports the link restored on it without having reported a loss.
TEST(GuestSession, RejoinGreetsTheNewConnection) {
    auto first = kt_transport::Transport::offer(loopback_config());
    ASSERT_TRUE(first) << first.error().display();
    auto started = start_guest_session(loopback_guest(), first->sdp);
    ASSERT_TRUE(started) << started.error();
    first->handle.accept_answer(started->answer);
    auto events = started->handle.events();
    std::vector<std::size_t> seen;
    ASSERT_TRUE(next_event<ge::LinkUp>(events, &seen));
    auto hello = next_ctrl(first->handle);
    while (hello && !std::holds_alternative<cm::Hello>(*hello)) {
        hello = next_ctrl(first->handle);
    }
    ASSERT_TRUE(hello);

    auto second = kt_transport::Transport::offer(loopback_config());
    ASSERT_TRUE(second) << second.error().display();
    auto rejoined = accept_rejoin_offer(started->handle.transport(), second->sdp);
    ASSERT_TRUE(rejoined) << rejoined.error();
    second->handle.accept_answer(rejoined->answer);
    started->handle.rejoin(std::move(rejoined->link));
    hello = next_ctrl(second->handle);
    while (hello && !std::holds_alternative<cm::Hello>(*hello)) {
        hello = next_ctrl(second->handle);
    }
    ASSERT_TRUE(hello) << "the new connection was not greeted";
    ASSERT_TRUE(next_event<ge::LinkRestored>(events, &seen));
    EXPECT_EQ(std::ranges::count(seen, std::size_t{3}), 0) << "a re-join is not a loss";
    EXPECT_EQ(seen.back(), 4U);
    EXPECT_EQ(seen[seen.size() - 2], 2U);
}

// The guest decodes what a host in another process sends: pictures reach the window in order,
// starting at a keyframe; a gap makes it ask for repair, and the keyframe that answers resumes
// the pictures; the switch to HEVC brings pictures of the HEVC stream's size.
TEST(GuestSession, DecodesAScriptedHostsH264AndHevc) {
    if (!kt_test_support::on_path("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed (deps/test/guest.apt)";
    }
    StreamFiles files;
    ASSERT_TRUE(files.make("a.h264", "320x240", false));
    ASSERT_TRUE(files.make("b.hevc", "256x144", true));
    kt_test_support::ChildOptions options;
    options.argv = {KT_SCRIPTED_HOST_PATH, (files.dir / "a.h264").string(),
                    (files.dir / "b.hevc").string()};
    auto host = kt_test_support::ChildProcess::spawn(std::move(options));
    ASSERT_TRUE(host) << host.error();
    auto offer = host->read_line(30s);
    ASSERT_TRUE(offer && offer->starts_with("offer ")) << offer.value_or("(nothing)");
    Windows windows;
    auto started = start_guest_session(loopback_guest(), *text_from_hex(offer->substr(6)),
                                       GuestServices{windows.factory(), {}, {}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(host->write_line("answer " + to_hex(started->answer)));

    std::vector<std::string> lines;
    bool done = false;
    while (auto line = host->read_line(60s)) {
        lines.push_back(*line);
        ASSERT_FALSE(line->starts_with("error")) << *line;
        if (*line == "done") {
            done = true;
            break;
        }
    }
    ASSERT_TRUE(done);
    // After the first frame past the gap, the guest asks for repair: frames lost since its last
    // good frame (56), or a keyframe (16) when a request of its decoder came first.
    const auto past_gap = std::ranges::find(lines, "video 13 delta");
    ASSERT_NE(past_gap, lines.end());
    EXPECT_TRUE(std::any_of(past_gap, lines.end(), [](const std::string& l) {
        return l == "ctrl 56" || l == "ctrl 16";
    })) << "no repair request";
    EXPECT_NE(std::ranges::find(lines, "repair asked"), lines.end());

    std::shared_ptr<FakeWindow> window;
    {
        std::lock_guard g(windows.lock);
        ASSERT_EQ(windows.opened.size(), 1U);
        window = windows.opened[0];
    }
    // Let the decoder finish what is queued.
    for (int i = 0; i < 50; ++i) {
        std::lock_guard g(window->lock);
        if (!window->sizes.empty() && window->sizes.back().first == 256) {
            break;
        }
        window->lock.unlock();
        std::this_thread::sleep_for(100ms);
        window->lock.lock();
    }
    std::lock_guard g(window->lock);
    ASSERT_FALSE(window->frames.empty());
    // Picture ids are the frames' RTP times (3000 per frame number).
    // The first picture is that of a keyframe: the stream's first unit, the repairing one
    // (frame 30) or the first HEVC one (frame 32).
    const std::uint64_t first = window->frames.front();
    EXPECT_TRUE(first == 0 || first == 30 * 3000 || first == 32 * 3000) << first / 3000;
    EXPECT_TRUE(std::ranges::is_sorted(window->frames));
    EXPECT_EQ(std::ranges::adjacent_find(window->frames), window->frames.end());
    // Frames 10 to 12 were lost: nothing between the last good frame and the repairing
    // keyframe (number 30) may be shown.
    for (const std::uint64_t id : window->frames) {
        EXPECT_FALSE(id > 9 * 3000 && id < 30 * 3000) << "shown inside the loss: " << id / 3000;
    }
    // The repairing keyframe (30) and the frame after it (31) bring the H.264 pictures back;
    // a picture may be superseded by the next one, never both.
    EXPECT_TRUE(std::ranges::any_of(
        window->frames, [](std::uint64_t id) { return id == 30 * 3000 || id == 31 * 3000; }));
    EXPECT_EQ(window->sizes.front(), (std::pair<std::uint32_t, std::uint32_t>{320, 240}));
    EXPECT_EQ(window->sizes.back(), (std::pair<std::uint32_t, std::uint32_t>{256, 144}));
}

} // namespace
} // namespace kt_session::guest::testing
