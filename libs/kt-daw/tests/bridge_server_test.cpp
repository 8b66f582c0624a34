#include "kt_daw/adapter.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/daw_script.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace kt_daw {
namespace {

using namespace std::chrono_literals;

using kt_test_support::DawScript;

// The limits here only bound a hang: each wait ends as soon as what it waits for comes.
std::optional<DawEvent> next_event(const DawAdapter& a, std::chrono::milliseconds t = 30s) {
    auto ev = a.events().recv_timeout(t);
    if (!ev) {
        return std::nullopt;
    }
    return *ev;
}

template <typename T>
bool is(const std::optional<DawEvent>& ev) {
    return ev && std::holds_alternative<T>(*ev);
}

constexpr const char* kHello = R"({"type":"hello","daw":"live","version":"1.2"})";
constexpr const char* kState = R"({"type":"state","tempo":128,"tracks":[{"index":0},{"index":5}]})";

TEST(BridgeServer, ServesOneClientAndANewerOneReplacesIt) {
    auto a = DawAdapter::start(0);
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_NE(a->port(), 0);

    DawScript first(a->port());
    // Blank lines and a line in two segments; "\r\n" line ends.
    first.send_bytes("\r\n  \n" + std::string(kHello).substr(0, 10));
    std::this_thread::sleep_for(30ms);
    first.send_bytes(std::string(kHello).substr(10) + "\r\n" + kState + "\n");
    auto hello = next_event(*a);
    ASSERT_TRUE(is<event::Hello>(hello));
    EXPECT_EQ(std::get<event::Hello>(*hello).kind, DawKind::AbletonLive);
    EXPECT_EQ(std::get<event::Hello>(*hello).version, "1.2");
    auto state = next_event(*a);
    ASSERT_TRUE(is<event::State>(state));
    EXPECT_EQ(std::get<event::State>(*state).state.tempo, 128.0);

    // The newer client takes the place once its hello has come.
    DawScript second(a->port());
    second.send_bytes(std::string(kHello) + "\n");
    EXPECT_TRUE(is<event::Disconnected>(next_event(*a)));
    (void)first.receive(30s);
    EXPECT_TRUE(first.closed());
    EXPECT_TRUE(is<event::Hello>(next_event(*a)));
}

// Any local program can connect (a page in a browser, curl): while the script is connected, one
// that does not begin with a valid hello is closed and the script keeps its place.
TEST(BridgeServer, ANewcomerWithoutAValidHelloLeavesTheScriptConnected) {
    auto a = DawAdapter::start(0);
    ASSERT_TRUE(a);
    DawScript script(a->port());
    script.line(kHello);
    ASSERT_TRUE(is<event::Hello>(next_event(*a)));
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        // 'G' chooses length-prefixed framing, and "GET " is far too long a frame.
        {"a web request", "GET / HTTP/1.1\r\nHost: 127.0.0.1:47621\r\n\r\n"},
        {"a state before any hello", std::string(kState) + "\n"},
        {"a hello that does not decode", "{\"type\":\"hello\",\"daw\":\n"},
        {"a command of the host's", "{\"cmd\":\"play\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DawScript newcomer(a->port());
        newcomer.send_bytes(c.bytes);
        (void)newcomer.receive(30s);
        EXPECT_TRUE(newcomer.closed());
        // The script is still the one the bridge serves: its state comes, no Disconnected first.
        script.line(kState);
        EXPECT_TRUE(is<event::State>(next_event(*a)));
        a->send(cmd::Play{});
        EXPECT_EQ(script.next_line(), R"({"cmd":"play"})");
    }
}

// Returns once the thread has run a turn without a client since the call: such a turn empties
// the whole queue. The queue is filled to the brim with commands for a track that no script
// lists (never written to anyone), and room appears only through that emptying.
void wait_for_a_discarding_turn(DawAdapter& a) {
    const DawCommand filler = cmd::SelectTrack{4294967295u};
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (a.send(filler) && std::chrono::steady_clock::now() < end) {
    }
    while (!a.send(filler) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
    }
}

TEST(BridgeServer, WritesCommandsForKnownTracksInTheClientsFraming) {
    auto a = DawAdapter::start(0);
    ASSERT_TRUE(a);
    // Queued while nobody listens: discarded by the next turn without a client.
    a->send(cmd::Play{});
    wait_for_a_discarding_turn(*a);

    DawScript c(a->port());
    const std::string state = kState;
    std::string frame = {0, 0, 0, static_cast<char>(state.size())};
    c.send_bytes(frame + state);
    ASSERT_TRUE(is<event::State>(next_event(*a)));

    // Track 3 is not among the script's tracks (0 and 5): that command is never written.
    a->send(cmd::SetVolume{3, 0.5f});
    a->send(cmd::SetVolume{5, 7.0f});
    a->send(cmd::SetTempo{1});
    a->insert_file("/tmp/a b.wav");
    const std::string expect[] = {
        R"({"cmd":"set_volume","track":5,"value":1.0})",
        R"({"cmd":"set_tempo","value":20.0})",
        R"({"cmd":"insert_file","path":"/tmp/a b.wav"})",
    };
    std::string want;
    for (const std::string& e : expect) {
        want += std::string{0, 0, 0, static_cast<char>(e.size())} + e;
    }
    EXPECT_EQ(c.receive(30s, want.size()), want);
}

TEST(BridgeServer, BadInputNeverEndsTheServer) {
    auto a = DawAdapter::start(0);
    ASSERT_TRUE(a);
    {
        DawScript c(a->port());
        // Undecodable messages are dropped without a reply; the connection stays.
        c.send_bytes("{nope}\n{\"type\":\"ping\"}\n{\"type\":\"state\",\"tempo\":1e999}\n");
        c.send_bytes(R"({"type":"state","tempo":-1e300,"beats":1e308})"
                     "\n");
        auto ev = next_event(*a);
        ASSERT_TRUE(is<event::State>(ev));
        EXPECT_EQ(std::get<event::State>(*ev).state.tempo, 0.0);
        EXPECT_EQ(c.receive(50ms), "");
        EXPECT_FALSE(c.closed());
        // A flood without a line feed: dropped at 4 MiB with the connection.
        const std::string chunk(65536, 'x');
        for (int i = 0; i < 70 && !c.closed(); ++i) {
            c.send_bytes(chunk);
        }
        EXPECT_TRUE(is<event::Disconnected>(next_event(*a, 30s)));
    }
    {
        // A framed hello, then 1,048,577 bytes announced, in one segment: the hello still
        // arrives before the connection goes.
        DawScript c(a->port());
        const std::string hello(kHello);
        std::string bytes{'\0', '\0', '\0', static_cast<char>(hello.size())};
        c.send_bytes(bytes + hello + std::string("\x00\x10\x00\x01", 4));
        EXPECT_TRUE(is<event::Hello>(next_event(*a)));
        EXPECT_TRUE(is<event::Disconnected>(next_event(*a)));
    }
    DawScript c(a->port());
    c.send_bytes(std::string(kHello) + "\n");
    EXPECT_TRUE(is<event::Hello>(next_event(*a)));
}

// A script that sends states as fast as it can: each one is published, in order, and the
// connection and the command direction go on.
TEST(BridgeServer, AFloodOfStatesArrivesWholeAndInOrder) {
    auto a = DawAdapter::start(0);
    ASSERT_TRUE(a);
    DawScript c(a->port());
    constexpr int kStates = 20000;
    std::string burst;
    for (int i = 0; i < kStates; ++i) {
        burst += R"({"type":"state","beats":)" + std::to_string(i) + R"(,"tracks":[{"index":1}]})";
        burst += '\n';
    }
    // Far more than the event queue holds (kMaxQueuedEvents): the bridge stops reading while
    // the queue is full, so the burst goes from a thread of its own while this one takes them.
    std::thread sender([&] { c.send_bytes(burst); });
    for (int i = 0; i < kStates; ++i) {
        auto ev = next_event(*a, 30s);
        if (!is<event::State>(ev) || std::get<event::State>(*ev).state.beats != i) {
            ADD_FAILURE() << "state " << i << " missing or out of order";
            break;
        }
    }
    sender.join();
    a->send(cmd::SetSolo{1, true});
    const std::string want = R"({"cmd":"set_solo","track":1,"value":true})"
                             "\n";
    EXPECT_EQ(c.receive(30s, want.size()), want);
    EXPECT_FALSE(c.closed());
}

TEST(BridgeServer, DroppingTheHandleFreesThePortAtOnce) {
    std::uint16_t port = 0;
    {
        auto a = DawAdapter::start(0);
        ASSERT_TRUE(a);
        port = a->port();
        DawScript c(port);
        c.send_bytes(std::string(kHello) + "\n");
        ASSERT_TRUE(is<event::Hello>(next_event(*a)));
        auto held = a->events();
        a = std::unexpected(kt_core::OsError{0});
        // Stopped while connected: the client is closed, and nothing is published.
        (void)c.receive(30s);
        EXPECT_TRUE(c.closed());
        EXPECT_FALSE(held.try_recv());
    }
    auto again = DawAdapter::start(port);
    EXPECT_TRUE(again) << again.error().display();
}

// A script that stops reading while commands keep coming: the blocked write gives up, the
// connection goes, and dropping the handle still returns with the port free.
TEST(BridgeServer, AScriptThatStopsReadingCannotHoldTheServer) {
    auto a = DawAdapter::start(0);
    ASSERT_TRUE(a);
    const std::uint16_t port = a->port();
    DawScript c(port);
    c.send_bytes(std::string(kHello) + "\n");
    ASSERT_TRUE(is<event::Hello>(next_event(*a)));

    // 64 KiB per command: the socket buffers on both sides fill after a few hundred.
    const std::string path = "/" + std::string(65536, 'p');
    std::optional<DawEvent> ev;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!ev && std::chrono::steady_clock::now() < end) {
        // A full queue: the thread is stuck in a write, or about to give up on it.
        ev = next_event(*a, a->insert_file(path) ? 0ms : 10ms);
    }
    ASSERT_TRUE(is<event::Disconnected>(ev));
    a = std::unexpected(kt_core::OsError{0});
    auto again = DawAdapter::start(port);
    EXPECT_TRUE(again) << again.error().display();
}

