#include "fixtures.hpp"
#include "kt_desktop/publish/publisher_thread.hpp"

#include <gtest/gtest.h>
#include <mutex>

namespace kt_desktop::publish {
namespace {

class LockedEmitter : public ShellEmitter {
public:
    bool emit_to(std::string_view label, std::string_view event, std::string_view) override {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::string(label) + ":" + std::string(event));
        return true;
    }
    bool emit_all(std::string_view, std::string_view) override { return true; }
    std::vector<std::string> events() {
        const std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// The real thread on the real clock: a normal change right after the first view is deferred,
// and the thread wakes by itself to send it; dropping the sender ends the thread.
TEST(UiPublishThread, SendsDeferredPatchesOnItsOwnAndEndsWithItsSenders) {
    auto shell = std::make_shared<LockedEmitter>();
    UiPublish ui = start_ui_publish(shell);
    ASSERT_TRUE(ui.thread.joinable());
    auto host = fixtures::full_host_state();
    ASSERT_TRUE(ui.sender.send(message::State{host}).has_value());
    host.quality = "eco";
    ASSERT_TRUE(ui.sender.send(message::State{host}).has_value());
    ASSERT_TRUE(ui.sender.send(message::Resync{"toolbar"}).has_value());
    // Long enough for the 33 ms deadline, with room for a loaded machine.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (shell->events().size() < 4 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ui.sender.reset();
    ASSERT_TRUE(ui.thread.join().has_value());
    const auto events = shell->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "main:session-full");
    EXPECT_EQ(events[1], "toolbar:session-full");
    // The resync sends the toolbar its pending view whole, at once; main's waits for its time.
    EXPECT_EQ(events[2], "toolbar:session-full");
    EXPECT_EQ(events[3], "main:session-patch");
}

} // namespace
} // namespace kt_desktop::publish
