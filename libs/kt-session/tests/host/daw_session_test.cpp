// The DAW in the host session, with a test DAW script on a real bridge: the script's hello and
// state reach the guests, guests' commands reach the script within their rights and bounded,
// the greeting carries the DAW, received files go into the DAW by insertion or by a drag, and
// without a script the plug-in's section gives the guests the transport.

#include "fakes.hpp"
#include "host/daw.hpp"
#include "kt_test_support/daw_script.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <latch>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
namespace he = host_event;
namespace dc = kt_proto::daw_command;
using kt_test_support::DawScript;

constexpr auto kPatience = 30s;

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
    std::unique_ptr<DawScript> connect_script() {
        auto script = std::make_unique<DawScript>(port());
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
    DawScript script(f.port());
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
        std::unique_ptr<DawScript> script;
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

// The plug-in's side of its section, in a section of the test's own: what it publishes of the
// transport and its liveness.
class PluginSection {
public:
    PluginSection() {
        static std::atomic<int> counter{0};
        name_ = "KtTestDawRing." + std::to_string(getpid()) + "." +
                std::to_string(counter.fetch_add(1));
        shm_unlink(kt_link_shm::section_object_name(name_).c_str());
        ring_.emplace(kt_link_shm::LinkRing::open(name_).value());
    }
    PluginSection(const PluginSection&) = delete;
    PluginSection& operator=(const PluginSection&) = delete;
    ~PluginSection() { shm_unlink(kt_link_shm::section_object_name(name_).c_str()); }

    const std::string& name() const { return name_; }

    struct Transport {
        std::uint64_t owner = 7;
        Duration age = 0ms; // of the heartbeat, before the worker's now
        bool playing = true;
        std::int64_t position = 0;
        std::uint32_t rate = 48'000;
        double tempo = 120;
    };
    void publish(const Transport& t, Instant now) {
        auto& h = ring_->header();
        namespace ls = kt_link_shm;
        ls::store_shared(h.playing, std::uint32_t{t.playing});
        ls::store_shared(h.position, t.position);
        ls::store_shared(h.sample_rate, t.rate);
        ls::store_shared(h.tempo_bits, std::bit_cast<std::uint64_t>(t.tempo));
        ls::store_shared(h.owner, t.owner);
        const auto stamp =
            std::chrono::duration_cast<std::chrono::nanoseconds>((now - t.age).time_since_epoch());
        ls::store_shared(h.heartbeat_ns, static_cast<std::uint64_t>(stamp.count()));
    }

private:
    std::string name_;
    std::optional<kt_link_shm::LinkRing> ring_;
};

std::vector<cm::DawState> daw_states(const std::vector<kt_proto::ControlMessage>& sent) {
    std::vector<cm::DawState> out;
    for (const auto& m : sent) {
        if (const auto* d = std::get_if<cm::DawState>(&m)) {
            out.push_back(*d);
        }
    }
    return out;
}

void tick(Fixture& f) {
    on_tick(f.s(), f.s().now());
}

TEST(HostDaw, WithoutAScriptThePluginsTransportReachesGuests) {
    using T = PluginSection::Transport;
    struct Case {
        const char* what;
        T ring;
        std::optional<std::pair<double, double>> sent; // tempo, beats; none: nothing is sent
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        // 70000 / 48000 s × 2 beats/s = 2.917 beats: 11.67 quarters, floored to 11.
        {"fresh", T{.position = 70'000}, std::pair{120.0, 2.75}},
        {"heartbeat exactly at the limit", T{.age = 500ms, .position = 70'000},
         std::pair{120.0, 2.75}},
        {"heartbeat 501 ms old", T{.age = 501ms, .position = 70'000}, std::nullopt},
        {"heartbeat from the future", T{.age = -2s, .position = 70'000}, std::pair{120.0, 2.75}},
        {"no owner", T{.owner = 0, .position = 70'000}, std::nullopt},
        // -3000 / 48000 s × 2 beats/s = -0.125 beats: -0.5 quarters, floored to -1.
        {"before the start, floored not truncated", T{.position = -3'000}, std::pair{120.0, -0.25}},
        {"no sample rate", T{.position = 70'000, .rate = 0}, std::pair{120.0, 0.0}},
        {"tempo 0", T{.position = 70'000, .tempo = 0}, std::pair{0.0, 0.0}},
        {"negative tempo", T{.position = 70'000, .tempo = -90}, std::pair{-90.0, 0.0}},
        // Mended: such a figure would differ from itself and be sent on every tick.
        {"NaN tempo", T{.position = 70'000, .tempo = nan}, std::pair{0.0, 0.0}},
        {"infinite tempo", T{.position = 70'000, .tempo = inf}, std::pair{0.0, 0.0}},
    };
    for (const auto& c : cases) {
        PluginSection plugin;
        Fixture f(Fixture::defaults(),
                  [&](HostServices& services) { services.link_section = plugin.name(); });
        const auto id = f.add_ready();
        plugin.publish(c.ring, f.s().now());
        tick(f);
        const auto sent = daw_states(f.link(id).take_ctrl());
        if (!c.sent) {
            EXPECT_TRUE(sent.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(sent.size(), 1U) << c.what;
        EXPECT_TRUE(sent[0].playing) << c.what;
        EXPECT_EQ(sent[0].tempo, c.sent->first) << c.what;
        EXPECT_EQ(sent[0].beats, c.sent->second) << c.what;
        // The same transport on the next tick is not sent again.
        tick(f);
        EXPECT_TRUE(daw_states(f.link(id).take_ctrl()).empty()) << c.what;
    }
}

TEST(HostDaw, TheScriptSpeaksForTheDawWhileConnected) {
    PluginSection plugin;
    DawFixture f(DawFixture::defaults(),
                 [&](HostServices& services) { services.link_section = plugin.name(); });
    using T = PluginSection::Transport;

    // Without guests the section is not even opened.
    plugin.publish(T{.position = 96'000}, f.s().now());
    tick(f);
    EXPECT_FALSE(f.s().daw.link_ring);
    const auto id = f.add_ready();

    // Two seconds at 120 bpm: 4 beats. Half a quarter later the state is the same and stays.
    tick(f);
    EXPECT_EQ(daw_states(f.link(id).take_ctrl()).at(0).beats, 4.0);
    f.clock.advance(100ms);
    plugin.publish(T{.position = 96'000 + 3'000}, f.s().now());
    tick(f);
    EXPECT_TRUE(daw_states(f.link(id).take_ctrl()).empty());

    // A connected script's state is the one guests see; the section is not read.
    auto script = f.connect_script();
    plugin.publish(T{.playing = false, .position = 480'000, .tempo = 90}, f.s().now());
    tick(f);
    EXPECT_TRUE(daw_states(f.link(id).take_ctrl()).empty());
    EXPECT_EQ(f.s().daw.live.tempo, 128);

    // The script goes: guests learn the DAW cannot be driven, then on the next tick get the
    // section's transport over what the script last said of the tracks.
    script->close();
    f.pump();
    EXPECT_EQ(f.link(id).take_ctrl(), std::vector<kt_proto::ControlMessage>{cm::DawCaps{}});
    tick(f);
    const auto after = daw_states(f.link(id).take_ctrl());
    ASSERT_EQ(after.size(), 1U);
    EXPECT_FALSE(after[0].playing);
    EXPECT_EQ(after[0].tempo, 90);
    EXPECT_EQ(after[0].beats, 15.0); // 10 s at 90 bpm
    ASSERT_EQ(after[0].tracks.size(), 2U);
    EXPECT_EQ(after[0].tracks[1].name, "Bass");
}

} // namespace
} // namespace kt_session::host::test
