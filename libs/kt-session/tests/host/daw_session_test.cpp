// The DAW in the host session, with a test DAW script on a real bridge: the script's hello and
// state reach the guests, guests' commands reach the script within their rights and bounded,
// the greeting carries the DAW, and received files go into the DAW by insertion or by a drag.

#include "fakes.hpp"
#include "host/daw.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <latch>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
namespace he = host_event;
namespace dc = kt_proto::daw_command;

constexpr auto kPatience = 30s;

// The DAW-side script: newline-framed JSON over TCP, as the scripts speak it.
class Script {
public:
    explicit Script(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Script() { close(); }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    void line(std::string_view text) {
        const std::string bytes = std::string(text) + "\n";
        EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The next line the bridge wrote, without its newline; empty when none came in time.
    std::string next_line() {
        const auto end = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                return {};
            }
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

std::expected<kt_daw::DawAdapter, std::string> bridge_on_free_port() {
    auto bridge = kt_daw::DawAdapter::start(0);
    if (!bridge) {
        return std::unexpected(bridge.error().display());
    }
    return std::move(*bridge);
}

constexpr const char* kHello =
    R"({"type":"hello","daw":"live","version":"12.1","caps":{"transport":true,"tempo":true,)"
    R"("tracks":true,"mixer":true,"insert_file":true}})";
constexpr const char* kState = R"({"type":"state","playing":true,"tempo":128,"beats":16,)"
                               R"("tracks":[{"index":0,"name":"Kick"},{"index":5,"name":"Bass"}]})";

struct DawFixture : Fixture {
    explicit DawFixture(HostConfig config = defaults(),
                        const std::function<void(HostServices&)>& more = {})
        : Fixture(config, [&](HostServices& services) {
              services.daw_bridge = bridge_on_free_port;
              if (more) {
                  more(services);
              }
          }) {}

    std::uint16_t port() { return s().daw.adapter->port(); }
    // What the worker's select branch does with the bridge's next event.
    void pump() {
        auto event = s().daw.adapter->events().recv_timeout(kPatience);
        ASSERT_TRUE(event) << "no event from the bridge";
        on_daw_event(s(), std::move(*event));
    }
    // A script that said hello and sent one state, with the guests' copies taken.
    std::unique_ptr<Script> connect_script() {
        auto script = std::make_unique<Script>(port());
        script->line(kHello);
        pump();
        script->line(kState);
        pump();
        for (auto& [id, g] : s().guests) {
            static_cast<FakeLink&>(*g.transport).take_ctrl();
        }
        drain();
        return script;
    }
    std::uint64_t counter(InputCounter c) {
        return s().shared->input_counters[static_cast<std::size_t>(c)].load();
    }
};

std::vector<std::string> notices(const std::vector<kt_proto::ControlMessage>& sent) {
    std::vector<std::string> out;
    for (const auto& m : sent) {
        if (const auto* n = std::get_if<cm::HostNotice>(&m)) {
            out.push_back(n->text);
        }
    }
    return out;
}

TEST(HostDaw, TheScriptsStateReachesGuestsAndTheGreeting) {
    DawFixture f;
    const auto early = f.add_ready();
    Script script(f.port());
    script.line(kHello);
    f.pump();
    const cm::DawCaps caps{true, true, true, true, false, true, false};
    EXPECT_EQ(f.link(early).take_ctrl(), std::vector<kt_proto::ControlMessage>{caps});
    const auto adapter = only<he::AdapterState>(f.drain());
    ASSERT_EQ(adapter.size(), 1U);
    EXPECT_EQ(adapter[0], (he::AdapterState{{1, 1, 1, 1, 0, 1, 0}, 1, "12.1"}));

    script.line(kState);
    f.pump();
    const auto live = f.link(early).take_ctrl();
    ASSERT_EQ(live.size(), 1U);
    const auto& state = std::get<cm::DawState>(live[0]);
    EXPECT_TRUE(state.playing);
    EXPECT_EQ(state.tempo, 128);
    ASSERT_EQ(state.tracks.size(), 2U);
    EXPECT_EQ(state.tracks[1].name, "Bass");

    // The same state again is not sent; a NaN tempo always is.
    script.line(kState);
    f.pump();
    EXPECT_TRUE(f.link(early).take_ctrl().empty());

    // A guest that joins now is greeted with the script's abilities and the DAW's state, last.
    const auto late = f.add();
    f.ctrl(late, cm::Hello{2, "Late", "1.0"});
    const auto greeting = f.link(late).take_ctrl();
    const auto at = [&](const kt_proto::ControlMessage& m) {
        return std::find(greeting.begin(), greeting.end(), m) - greeting.begin();
    };
    const auto control_state =
        std::find_if(greeting.begin(), greeting.end(),
                     [](const auto& m) { return std::holds_alternative<cm::ControlState>(m); }) -
        greeting.begin();
    ASSERT_LT(at(state), static_cast<long>(greeting.size()));
    EXPECT_EQ(at(caps) + 1, at(state));
    EXPECT_LT(control_state, at(caps));

    // The script goes: every guest learns the DAW cannot be driven, the shell too.
    f.link(early).take_ctrl();
    script.close();
    f.pump();
    EXPECT_EQ(f.link(early).take_ctrl(), std::vector<kt_proto::ControlMessage>{cm::DawCaps{}});
    EXPECT_EQ(only<he::AdapterState>(f.drain()), std::vector<he::AdapterState>{{}});
    EXPECT_FALSE(f.s().daw.script_connected);
}

TEST(HostDaw, GuestsCommandsWithinTheirRightsAndBounded) {
    DawFixture f;
    const auto driver = f.add_ready("Driver");
    const auto watcher = f.add_ready("Watcher");
    f.s().guests.at(watcher).rights.control = false;
    auto script = f.connect_script();

    // Without the control right the command never reaches the script: the shell hears of it.
    f.ctrl(watcher, cm::DawAction{dc::Play{}});
    EXPECT_EQ(only<he::LaneMessage>(f.drain()).size(), 1U);
    // Under the "ask" policy only the holder drives the DAW.
    f.s().input->arbiter.set_policy(1);
    f.ctrl(driver, cm::DawAction{dc::Stop{}});
    EXPECT_EQ(only<he::LaneMessage>(f.drain()).size(), 1U);
    f.s().input->arbiter.set_policy(0);

    // Absurd values are bounded before the script sees them, or dropped and counted.
    const auto refused = f.counter(InputCounter::Refused);
    f.ctrl(driver, cm::DawAction{dc::SetTempo{std::numeric_limits<double>::quiet_NaN()}});
    f.ctrl(driver, cm::DawAction{dc::SetVolume{99'999, 0.5F}});
    EXPECT_EQ(f.counter(InputCounter::Refused), refused + 2);
    f.ctrl(driver, cm::DawAction{dc::SetTempo{5000}});
    f.ctrl(driver, cm::DawAction{dc::SetVolume{5, 7.0F}});
    f.ctrl(driver, cm::DawAction{dc::SetPan{0, -3.0F}});
    f.ctrl(driver, cm::DawAction{dc::Play{}});
    // The first line the script reads is the driver's first allowed command.
    EXPECT_EQ(script->next_line(), R"({"cmd":"set_tempo","value":999.0})");
    EXPECT_EQ(script->next_line(), R"({"cmd":"set_volume","track":5,"value":1.0})");
    EXPECT_EQ(script->next_line(), R"({"cmd":"set_pan","track":0,"value":-1.0})");
    EXPECT_EQ(script->next_line(), R"({"cmd":"play"})");
    EXPECT_TRUE(f.drain().empty());
}

TEST(HostDaw, InsertingAReceivedFile) {
    struct Case {
        const char* what;
        bool files_right;
        bool script;
        std::uint64_t transfer;
        const char* script_line; // nullptr: the script gets nothing
        const char* notice;      // nullptr: the guest is told nothing
    };
    const Case cases[] = {
        {"inserted by the script", true, true, 4,
         R"({"cmd":"insert_file","path":"/inbox/G/kick.wav"})", nullptr},
        {"a transfer this guest did not complete", true, true, 5, nullptr, nullptr},
        {"without the files right", false, true, 4, nullptr, kInsertUnavailable},
        {"without a script", true, false, 4, nullptr, kInsertUnavailable},
    };
    for (const auto& c : cases) {
        DawFixture f;
        const auto id = f.add_ready();
        f.rest->received[{id, 4}] = "/inbox/G/kick.wav";
        f.s().guests.at(id).rights.files = c.files_right;
        std::unique_ptr<Script> script;
        if (c.script) {
            script = f.connect_script();
        }
        f.ctrl(id, cm::InsertFile{c.transfer});
        const auto told = notices(f.link(id).take_ctrl());
        if (c.notice != nullptr) {
            EXPECT_EQ(told, std::vector<std::string>{c.notice}) << c.what;
        } else {
            EXPECT_TRUE(told.empty()) << c.what;
        }
        if (script) {
            // A play queued after it: the first line shows whether the insertion went first.
            f.ctrl(id, cm::DawAction{dc::Play{}});
            const std::string first = script->next_line();
            EXPECT_EQ(first, c.script_line != nullptr ? c.script_line : R"({"cmd":"play"})")
                << c.what;
        }
    }
}

// A drag that waits for the test's word, so that a second drop finds the first still running.
struct Drags {
    std::mutex mutex;
    std::vector<std::tuple<std::filesystem::path, std::int32_t, std::int32_t>> made;
    std::expected<bool, std::string> answer = false;
    std::latch go{1};
    bool hold = false;
};

struct DropFixture : DawFixture {
    std::shared_ptr<Drags> drags;
    explicit DropFixture(HostConfig config = with_drops(),
                         std::shared_ptr<Drags> d = std::make_shared<Drags>())
        : DawFixture(config,
                     [d](HostServices& services) {
                         services.start_drag =
                             [d](const std::vector<std::filesystem::path>& paths, std::int32_t x,
                                 std::int32_t y) -> std::expected<bool, std::string> {
                             if (d->hold) {
                                 d->go.wait();
                             }
                             std::lock_guard lock(d->mutex);
                             d->made.emplace_back(paths.at(0), x, y);
                             return d->answer;
                         };
                     }),
          drags(std::move(d)) {}
    static HostConfig with_drops() {
        auto c = defaults();
        c.allow_direct_drop = true;
        return c;
    }
    he::DropOutcome outcome() {
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < end) {
            if (auto e = events.recv_timeout(100ms)) {
                if (const auto* d = std::get_if<he::DropOutcome>(&*e)) {
                    return *d;
                }
            }
        }
        ADD_FAILURE() << "no drop outcome";
        return {};
    }
};

TEST(HostDaw, DroppingAReceivedFileNeedsControlAndGoesOneAtATime) {
    DropFixture f;
    const auto id = f.add_ready();
    f.rest->received[{id, 4}] = "/inbox/G/kick.wav";
    // The displays of the fakes: 1 (1920×1080 at the origin); the far corner of the display.
    f.ctrl(id, cm::DropFileOn{4, 1, 65535, 0});
    EXPECT_EQ(f.outcome(), (he::DropOutcome{1, id, "kick.wav"}));
    {
        std::lock_guard lock(f.drags->mutex);
        ASSERT_EQ(f.drags->made.size(), 1U);
        EXPECT_EQ(std::get<0>(f.drags->made[0]), "/inbox/G/kick.wav");
    }
    EXPECT_EQ(f.rest->count("release input"), 1);

    // Mended: a drag moves the host's mouse, so it asks what moving the mouse asks.
    f.s().guests.at(id).rights.control = false;
    const auto refused = f.counter(InputCounter::Refused);
    f.ctrl(id, cm::DropFile{4, 10, 10});
    EXPECT_EQ(f.counter(InputCounter::Refused), refused + 1);
    f.s().guests.at(id).rights.control = true;
    f.s().input->arbiter.set_policy(1); // "ask": only the holder
    f.ctrl(id, cm::DropFile{4, 10, 10});
    EXPECT_EQ(f.counter(InputCounter::Refused), refused + 2);
    f.s().input->arbiter.set_policy(0);
    // An unknown transfer is ignored.
    f.ctrl(id, cm::DropFile{9, 10, 10});
    EXPECT_TRUE(f.link(id).take_ctrl().empty());
    {
        std::lock_guard lock(f.drags->mutex);
        EXPECT_EQ(f.drags->made.size(), 1U);
    }

    // Mended: one drop at a time; the second is told to wait, the session goes on.
    f.drags->hold = true;
    f.ctrl(id, cm::DropFile{4, 10, 10});
    f.ctrl(id, cm::DropFile{4, 20, 20});
    EXPECT_EQ(notices(f.link(id).take_ctrl()), std::vector<std::string>{kDropBusy});
    f.drags->go.count_down();
    EXPECT_EQ(f.outcome(), (he::DropOutcome{1, id, "kick.wav"}));
}

TEST(HostDaw, AFailedDragIsReportedNeverFatal) {
    DropFixture f;
    f.drags->answer = std::unexpected(std::string("the target vanished"));
    const auto id = f.add_ready();
    f.rest->received[{id, 4}] = "/inbox/G/kick.wav";
    f.ctrl(id, cm::DropFile{4, 10, 10});
    EXPECT_EQ(f.outcome(), (he::DropOutcome{0, id, "kick.wav"}));
    EXPECT_EQ(notices(f.link(id).take_ctrl()),
              std::vector<std::string>{drop_refused_text("kick.wav")});
    EXPECT_FALSE(f.s().failure);

    // Without a drag on this system the same notice, and the session still runs.
    DawFixture bare(DropFixture::with_drops());
    const auto g = bare.add_ready();
    bare.rest->received[{g, 4}] = "/inbox/G/kick.wav";
    bare.ctrl(g, cm::DropFile{4, 10, 10});
    const auto end = std::chrono::steady_clock::now() + kPatience;
    std::vector<std::string> told;
    while (told.empty() && std::chrono::steady_clock::now() < end) {
        told = notices(bare.link(g).take_ctrl());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(told, std::vector<std::string>{drop_refused_text("kick.wav")});
    EXPECT_FALSE(bare.s().failure);
}

TEST(HostDaw, DropsUnderDawOnlyStreamingLandOnlyOnTheDawsWindows) {
    auto region = std::make_shared<kt_daw::DawRegion>(true);
    region->publish({{0, 0, 960, 540}}, {42});
    auto drags = std::make_shared<Drags>();
    DropFixture f(DropFixture::with_drops(), drags);
    f.s().services.daw_region = region;
    const auto id = f.add_ready();
    f.rest->received[{id, 4}] = "/inbox/G/kick.wav";
    // The right half of the display is outside the DAW's window.
    const auto blocked = f.counter(InputCounter::Blocked);
    f.ctrl(id, cm::DropFile{4, 60000, 100});
    EXPECT_EQ(notices(f.link(id).take_ctrl()), std::vector<std::string>{kDropNotDaw});
    EXPECT_EQ(f.counter(InputCounter::Blocked), blocked + 1);
    f.ctrl(id, cm::DropFile{4, 100, 100});
    EXPECT_EQ(f.outcome().dropped, 1);
}

} // namespace
} // namespace kt_session::host::test
