// Direct drops of received files into the DAW: the worker's checks, one drag at a time on its own
// thread, and a drop that cannot start reported rather than ending the session.

#include "fakes.hpp"
#include "host/files_drop.hpp"

#include <gtest/gtest.h>
#include <latch>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;

// Holds what a drop tells guests and the shell on the calling thread. What the drag's own thread
// reports goes through the link and the event channel instead, so tests of a started drag look
// there.
struct Outbox final : GuestOutbox {
    std::vector<std::pair<std::uint32_t, kt_proto::ControlMessage>> sent;
    std::vector<HostEvent> emitted;
    void broadcast_ctrl(const kt_proto::ControlMessage&) override {}
    void send_ctrl_to_guest(std::uint32_t guest, const kt_proto::ControlMessage& m) override {
        sent.emplace_back(guest, m);
    }
    void emit(HostEvent event) override { emitted.push_back(std::move(event)); }
    // The notice texts in send order, without the guest they went to; other kinds of message are
    // left out.
    std::vector<std::string> notices() const {
        std::vector<std::string> out;
        for (const auto& [g, m] : sent) {
            if (const auto* n = std::get_if<cm::HostNotice>(&m)) {
                out.push_back(n->text);
            }
        }
        return out;
    }
};

// Runs FileDrops on a drag function that writes down the file and the point and returns `answer`.
// That function holds `this` and runs on another thread, so the fixture has to stay in place until
// a started drag is over.
struct DropFixture {
    kt_core::Receiver<HostEvent> events;
    std::vector<std::tuple<std::filesystem::path, std::int32_t, std::int32_t>> drags;
    std::mutex mutex;
    // What the drag reports back: false is a drop that was taken, true one that was refused, and
    // an error a drag that failed. The outcome events show 1 for the first and 0 for the other
    // two. Set it before calling `drop`.
    std::expected<bool, std::string> answer = false;
    std::unique_ptr<FileDrops> drops;
    InputCounters counters{};
    Outbox out;
    int released = 0;

    DropFixture() {
        auto [tx, rx] = kt_core::Channel<HostEvent>::unbounded();
        events = std::move(rx);
        drops = std::make_unique<FileDrops>(
            [this](const std::vector<std::filesystem::path>& paths, std::int32_t x,
                   std::int32_t y) -> std::expected<bool, std::string> {
                std::lock_guard lock(mutex);
                drags.emplace_back(paths.at(0), x, y);
                return answer;
            },
            std::move(tx));
    }
    // A context that passes all the checks, from which a test changes what it is about. The
    // desktop starts at pixel 100, 50 and measures 1000 by 500, so its pixels run from 100 to 1099
    // across and from 50 to 549 down.
    static DropContext allowed() {
        DropContext c;
        c.files_right = true;
        c.control_right = true;
        c.holds_control = true;
        c.desktop = {100, 50, 1000, 500};
        return c;
    }
    DropVerdict drop(const DropContext& c,
                     std::optional<std::filesystem::path> path = "/inbox/G/loop.wav",
                     std::uint16_t nx = 0, std::uint16_t ny = 0,
                     std::shared_ptr<PeerLink> link = nullptr) {
        // The guest is 7 throughout, which is the 7 in the expected outcomes. The callback counts
        // how often FileDrops asks for held input to be released.
        return drops->drop(
            7, std::move(path), nx, ny, c, counters, out, [this] { ++released; }, std::move(link));
    }
    std::uint64_t count(InputCounter c) const {
        return counters[static_cast<std::size_t>(c)].load();
    }
};

