// The relay between a fake feed port pair and a real bridge server on loopback.

#include "kt_daw/adapter.hpp"
#include "kt_daw/feed_relay.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace kt_daw {
namespace {

using namespace std::chrono_literals;

// What the script would receive on its side of the feed ports, as texts.
struct ScriptSide {
    std::mutex m;
    SysexAssembler assembler;
    std::vector<std::pair<std::uint8_t, std::string>> texts; // sequence, text

    std::optional<std::pair<std::uint8_t, std::string>> next(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard g(m);
                if (!texts.empty()) {
                    auto t = texts.front();
                    texts.erase(texts.begin());
                    return t;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }
};

class FakeOutput final : public FeedOutput {
public:
    explicit FakeOutput(std::shared_ptr<ScriptSide> side) : side_(std::move(side)) {}
    void send(std::span<const std::uint8_t> frame) override {
        std::lock_guard g(side_->m);
        if (auto text = side_->assembler.push(frame, kFeedToScript)) {
            side_->texts.emplace_back(frame[5], *text);
        }
    }

private:
    std::shared_ptr<ScriptSide> side_;
};

void script_sends(const FeedRelay& relay, std::string_view text, std::uint8_t seq) {
    // Parts out of order (0, 2, 1) when the text needs several frames.
    auto frames = encode_sysex_frames(text, seq, kFeedFromScript);
    if (frames.size() == 3) {
        std::swap(frames[1], frames[2]);
    }
    for (const SysexFrame& f : frames) {
        relay.push_input(f);
    }
}

template <typename T>
bool next_is(const DawAdapter& a) {
    auto ev = a.events().recv_timeout(3s);
    return ev && std::holds_alternative<T>(*ev);
}

TEST(FeedRelay, ProbesThenRelaysBothWays) {
    auto bridge = DawAdapter::start(0);
    ASSERT_TRUE(bridge);
    auto side = std::make_shared<ScriptSide>();
    auto relay = start_feed_relay(std::make_unique<FakeOutput>(side), bridge->port());
    ASSERT_TRUE(relay);

    // A state before any hello: the relay connects, asks the script for its hello (sequence 1)
    // and forwards the state.
    script_sends(*relay, R"({"type":"state","tempo":90,"tracks":[{"index":1}]})", 1);
    EXPECT_EQ(side->next(3s), (std::pair<std::uint8_t, std::string>{1, R"({"cmd":"hello?"})"}));
    ASSERT_TRUE(next_is<event::State>(*bridge));

    // The hello (long enough for three frames, sent out of order) opens a fresh connection.
    const std::string version(2000, 'v');
    script_sends(*relay, R"({"type":"hello","daw":"fl","version":")" + version + R"("})", 2);
    EXPECT_TRUE(next_is<event::Disconnected>(*bridge));
    auto hello = bridge->events().recv_timeout(3s);
    ASSERT_TRUE(hello && std::holds_alternative<event::Hello>(*hello));
    EXPECT_EQ(std::get<event::Hello>(*hello).kind, DawKind::FlStudio);
    EXPECT_EQ(std::get<event::Hello>(*hello).version, version);

    // A command reaches the script as frames of its own sequence.
    script_sends(*relay, R"({"type":"state","tracks":[{"index":1}]})", 3);
    ASSERT_TRUE(next_is<event::State>(*bridge));
    bridge->send(cmd::SetPan{1, 0.5f});
    EXPECT_EQ(side->next(3s), (std::pair<std::uint8_t, std::string>{
                                  2, R"({"cmd":"set_pan","track":1,"value":0.5})"}));
}

TEST(FeedRelay, SilenceEndsTheConnectionAndTheSavedHelloOpensTheNext) {
    auto bridge = DawAdapter::start(0);
    ASSERT_TRUE(bridge);
    auto side = std::make_shared<ScriptSide>();
    auto relay = start_feed_relay(std::make_unique<FakeOutput>(side), bridge->port());
    ASSERT_TRUE(relay);
    script_sends(*relay, R"({"type":"hello","daw":"fl","version":"7"})", 1);
    ASSERT_TRUE(next_is<event::Hello>(*bridge));

    // More than 6 s without a text from the script: the relay lets its connection go. The wait
    // only bounds a hang.
    auto gone = bridge->events().recv_timeout(30s);
    ASSERT_TRUE(gone && std::holds_alternative<event::Disconnected>(*gone));

    // The next state reconnects behind the hello the relay kept; the script is not probed.
    script_sends(*relay, R"({"type":"state","tempo":100})", 2);
    auto hello = bridge->events().recv_timeout(3s);
    ASSERT_TRUE(hello && std::holds_alternative<event::Hello>(*hello));
    EXPECT_EQ(std::get<event::Hello>(*hello).version, "7");
    auto state = bridge->events().recv_timeout(3s);
    ASSERT_TRUE(state && std::holds_alternative<event::State>(*state));
    EXPECT_EQ(std::get<event::State>(*state).state.tempo, 100.0);
    EXPECT_FALSE(side->next(100ms));
}

TEST(FeedRelay, IgnoresWhatIsNotSysex) {
    auto side = std::make_shared<ScriptSide>();
    auto relay = start_feed_relay(std::make_unique<FakeOutput>(side), 1);
    ASSERT_TRUE(relay);
    const std::uint8_t note_on[] = {0x90, 60, 100};
    relay->push_input(note_on);
    relay->push_input({});
    // Port 1 refuses: the text is dropped, nothing reaches the script.
    script_sends(*relay, R"({"type":"state"})", 1);
    EXPECT_FALSE(side->next(100ms));
}

} // namespace
} // namespace kt_daw