std::string source_dir() {
    const char* s = std::getenv("KT_SOURCE_DIR");
    return std::string(s ? s : ".") + "/libs/kt-daw/tests";
}

kt_test_support::ChildProcess python_client(std::uint16_t port, std::vector<std::string> prefix) {
    prefix.push_back("/usr/bin/python3");
    prefix.push_back(source_dir() + "/bridge_client.py");
    prefix.push_back(std::to_string(port));
    kt_test_support::ChildOptions options;
    options.argv = std::move(prefix);
    auto child = kt_test_support::ChildProcess::spawn(std::move(options));
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
}

TEST(BridgeServer, APythonScriptDrivesTheBridge) {
    auto a = DawAdapter::start(0);
    ASSERT_TRUE(a);
    auto py = python_client(a->port(), {});
    ASSERT_EQ(py.read_line(30s), "connected");
    py.write_line(R"({"type":"hello","daw":"bitwig","caps":{"mixer":true}})");
    auto hello = next_event(*a);
    ASSERT_TRUE(is<event::Hello>(hello));
    EXPECT_TRUE(std::get<event::Hello>(*hello).caps.mixer);
    py.write_line(R"({"type":"state","playing":true,"tracks":[{"index":2,"name":"Bass"}]})");
    auto state = next_event(*a);
    ASSERT_TRUE(is<event::State>(state));
    EXPECT_EQ(std::get<event::State>(*state).state.tracks.at(0).name, "Bass");

    a->send(cmd::SetMute{2, true});
    a->send(cmd::Stop{});
    EXPECT_EQ(py.read_line(30s), R"({"cmd":"set_mute","track":2,"value":true})");
    EXPECT_EQ(py.read_line(30s), R"({"cmd":"stop"})");
    py.close_stdin();
    EXPECT_TRUE(is<event::Disconnected>(next_event(*a)));
}

TEST(BridgeServer, RefusesAClientOfAnotherUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the client as nobody";
    }
    auto a = DawAdapter::start(0);
    ASSERT_TRUE(a);
    DawScript mine(a->port());
    mine.send_bytes(std::string(kHello) + "\n");
    ASSERT_TRUE(is<event::Hello>(next_event(*a)));

    auto other = python_client(
        a->port(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    ASSERT_EQ(other.read_line(30s), "connected");
    other.write_line(R"({"type":"hello","daw":"fl"})");
    EXPECT_EQ(other.read_line(30s), "closed");
    EXPECT_FALSE(next_event(*a, 200ms)); // no Disconnected for ours, no hello from theirs

    a->send(cmd::Undo{});
    EXPECT_EQ(mine.next_line(), R"({"cmd":"undo"})");
    EXPECT_EQ(mine.receive(200ms), ""); // and nothing else
}

} // namespace
} // namespace kt_daw
