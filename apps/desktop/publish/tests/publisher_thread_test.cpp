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
    message::State first{host};
    host.quality = "eco";
    message::State second{host};
    ASSERT_TRUE(ui.sender.send(std::move(first)).has_value());
    ASSERT_TRUE(ui.sender.send(std::move(second)).has_value());
    ASSERT_TRUE(ui.sender.send(message::Resync{"toolbar"}).has_value());
    auto per_window = [&] {
        std::pair<std::vector<std::string>, std::vector<std::string>> split;
        for (const std::string& e : shell->events()) {
            (e.starts_with("main:") ? split.first : split.second).push_back(e);
        }
        return split;
    };
    // Long enough for the 33 ms deadline, with room for a loaded machine.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (per_window().first.size() < 2 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ui.sender.reset();
    ASSERT_TRUE(ui.thread.join().has_value());
    // Main's patch goes out when its deadline comes, from the thread's own wake-up. The toolbar
    // gets its pending view whole on the resync (had the second state come more than 33 ms
    // after the first, its patch would have gone at once, before the resync's snapshot).
    const auto [main_events, toolbar_events] = per_window();
    EXPECT_EQ(main_events, (std::vector<std::string>{"main:session-full", "main:session-patch"}));
    ASSERT_GE(toolbar_events.size(), 2u);
    EXPECT_EQ(toolbar_events.front(), "toolbar:session-full");
    EXPECT_EQ(toolbar_events.back(), "toolbar:session-full");
}

} // namespace
} // namespace kt_desktop::publish