TEST(FileDrops, TheChecksBeforeADrag) {
    struct Case {
        const char* name;
        std::function<void(DropContext&)> change;
        std::uint16_t nx, ny;
        DropVerdict verdict;
        const char* notice; // none: nothing is sent to the guest
    };
    // Each row starts from allowed() and names just what differs, so a wrong verdict points at one
    // check.
    const std::vector<Case> cases = {
        {"switched off", [](DropContext& c) { c.allow_direct_drop = false; }, 0, 0,
         DropVerdict::Disabled, kDropDisabled},
        {"no files right", [](DropContext& c) { c.files_right = false; }, 0, 0,
         DropVerdict::NoRight, nullptr},
        // A drag moves the host's mouse: the control right is needed, and control held unless
        // the policy is free.
        {"no control right", [](DropContext& c) { c.control_right = false; }, 0, 0,
         DropVerdict::NoRight, nullptr},
        {"not holding control", [](DropContext& c) { c.holds_control = false; }, 0, 0,
         DropVerdict::NoRight, nullptr},
        {"free policy",
         [](DropContext& c) {
             c.holds_control = false;
             c.free_policy = true;
         },
         0, 0, DropVerdict::Recording, nullptr},
        {"host mouse", [](DropContext& c) { c.host_override = true; }, 0, 0, DropVerdict::HostMouse,
         kDropHostMouse},
        {"DAW-only without rectangles", [](DropContext& c) { c.daw_only = true; }, 0, 0,
         DropVerdict::NotDaw, kDropNotDaw},
        // nx 0 is pixel 100, the rectangle's left edge: inside.
        {"on the left edge",
         [](DropContext& c) {
             c.daw_only = true;
             // These rectangles are left, top, right and bottom, while `desktop` is an origin and
             // a size. This one takes x from 100 up to but not including 600.
             c.daw_rects = {{100, 50, 600, 300}};
         },
         0, 0, DropVerdict::Recording, nullptr},
        // nx 65535 is pixel 100 + 999 = 1099, the rectangle's right edge: outside.
        {"on the right edge",
         [](DropContext& c) {
             c.daw_only = true;
             // The bottom, 550, is the desktop's own end (50 + 500), and the point's y is 50, so
             // nothing but the right edge can turn it away: 1099 is not below 1099.
             c.daw_rects = {{100, 50, 1099, 550}};
         },
         65535, 0, DropVerdict::NotDaw, kDropNotDaw},
    };
    for (const auto& c : cases) {
        // A new fixture per row, so that notices and counters start from zero.
        DropFixture f;
        auto context = DropFixture::allowed();
        context.record_input = true; // stops after the checks, before any drag
        c.change(context);
        EXPECT_EQ(f.drop(context, "/inbox/G/loop.wav", c.nx, c.ny), c.verdict) << c.name;
        const auto notices = f.out.notices();
        if (c.notice != nullptr) {
            EXPECT_EQ(notices, std::vector<std::string>{c.notice}) << c.name;
        } else {
            EXPECT_TRUE(notices.empty()) << c.name;
        }
        // Recording counts as let through, since it is reached after the checks, even though no
        // drag follows.
        EXPECT_EQ(f.count(InputCounter::DropsLetThrough),
                  c.verdict == DropVerdict::Recording ? 1U : 0U)
            << c.name;
        EXPECT_TRUE(f.drags.empty()) << c.name;
    }
    DropFixture f;
    // A missing path means no received file matches the request. The guest gets no message about
    // it.
    EXPECT_EQ(f.drop(DropFixture::allowed(), std::nullopt), DropVerdict::UnknownFile);
    EXPECT_TRUE(f.out.sent.empty());
}

TEST(FileDrops, ADragAtTheMappedPointReportsItsOutcome) {
    DropFixture f;
    auto link = std::make_shared<FakeLink>();
    ASSERT_EQ(f.drop(DropFixture::allowed(), "/inbox/G/loop.wav", 65535, 0, link),
              DropVerdict::Started);
    EXPECT_EQ(f.released, 1); // guests' held input went up before the drag
    // Waiting for the event also makes `drags` ready to read here: the outcome depends on the drag
    // function's result, so that function has finished. The time limit turns a lost event into a
    // failure instead of a hang.
    auto outcome = f.events.recv_timeout(3s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<host_event::DropOutcome>(*outcome),
              (host_event::DropOutcome{1, 7, "loop.wav"}));
    ASSERT_EQ(f.drags.size(), 1U);
    EXPECT_EQ(std::get<1>(f.drags[0]), 1099); // 100 + 1000 − 1
    EXPECT_EQ(std::get<2>(f.drags[0]), 50);
    // A drop that worked sends the guest no notice; the shell's event is the sole report.
    EXPECT_TRUE(link->take_ctrl().empty());
}

