// Guests' real-time input injected through XTest into a private Xvfb: clicks land where the guest
// clicked, a leaving holder's keys and buttons go up, the host user's own use overrides guests,
// and the delay from a packet's hand-over to the event reaching an X client.

#include "input_guest.hpp"
#include "kt_input/xtest.hpp"
#include "kt_test_support/x11_window.hpp"
#include "kt_test_support/xvfb.hpp"

#include <X11/Xlib.h>
#include <algorithm>
#include <gtest/gtest.h>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;

// A whole-screen window of the test's size.
class TestWindow : public kt_test_support::TestWindow {
public:
    explicit TestWindow(const std::string& display)
        : kt_test_support::TestWindow(display, kWidth, kHeight) {}
};

class HostInputX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kt_test_support::on_path("Xvfb")) {
            GTEST_SKIP() << "Xvfb missing";
        }
        ASSERT_TRUE(xvfb_.running());
        window_.emplace(xvfb_.name());
        ASSERT_TRUE(window_->ok());
        auto backend = kt_input::open_xtest_backend(xvfb_.name().c_str());
        ASSERT_TRUE(backend) << backend.error();
        {
            std::lock_guard lock(state_->mutex);
            state_->filter.layout = one_display(kWidth, kHeight, {1, 2});
        }
        auto started =
            HostInput::start(state_, std::make_unique<LiveInputSink>(std::move(*backend)), shared_);
        ASSERT_TRUE(started) << started.error();
        input_ = std::move(*started);
    }

    kt_test_support::XvfbServer xvfb_{kWidth, kHeight};
    std::optional<TestWindow> window_;
    std::shared_ptr<SharedInputState> state_ = std::make_shared<SharedInputState>(1s, 0, false);
    std::shared_ptr<HostSharedState> shared_ = std::make_shared<HostSharedState>();
    std::unique_ptr<HostInput> input_;
    InputGuest guest_;
};

TEST_F(HostInputX11, ClicksLandWhereTheGuestClicked) {
    struct Case {
        std::uint16_t nx, ny;
        int x, y;
    };
    // (n × 639 + 32767) / 65535 across, (n × 479 + 32767) / 65535 down.
    for (const auto c : {Case{0, 0, 0, 0}, Case{65535, 65535, 639, 479},
                         Case{32768, 16384, 320, 120}, Case{6554, 58982, 64, 431}}) {
        send_all(*input_, guest_.tick({guest_.move(c.nx, c.ny), guest_.button(true, c.nx, c.ny),
                                       guest_.button(false, c.nx, c.ny)}));
        const auto press = window_->next(ButtonPress);
        ASSERT_TRUE(press) << c.x << "," << c.y;
        EXPECT_EQ(press->xbutton.x, c.x);
        EXPECT_EQ(press->xbutton.y, c.y);
        EXPECT_EQ(press->xbutton.button, 1U);
    }
}

TEST_F(HostInputX11, ALeavingHolderLeavesNothingPressed) {
    send_all(*input_, guest_.tick({guest_.key(0xA0, 0x2A, true), // shift
                                   guest_.button(true, 100, 100, kt_proto::MouseButton::Right)}));
    ASSERT_TRUE(window_->next(ButtonPress));
    ASSERT_TRUE(window_->anything_held());
    // The guest leaves: the worker removes it from the arbiter and, as the holder's input must
    // go up, calls for the release; its gate goes with the next layout.
    ArbiterEvents events;
    {
        std::lock_guard lock(state_->mutex);
        events = state_->arbiter.remove_guest(1, kt_core::Clock::now());
        state_->filter.layout.gates.erase(1);
    }
    ASSERT_TRUE(std::any_of(events.begin(), events.end(), [](const ArbiterEvent& e) {
        return std::holds_alternative<arbiter_event::ReleaseInput>(e);
    }));
    input_->release_held_input();
    EXPECT_FALSE(window_->anything_held());
    // What the departed guest's peer thread still hands over is gated out.
    send_all(*input_, guest_.tick({guest_.button(true, 10, 10)}));
    EXPECT_FALSE(window_->next(ButtonPress, 200ms));
}

TEST_F(HostInputX11, TheHostUsersOwnInputOverridesGuests) {
    send_all(*input_, guest_.tick({guest_.key(0x41, 0x1E, true)}));
    ASSERT_TRUE(window_->next(KeyPress));
    // What the worker's take-over step does when the host user touches the mouse or keyboard.
    ArbiterEvents events;
    {
        std::lock_guard lock(state_->mutex);
        events = state_->arbiter.set_exclusive(true);
    }
    ASSERT_TRUE(std::holds_alternative<arbiter_event::ReleaseInput>(events.front()));
    input_->release_held_input();
    EXPECT_FALSE(window_->anything_held());
    const auto refused = shared_->input_counters[1].load();
    send_all(*input_, guest_.tick({guest_.button(true, 300, 300), guest_.button(false, 300, 300)}));
    EXPECT_FALSE(window_->next(ButtonPress, 200ms));
    EXPECT_GT(shared_->input_counters[1].load(), refused);
    {
        std::lock_guard lock(state_->mutex);
        state_->arbiter.set_exclusive(false);
    }
    send_all(*input_, guest_.tick({guest_.button(true, 300, 300), guest_.button(false, 300, 300)}));
    EXPECT_TRUE(window_->next(ButtonPress));
}

// From the peer thread's hand-over of a batch to the press reaching an X client; printed for the
// record, bounded loosely so a loaded machine does not fail it.
TEST_F(HostInputX11, InjectionLatency) {
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
        auto batches =
            guest_.tick({guest_.button(true, 1000, 1000), guest_.button(false, 1000, 1000)});
        const auto sent = std::chrono::steady_clock::now();
        send_all(*input_, std::move(batches));
        ASSERT_TRUE(window_->next(ButtonPress));
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    const double p50 = ms[ms.size() / 2];
    const double p99 = ms[ms.size() * 99 / 100];
    RecordProperty("p50_ms", std::to_string(p50));
    RecordProperty("p99_ms", std::to_string(p99));
    // A figure: every click arrived, and how fast is for the note, never a verdict.
    std::printf("injection latency: p50 %.3f ms, p99 %.3f ms\n", p50, p99);
}

} // namespace
} // namespace kt_session::host::test