TEST(FileDrops, ARefusedOrFailedDragTellsTheGuest) {
    // A refusal and an error have to look the same from outside: same event, same notice. The
    // error's own text does not reach the guest.
    for (const std::expected<bool, std::string>& answer :
         {std::expected<bool, std::string>(true),
          std::expected<bool, std::string>(std::unexpected("no XDND aware window"))}) {
        DropFixture f;
        f.answer = answer;
        auto link = std::make_shared<FakeLink>();
        // No last component: the name is empty in both texts.
        ASSERT_EQ(f.drop(DropFixture::allowed(), "/", 0, 0, link), DropVerdict::Started);
        auto outcome = f.events.recv_timeout(3s);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(std::get<host_event::DropOutcome>(*outcome), (host_event::DropOutcome{0, 7, ""}));
        // The drag's thread sends this notice over the link given to `drop`, not through `out`. It
        // is read without a further wait, so the test relies on the notice being sent before the
        // event.
        const auto sent = link->take_ctrl();
        ASSERT_EQ(sent.size(), 1U);
        const auto& n = std::get<cm::HostNotice>(sent[0]);
        EXPECT_EQ(n.level, kt_proto::NoticeLevel::Warning);
        EXPECT_EQ(n.text, "«  » est dans l'Inbox de l'hôte : l'endroit visé n'accepte pas ce "
                          "fichier.");
    }
}

TEST(FileDrops, OneDropAtATime) {
    DropFixture f;
    // Keeps the first drag inside its function, so it is certain to be running during the whole
    // flood. A latch stays open once it reaches zero, so the second drag at the end passes
    // straight through.
    std::latch release(1);
    f.drops = std::make_unique<FileDrops>(
        [&](const std::vector<std::filesystem::path>&, std::int32_t,
            std::int32_t) -> std::expected<bool, std::string> {
            release.wait();
            return false;
        },
        [&] {
            // The replaced FileDrops owned the sender of the fixture's first channel. The new one
            // gets a new channel, and its receiver must go into `f.events` or the waits below
            // would listen to the old one.
            auto [tx, rx] = kt_core::Channel<HostEvent>::unbounded();
            f.events = std::move(rx);
            return tx;
        }());
    ASSERT_EQ(f.drop(DropFixture::allowed()), DropVerdict::Started);
    // A flood of requests while the drag runs starts no second drag.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(f.drop(DropFixture::allowed()), DropVerdict::Busy);
    }
    // One notice for each refused request, and none for the drop that started.
    EXPECT_EQ(f.out.notices().size(), 100U);
    EXPECT_EQ(f.out.notices().front(), kDropBusy);
    release.count_down();
    ASSERT_TRUE(f.events.recv_timeout(3s));
    // The event can arrive a moment before the drop counts as finished, so the flag is polled for
    // up to 300 × 10 ms = 3 s.
    for (int i = 0; i < 300 && f.drops->busy(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(f.drops->busy());
    EXPECT_EQ(f.drop(DropFixture::allowed()), DropVerdict::Started);
    ASSERT_TRUE(f.events.recv_timeout(3s));
}

TEST(FileDrops, ADropThatCannotStartIsReportedNotFatal) {
    DropFixture f;
    // Replaces the thread start with one that fails with EAGAIN, the error a system gives when it
    // cannot create another thread. The drag function is not reached.
    f.drops->spawn = [](std::string, std::move_only_function<void()>)
        -> std::expected<kt_core::JoinHandle, kt_core::SpawnError> {
        return std::unexpected(kt_core::SpawnError{EAGAIN});
    };
    EXPECT_EQ(f.drop(DropFixture::allowed()), DropVerdict::SpawnFailed);
    // With no thread running, the failure is known on the calling thread, so both notice and
    // outcome come through `out` rather than the link and the event channel.
    ASSERT_EQ(f.out.notices().size(), 1U);
    EXPECT_EQ(f.out.notices()[0], drop_refused_text("loop.wav"));
    ASSERT_EQ(f.out.emitted.size(), 1U);
    EXPECT_EQ(std::get<host_event::DropOutcome>(f.out.emitted[0]),
              (host_event::DropOutcome{0, 7, "loop.wav"}));
    // A failed start must leave nothing marked as running, or each later drop would be answered
    // with Busy.
    EXPECT_FALSE(f.drops->busy());
}

} // namespace
} // namespace kt_session::host::test
